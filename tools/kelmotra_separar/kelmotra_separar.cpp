#include "tools/kelmotra_separar/kelmotra_separar.h"

#include "libs/kelmotra_utils/output_guard.h"
#include "libs/kelmotra_utils/progressbar.h"
#include "libs/prv/block_pipeline.h"
#include "libs/prv/reader.h"
#include "libs/support/interrupt.h"
#include "libs/support/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

namespace kelmotra_separar {
namespace {

namespace fs = std::filesystem;
using kelmotra_utils::FsTransaction;
using kelmotra_utils::PathBuilder;
using support::Result;

// The failure a deferred interruption turns into at a safe point; the release of the trace's
// outputs and transaction then undoes what was made, and the program ends by the signal.
support::Error interruption_error() { return support::Error::msg("interrupted"); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// The profiles in command-line order without repetitions: a profile named twice would make two
// outputs writing the same file.
std::vector<Profile> distinct(const std::vector<Profile>& profiles) {
  std::vector<Profile> out;
  for (Profile profile : profiles) {
    bool seen = false;
    for (Profile kept : out) seen = seen || kept == profile;
    if (!seen) out.push_back(profile);
  }
  return out;
}

// The outputs of one trace: those that records are routed through in order (profiles, then
// useful states), and "others", kept only with --keep-others.
struct Outputs {
  std::vector<Filter> routed;
  std::optional<Filter> others;
};

// Creates one output's trace file. Its path is claimed in the transaction first, so that a
// rollback also undoes it inside a reused directory, where an earlier output comes back.
Result<Filter> make_output(std::string name, const PathBuilder& output_base, FilterKind kind,
                           FsTransaction& transaction) {
  PathBuilder paths = output_base;
  paths.with_sufix(name);
  auto claimed = transaction.claim(paths.prv_path());
  if (!claimed) {
    return support::Error::os(claimed.error().code())
        .context("moving aside the earlier " + kelmotra_utils::display_path(paths.prv_path()));
  }
  return Filter::create(std::move(name), output_base, std::move(kind));
}

// One output of a trace: the name its files carry and what it takes.
struct OutputSpec {
  std::string name;
  FilterKind kind;
};

// Every output of a trace, in the order records are offered to them, "others" last. The pass
// makes them from this list and the inputs-as-outputs check covers them from it, so an output
// cannot escape the check.
std::vector<OutputSpec> output_specs(const Args& args) {
  std::vector<OutputSpec> specs;
  for (Profile profile : distinct(args.profiles)) {
    specs.push_back({std::string(profile.output_name()), EventTypes{{profile.range()}}});
  }
  if (args.useful) {
    specs.push_back({"useful_" + std::to_string(*args.useful) + "us",
                     UsefulStates{{1}, useful_min_duration(*args.useful)}});
  }
  specs.push_back({"others", Others{}});
  return specs;
}

// Where the outputs of `input` go: into `dir`, compressed when the input is or --compress asks.
PathBuilder output_base_of(const Args& args, const PathBuilder& input, const fs::path& dir) {
  PathBuilder output_base = input;
  output_base.with_dir(dir.filename());
  if (args.compress) output_base.set_compressed(true);
  return output_base;
}

Result<Outputs> make_outputs(const Args& args, const PathBuilder& output_base, FsTransaction& transaction) {
  Outputs outputs;
  for (OutputSpec& spec : output_specs(args)) {
    const bool others = std::holds_alternative<Others>(spec.kind);
    auto filter = make_output(std::move(spec.name), output_base, std::move(spec.kind), transaction);
    if (!filter) return std::move(filter).error();
    if (!others) {
      outputs.routed.push_back(std::move(*filter));
    } else if (args.keep_others) {
      outputs.others.emplace(std::move(*filter));
    } else {
      // Without --keep-others the output stays as an empty trace file that nothing refers to,
      // so it is completed now and gets no copies.
      auto completed = filter->complete();
      if (!completed) return std::move(completed).error().context("finishing output others");
    }
  }
  return outputs;
}

// The outputs that records are offered to, in their order: the routed ones, then "others" when
// kept.
std::vector<Filter*> offered_outputs(Outputs& outputs) {
  std::vector<Filter*> offered;
  for (Filter& filter : outputs.routed) offered.push_back(&filter);
  if (outputs.others) offered.push_back(&*outputs.others);
  return offered;
}

// What routing leaves for each output, in the order of `offered_outputs`, over one line or a
// block of them; and the scratch the routing reuses.
struct Routed {
  // A long Other line, which every output writes: kept as the block's own bytes, not copied
  // into each output's text, with where it goes in each text.
  struct Splice {
    std::string_view line;
    std::vector<std::size_t> at;
  };

  std::vector<std::string> texts;  // whole lines each output writes, but for the splices
  std::vector<char> took;          // whether each output took something
  std::vector<Splice> splices;     // in line order
  std::vector<PendingPair> pending;
  prv::Event event;

  void clear() {
    for (std::string& text : texts) text.clear();
    std::fill(took.begin(), took.end(), 0);
    splices.clear();
  }
  void fit(std::size_t outputs) {
    if (texts.size() == outputs) return;
    texts.resize(outputs);
    took.assign(outputs, 0);
  }
};

// Offers one record to outputs of the given kinds in order, each taking its part and handing
// the remainder on, until nothing is left. `take(kind, text)` is an output's taking. Only the
// kinds are read, so lines can be routed on several threads at once.
template <class Take>
void route(const std::vector<FilterKind>& kinds, Routed& routed, Take&& take) {
  routed.fit(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const Taking taking = take(kinds[i], routed.texts[i]);
    routed.took[i] |= static_cast<char>(taking.took);
    if (!taking.remainder) return;
  }
}

// Routes a located line: its taken parts are copied pieces of the line.
void route_fields(const std::vector<FilterKind>& kinds, const prv::RecordFields& fields, Routed& routed) {
  routed.pending.clear();
  if (fields.kind() == prv::TraceRecord::Kind::Event) {
    for (std::size_t i = 0; 5 + 2 * i < fields.size(); ++i) routed.pending.push_back({i, fields.value(5 + 2 * i)});
  }
  route(kinds, routed, [&](const FilterKind& kind, std::string& text) {
    return Filter::take_line(kind, fields, routed.pending, text);
  });
}

// Routes a parsed record, which the outputs change in place on its way.
void route_record(const std::vector<FilterKind>& kinds, prv::TraceRecord& record, Routed& routed) {
  route(kinds, routed, [&](const FilterKind& kind, std::string& text) {
    return Filter::take(kind, record, routed.event, text);
  });
}

// Routes an Other line as route_record would, from the line itself: it reaches every output
// without making it non-empty, with no copy in a record first.
void route_other(const std::vector<FilterKind>& kinds, std::string_view line, Routed& routed) {
  // Past this, a line is spliced into the outputs' writes instead of copied into each text.
  constexpr std::size_t long_other = 64 * 1024;
  if (line.size() > long_other) {
    routed.fit(kinds.size());
    Routed::Splice& splice = routed.splices.emplace_back();
    splice.line = line;
    for (const std::string& text : routed.texts) splice.at.push_back(text.size());
    return;
  }
  route(kinds, routed, [&](const FilterKind&, std::string& text) {
    text += line;
    text += '\n';
    return Taking{false, true};
  });
}

// Writes output `i`'s text of a block, with the long lines spliced in at their places.
Result<void> write_routed(Filter& output, const Routed& routed, std::size_t i) {
  const std::string_view text = routed.texts[i];
  std::size_t from = 0;
  for (const Routed::Splice& splice : routed.splices) {
    if (auto written = output.write_lines(text.substr(from, splice.at[i] - from)); !written) return written;
    if (auto written = output.write_lines(splice.line); !written) return written;
    if (auto written = output.write_lines("\n"); !written) return written;
    from = splice.at[i];
  }
  return output.write_lines(text.substr(from));
}

std::vector<FilterKind> kinds_of(const std::vector<Filter*>& offered) {
  std::vector<FilterKind> kinds;
  for (const Filter* filter : offered) kinds.push_back(filter->kind());
  return kinds;
}

// One block's share of the pass: what each output writes of it, its bad lines in order, how
// many records it held, and the scratch its lines are read with.
struct RouteBlock {
  Routed routed;
  prv::BlockBadLines bad;
  std::uint64_t records = 0;
  prv::TraceRecord record;
  prv::Event piece;           // of a long event
  std::vector<char> headed;   // which outputs have a long event's head

  void clear() {
    routed.clear();
    bad.clear();
    records = 0;
  }
};

// Moves into `taken` the pairs of `piece` that an output of `kind` takes; false when none.
bool take_pairs(const FilterKind& kind, prv::Event& piece, prv::Event& taken) {
  if (const auto* types = std::get_if<EventTypes>(&kind)) return Filter::split_event(types->ranges, piece, taken).taken;
  if (!std::holds_alternative<Others>(kind)) return false;
  taken.object = piece.object;
  taken.time = piece.time;
  taken.pairs.clear();
  taken.pairs.swap(piece.pairs);
  return true;
}

// Routes a long event a piece at a time, as route_record routes its whole record: each output
// takes its pairs from what the outputs before it left, its text gets the event's head before
// its first pair. Returns the line's error; an event without pairs goes through route_record.
std::optional<prv::RecordError> route_long_event(const std::vector<FilterKind>& kinds, std::string_view line,
                                                 RouteBlock& out) {
  Routed& routed = out.routed;
  routed.fit(kinds.size());
  out.headed.assign(kinds.size(), 0);
  bool first = true;
  bool no_pairs = false;
  auto error = prv::parse_event_pieces(line, out.piece, [&](prv::Event& piece) {
    if (first && piece.pairs.empty()) {
      no_pairs = true;
      return;
    }
    first = false;
    const std::size_t offered = piece.pairs.size();
    for (std::size_t i = 0; i < kinds.size() && !piece.pairs.empty(); ++i) {
      prv::Event& taken = routed.event;
      if (!take_pairs(kinds[i], piece, taken)) continue;
      std::string& text = routed.texts[i];
      routed.took[i] = 1;
      if (out.headed[i] != 0) {
        prv::print_pairs(taken.pairs, text);
        continue;
      }
      out.headed[i] = 1;
      // The output's share of the line, as its share of this piece tells: one growth for it.
      prv::reserve_long(text, line.size() / offered * taken.pairs.size() + 1);
      taken.print(text);
    }
  });
  if (error) return error;
  if (no_pairs) {
    out.record.reset_event(out.piece.object, out.piece.time);
    route_record(kinds, out.record, routed);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (out.headed[i] != 0) routed.texts[i] += '\n';
  }
  return std::nullopt;
}

// A line as RecordReader reads it: routed from its located fields when the block scan took it
// (nearly every line), else parsed, else a bad line.
void route_line(const std::vector<FilterKind>& kinds, std::string_view line, const prv::RecordFields* fields,
                RouteBlock& out) {
  if (fields != nullptr) {
    route_fields(kinds, *fields, out.routed);
  } else if (prv::TraceRecord::is_other(line)) {
    route_other(kinds, line, out.routed);
  } else if (prv::TraceRecord::is_long_event(line)) {
    if (auto error = route_long_event(kinds, line, out)) {
      out.bad.add(line, *error);
      return;
    }
  } else if (auto error = prv::TraceRecord::parse_into(line, out.record)) {
    out.bad.add(line, *error);
    return;
  } else {
    route_record(kinds, out.record, out.routed);
  }
  ++out.records;
}

// The pass: lines are routed a block at a time (on the calling thread for one worker, on
// threads for more), then the calling thread takes each block in trace order: the interruption
// check, the bad lines, the writes, the outputs' empty flags, the progress. What stops it comes
// back in `stopped`; the pipeline's own failure is a read failure.
Result<void> route_blocks(prv::ByteReaderPtr input, const std::string& path_text, const prv::PipelineOptions& options,
                          Outputs& outputs, kelmotra_utils::ByteProgressBar& bar, prv::BadRecords& bad_records,
                          std::optional<support::Error>& stopped) {
  const std::vector<Filter*> offered = offered_outputs(outputs);
  const std::vector<FilterKind> kinds = kinds_of(offered);
  std::uint64_t position = 0;
  auto per_line = [&kinds](std::string_view line, const prv::RecordFields* fields, RouteBlock& out) {
    route_line(kinds, line, fields, out);
    return true;
  };
  auto ordered = [&](RouteBlock& block) -> Result<bool> {
    if (support::interrupted()) {
      stopped = interruption_error();
      return false;
    }
    block.bad.hand_to(bad_records);
    block.routed.fit(offered.size());
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (block.routed.took[i] != 0) offered[i]->note_taken();
      if (block.routed.texts[i].empty() && block.routed.splices.empty()) continue;
      auto written = write_routed(*offered[i], block.routed, i);
      if (!written) {
        stopped = std::move(written).error();
        return false;
      }
    }
    position += progress_per_record * block.records;
    bar.set_position(position);
    return true;
  };
  // An event's pairs are routed from their located fields: every field is wanted.
  return prv::run_record_pipeline<RouteBlock>(std::move(input), path_text, options, prv::RecordFields::max_line,
                                              per_line, ordered);
}

// Completes every output's trace file before anything refers to it, so a write failure fails
// the trace instead of leaving a truncated output behind a commit.
Result<void> complete_outputs(Outputs& outputs) {
  for (Filter& filter : outputs.routed) {
    auto completed = filter.complete();
    if (!completed) return std::move(completed).error().context("finishing output " + filter.name());
  }
  if (outputs.others) {
    auto completed = outputs.others->complete();
    if (!completed) return std::move(completed).error().context("finishing output others");
  }
  return support::ok();
}

Result<void, CopyAuxFilesError> finish_outputs(Outputs& outputs, FsTransaction& transaction,
                                               const PathBuilder& input) {
  for (Filter& filter : outputs.routed) {
    if (support::interrupted()) return CopyAuxFilesError(support::OsError(EINTR));
    auto finished = filter.finish(transaction, input);
    if (!finished) return std::move(finished).error();
  }
  if (support::interrupted()) return CopyAuxFilesError(support::OsError(EINTR));
  if (outputs.others) return outputs.others->finish_others(transaction, input);
  return {};
}

kelmotra_utils::ByteProgressBar make_bar(std::uint64_t size, const PathBuilder& input, const fs::path& trace,
                                         const fs::path& dir) {
  return kelmotra_utils::ByteProgressBar(progress_total(size, input.compressed()),
                                         "Processing " + kelmotra_utils::display_path(trace),
                                         kelmotra_utils::display_path(dir) + " done");
}

// The bad-records report of one trace. A report cut short (a stop request, a failed write) is
// taken back with the trace; one written whole stays, whatever happens to the trace after it.
Result<void, SepararError> report_unparsable_lines(prv::BadRecords& bad_records) {
  auto reported = prv::report_bad_records(bad_records, prv::CutReport::undo);
  if (!reported) return SepararError(std::move(reported).error());
  return {};
}

// The pass over one trace, up to the bad-records report.
Result<void, SepararError> pass_records(const fs::path& trace, const PathBuilder& input, const fs::path& dir,
                                           Outputs& outputs, const prv::PipelineOptions& options) {
  auto records = prv::open_prv_reader(input);
  if (!records) return SepararError(std::move(records).error());
  auto size = input.prv_size();
  if (!size) return SepararError(std::move(size).error());
  kelmotra_utils::ByteProgressBar bar = make_bar(*size, input, trace, dir);

  prv::BadRecords bad_records;
  std::optional<support::Error> stopped;
  auto read = route_blocks(std::move(*records), kelmotra_utils::display_path(input.prv_path()), options, outputs, bar,
                           bad_records, stopped);
  if (stopped) return SepararError(std::move(*stopped));
  if (support::interrupted()) return SepararError(interruption_error());
  if (!read) return SepararError(std::move(read).error());
  bar.finish();
  return report_unparsable_lines(bad_records);
}

// The pass and the end of one trace, once its output directory is ready. The outputs are
// released before the caller's transaction.
Result<void, SepararError> fill_outputs(const Args& args, const fs::path& trace, const PathBuilder& input,
                                        const fs::path& dir, FsTransaction& transaction,
                                        const prv::PipelineOptions& options) {
  const fs::path dir_name = dir.filename();
  if (dir_name.empty()) return SepararError(support::Error::msg("getting output dir path"));
  const PathBuilder output_base = output_base_of(args, input, dir);

  auto outputs = make_outputs(args, output_base, transaction);
  if (!outputs) return SepararError(std::move(outputs).error());
  auto passed = pass_records(trace, input, dir, *outputs, options);
  if (!passed) return passed;

  auto completed = complete_outputs(*outputs);
  if (!completed) return SepararError(std::move(completed).error());
  auto finished = finish_outputs(*outputs, transaction, input);
  if (!finished) return SepararError(std::move(finished).error());
  // The last point where the trace can still be undone whole.
  if (support::interrupted()) return SepararError(interruption_error());
  auto committed = transaction.commit();
  if (!committed) return SepararError(committed.error());
  return {};
}

// Checks everything a trace's run may write, replace or remove: the output directory (and, with
// --force, where a file standing there is moved aside), every output's three files and the
// ".temp" paths where their copies are staged or a trace file is moved aside.
Result<void> check_trace_outputs(const Args& args, const PathBuilder& input, const kelmotra_utils::InputFiles& inputs) {
  auto dir = output_dir(input.base(), args.sufix);
  if (!dir) return support::ok();  // the trace fails at its turn, before anything is made
  if (auto checked = inputs.check_output(*dir); !checked) return checked;
  if (args.force) {
    if (auto checked = inputs.check_output(kelmotra_utils::temp_path_of(*dir)); !checked) return checked;
  }
  const PathBuilder output_base = output_base_of(args, input, *dir);
  for (const OutputSpec& spec : output_specs(args)) {
    PathBuilder output = output_base;
    output.with_sufix(spec.name);
    if (auto checked = inputs.check_trace_outputs(output); !checked) return checked;
    for (const fs::path* path : {&output.prv_path(), &output.pcf_path(), &output.row_path()}) {
      if (auto checked = inputs.check_output(kelmotra_utils::temp_path_of(*path)); !checked) return checked;
    }
  }
  return support::ok();
}

// Refuses the run when anything it may write is one of the files it reads, under any name (an
// output of one trace may be a link to its input, or the input of a later trace), before the
// first directory is made or moved. A trace path that makes no trace fails at its own turn.
Result<void> refuse_inputs_as_outputs(const Args& args, const std::vector<fs::path>& traces) {
  const kelmotra_utils::InputFiles inputs = kelmotra_utils::trace_inputs(traces);
  for (const fs::path& trace : traces) {
    auto input = PathBuilder::create(trace);
    if (!input) continue;
    if (auto checked = check_trace_outputs(args, *input, inputs); !checked) return checked;
  }
  return inputs.check_output(prv::bad_records_file);
}

// One trace, once its outputs are known to be none of the run's inputs. A stop request that came
// before it leaves it untouched.
Result<void, SepararError> split_trace(const Args& args, const fs::path& trace, const prv::PipelineOptions& options) {
  if (support::interrupted()) return SepararError(interruption_error());
  FsTransaction transaction;
  auto input = PathBuilder::create(trace);
  // The builder refuses exactly the paths without a file name, which leave no name to derive the
  // output directory from; that is the whole story, so its own chain is not kept.
  if (!input) return SepararError(support::Error::msg("generating filtered folder path"));
  auto dir = output_dir(input->base(), args.sufix);
  if (!dir) return SepararError(support::Error::msg("generating filtered folder path"));
  auto prepared = prepare_output_dir(*dir, args.force, args.reuse, transaction);
  if (!prepared) return SepararError(std::move(prepared).error());
  return fill_outputs(args, trace, *input, *dir, transaction, options);
}

support::BoxedError boxed(SepararError error) { return std::make_unique<SepararError>(std::move(error)); }

}  // namespace

std::optional<Profile> Profile::from_name(std::string_view name) {
  for (Value value : all()) {
    if (Profile(value).typed_name() == name) return Profile(value);
  }
  return std::nullopt;
}

std::string_view Profile::typed_name() const {
  switch (value_) {
    case Lopwen: return "lopwen";
    case Mpi: return "mpi";
    case OpenMp: return "open-mp";
    case Flushing: return "flushing";
    case Counters: return "counters";
  }
  return "";
}

std::string_view Profile::output_name() const {
  return value_ == OpenMp ? std::string_view("omp") : typed_name();
}

EventTypeRange Profile::range() const {
  switch (value_) {
    case Lopwen: return {81000, 82000};
    case Mpi: return {50000000, 59000000};
    case OpenMp: return {60000000, 69999999};
    case Flushing: return {40000003, 40000003};
    case Counters: return {41999999, 42999999};
  }
  return {};
}

Result<Filter> Profile::filter(const PathBuilder& output_base) const {
  return Filter::create(std::string(output_name()), output_base, EventTypes{{range()}});
}

std::uint64_t useful_min_duration(std::uint64_t micros) { return saturating_mul(micros, 1000); }

std::uint64_t progress_total(std::uint64_t size, bool compressed) {
  // A compressed trace holds about five times its size in record text.
  return compressed ? saturating_mul(size, 5) : size;
}

std::optional<fs::path> output_dir(const fs::path& base, std::string_view sufix) {
  fs::path name = base.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!sufix.empty()) {
    name += ".";
    name += std::string(sufix);
  }
  return base.parent_path() / name;
}

Result<void, PrepareDirError> prepare_output_dir(const fs::path& dir, bool force, bool reuse,
                                                 FsTransaction& transaction) {
  struct stat info {};
  // Anything whose metadata cannot be read (a dangling link included) counts as absent; creating
  // the directory then reports what stands in the way.
  if (::stat(dir.c_str(), &info) == 0) {
    if (force) {
      if (S_ISREG(info.st_mode)) {
        support::log::warn("Output path exists but its a file");
        auto moved = transaction.remove_file(dir);
        if (!moved) return PrepareDirError::io(moved.error().code());
      } else if (::unlink(dir.c_str()) != 0) {
        // A directory is never removed: unlink refuses it, so --force cannot wipe earlier outputs.
        return PrepareDirError::io(errno);
      }
    } else if (reuse) {
      if (S_ISDIR(info.st_mode)) return {};
      return PrepareDirError::its_not_a_dir();
    } else {
      return PrepareDirError::already_exists();
    }
  }
  auto created = transaction.create_dir(dir);
  if (!created) return PrepareDirError::io(created.error().code());
  return {};
}

Result<void, SepararError> process_trace(const Args& args, const fs::path& trace) {
  return process_trace(args, trace, prv::PipelineOptions());
}

Result<void, SepararError> process_trace(const Args& args, const fs::path& trace, const prv::PipelineOptions& options) {
  if (support::interrupted()) return SepararError(interruption_error());
  if (auto safe = refuse_inputs_as_outputs(args, {trace}); !safe) return SepararError(std::move(safe).error());
  return split_trace(args, trace, options);
}

support::ToolResult run(Args args, std::vector<fs::path> traces) {
  return run_with(std::move(args), std::move(traces), prv::PipelineOptions());
}

support::ToolResult run_with(Args args, std::vector<fs::path> traces, const prv::PipelineOptions& options) {
  // A stop request must let the current trace roll back, not end the process half-way.
  support::defer_interruptions();
  // The empty suffix has a meaning here: the outputs go into the directory P/F named after the
  // base, which is none of the trace's files.
  if (!args.sufix.empty()) {
    auto sufix = kelmotra_utils::check_sufix(args.sufix);
    if (!sufix) return boxed(SepararError(std::move(sufix).error()));
  }
  if (auto safe = refuse_inputs_as_outputs(args, traces); !safe) return boxed(SepararError(std::move(safe).error()));
  for (const fs::path& trace : traces) {
    // Caught here, so that the trace's transaction rolls back on the way out.
    auto processed = support::catch_out_of_memory(
        [&] { return split_trace(args, trace, options); },
        [](support::Error error) { return Result<void, SepararError>(SepararError(std::move(error))); });
    if (!processed) return boxed(std::move(processed).error());
  }
  return {};
}

}  // namespace kelmotra_separar
