#include "tools/chop/chop.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "libs/kelmotra_utils/fs.h"
#include "libs/kelmotra_utils/output_guard.h"
#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/terminal.h"

namespace chop {
namespace {

using support::cli::Arg;
using support::cli::ArgAction;
using support::cli::ArgGroup;
using support::cli::Command;

// The ids of the argument group "Args", in the order of the fields.
constexpr const char* arg_ids[] = {
    "compress",    "sufix",      "start", "end", "break_state", "discard_first_state",
    "discard_last_state", "discard_boundary_events",
};

Arg flag(const char* id, const char* long_name) {
  Arg arg(id);
  arg.long_name(long_name).action(ArgAction::SetTrue);
  return arg;
}

// The window test: [start, end] inclusive at both ends; start > end admits nothing.
bool inside(std::uint64_t time, const Args& args) { return args.start <= time && time <= args.end; }

// What the window does to a record: drops it, keeps it as it is, or keeps it cut to the window.
enum class Verdict { Drop, Keep, Cut };

Verdict state_verdict(std::uint64_t begin, std::uint64_t end, const Args& args) {
  const bool begin_inside = inside(begin, args);
  const bool end_inside = inside(end, args);
  if (begin_inside && end_inside) return Verdict::Keep;
  if (begin < args.start && end_inside) {
    if (args.discard_first_state) return Verdict::Drop;
    return args.break_state ? Verdict::Cut : Verdict::Keep;
  }
  if (begin_inside && end > args.end) {
    if (args.discard_last_state) return Verdict::Drop;
    return args.break_state ? Verdict::Cut : Verdict::Keep;
  }
  return Verdict::Drop;
}

bool keep_state(prv::State& state, const Args& args) {
  const Verdict verdict = state_verdict(state.begin, state.end, args);
  if (verdict == Verdict::Cut) {
    // Only one edge is crossed, so cutting both ends to the window moves just that one.
    state.begin = std::max(state.begin, args.start);
    state.end = std::min(state.end, args.end);
  }
  return verdict != Verdict::Drop;
}

// The verdict on a located line, from the few fields the window looks at.
Verdict line_verdict(const prv::RecordFields& fields, const Args& args) {
  switch (fields.kind()) {
    case prv::TraceRecord::Kind::Event:
      return inside(fields.value(4), args) ? Verdict::Keep : Verdict::Drop;
    case prv::TraceRecord::Kind::Communication:
      return inside(fields.value(4), args) && inside(fields.value(10), args) ? Verdict::Keep : Verdict::Drop;
    case prv::TraceRecord::Kind::State:
      return state_verdict(fields.value(4), fields.value(5), args);
    case prv::TraceRecord::Kind::Other:
      break;
  }
  return Verdict::Keep;
}

// One block's share of the parallel pass: its kept lines as written, its bad lines in order,
// and the scratch its lines are read with.
struct ChopBlock {
  prv::BlockText text;
  prv::BlockBadLines bad;
  prv::TraceRecord record;
  prv::Event piece;  // of a long event
  void clear() {
    text.clear();
    bad.clear();
  }
};

// The fields the window looks at: up to a communication's logical receive time.
constexpr std::size_t window_fields = 11;

// chop_line's work on a long event, parsed a piece at a time: kept whole or dropped by its time.
void chop_long_event(std::string_view line, const Args& args, ChopBlock& out) {
  bool first = true;
  bool kept = false;
  auto error = prv::parse_event_pieces(line, out.piece, [&](prv::Event& piece) {
    if (first) {
      first = false;
      kept = inside(piece.time, args);
      if (kept) piece.print(out.text);
    } else if (kept) {
      prv::print_pairs(piece.pairs, out.text);
    }
  });
  if (error) {
    out.bad.add(line, *error);
    return;
  }
  if (kept) out.text.append("\n");
}

// chop_records' work on one line, into the block's output; `fields` are the line's, located,
// when it is canonical.
void chop_line(std::string_view line, const prv::RecordFields* fields, const Args& args, ChopBlock& out) {
  if (fields != nullptr) {
    const Verdict verdict = line_verdict(*fields, args);
    if (verdict == Verdict::Drop) return;
    if (verdict == Verdict::Keep) {
      out.text.append_line(line);
      return;
    }
  }
  // Comments and the like are kept as they are: no copy in a record first.
  if (prv::TraceRecord::is_other(line)) {
    out.text.append_line(line);
    return;
  }
  if (prv::TraceRecord::is_long_event(line)) {
    chop_long_event(line, args, out);
    return;
  }
  if (auto error = prv::TraceRecord::parse_into(line, out.record)) {
    out.bad.add(line, *error);
    return;
  }
  if (!apply_window(out.record, args)) return;
  out.record.print(out.text);
  out.text.append("\n");
}

// Opening, the pass (on the calling thread for one worker, in blocks on threads for more; the
// bad lines reach the list in trace order), its read failure, completing the output, the report.
support::Result<void> write_chopped(const Args& args, const kelmotra_utils::PathBuilder& input,
                                    const kelmotra_utils::PathBuilder& output, const prv::PipelineOptions& options) {
  auto records = prv::open_prv_reader(input);
  if (!records) return std::move(records).error().into_context("creating prv reader for event finding");
  auto writer = prv::create_prv_writer(output);
  if (!writer) return std::move(writer).error().context("creating prv writer");

  prv::BadRecords bad_records;
  auto per_line = [&args](std::string_view line, const prv::RecordFields* fields, ChopBlock& out) {
    chop_line(line, fields, args, out);
    return true;
  };
  auto ordered = [&](ChopBlock& out) -> support::Result<bool> {
    out.bad.hand_to(bad_records);
    auto written = prv::write_block_text(**writer, out.text.view());
    if (!written) return std::move(written).error().context("writing record");
    return true;
  };
  auto pass = prv::run_record_pipeline<ChopBlock>(std::move(*records), kelmotra_utils::display_path(input.prv_path()),
                                                  options, window_fields, per_line, ordered);
  // A failed write, or a read failure after every block before it was written; its chain
  // already names the trace.
  if (!pass) return std::move(pass).error();
  // Completing the output here (flush, gzip trailer, close) means a trace reported as done is
  // whole on disk, and a failure of the last writes is never lost in a destructor.
  if (auto finished = (*writer)->finish(); !finished) {
    return std::move(finished).error().context("flushing prv file");
  }
  return prv::report_bad_records(bad_records);
}

// A copy that replaces `to` only once it is whole and gives it the permission bits of `from`.
// A `to` that is `from` itself (a link) is refused by the copy, so it never empties its source.
support::Result<void> copy_beside(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const char* context) {
  auto copied = kelmotra_utils::copy_beside(from, to);
  if (!copied) return std::move(copied).error().context(context);
  return support::ok();
}

// Refuses the run when any file it would write (an output trace's three files, the bad-records
// report) is one of the files it reads, under any name. A suffix that cannot name outputs apart
// from the inputs is refused first.
support::Result<void> refuse_inputs_as_outputs(const Args& args, const std::vector<std::filesystem::path>& traces) {
  if (auto checked = kelmotra_utils::check_sufix(args.sufix); !checked) return checked;
  const kelmotra_utils::InputFiles inputs = kelmotra_utils::trace_inputs(traces);
  auto checked = kelmotra_utils::check_suffixed_outputs(inputs, traces, args.sufix, args.compress);
  if (!checked) return checked;
  return inputs.check_output(prv::bad_records_file);
}

// Copies the value of `id` into `field`; false when the matches hold no value of that type.
template <class T>
bool read_into(const support::cli::ArgMatches& m, const char* id, T& field) {
  const T* value = m.get_one<T>(id);
  if (value == nullptr) return false;
  field = *value;
  return true;
}

}  // namespace

Command Args::augment_args(Command cmd) {
  ArgGroup group("Args");
  for (const char* id : arg_ids) group.arg(id);
  cmd.group(std::move(group));
  cmd.arg(flag("compress", "compress").short_name('c').help("compress the output traces with gzip"));
  cmd.arg(Arg("sufix")
              .long_name("sufix")
              .value_name("SUFIX")
              .default_value("chop")
              .value_parser(support::cli::utf8_string_parser())
              .help("the sufix to use for the new files"));
  cmd.arg(Arg("start")
              .short_name('s')
              .long_name("start")
              .value_name("START")
              .required(true)
              .value_parser(support::cli::u64_parser())
              .help("start time of the cutter"));
  cmd.arg(Arg("end")
              .short_name('e')
              .long_name("end")
              .value_name("END")
              .required(true)
              .value_parser(support::cli::u64_parser())
              .help("end time of the cutter"));
  cmd.arg(flag("break_state", "break-state").help("break state or not"));
  cmd.arg(flag("discard_first_state", "discard-first-state"));
  cmd.arg(flag("discard_last_state", "discard-last-state"));
  cmd.arg(flag("discard_boundary_events", "discard_boundary_events"));
  return cmd;
}

support::Result<Args, support::cli::Error> Args::from_arg_matches(const support::cli::ArgMatches& m) {
  // Read in the group's order, so that the first absent id is the one reported.
  Args args;
  if (!read_into(m, "compress", args.compress)) return support::cli::missing_argument("compress");
  if (!read_into(m, "sufix", args.sufix)) return support::cli::missing_argument("sufix");
  if (!read_into(m, "start", args.start)) return support::cli::missing_argument("start");
  if (!read_into(m, "end", args.end)) return support::cli::missing_argument("end");
  if (!read_into(m, "break_state", args.break_state)) return support::cli::missing_argument("break_state");
  if (!read_into(m, "discard_first_state", args.discard_first_state)) {
    return support::cli::missing_argument("discard_first_state");
  }
  if (!read_into(m, "discard_last_state", args.discard_last_state)) {
    return support::cli::missing_argument("discard_last_state");
  }
  if (!read_into(m, "discard_boundary_events", args.discard_boundary_events)) {
    return support::cli::missing_argument("discard_boundary_events");
  }
  return args;
}

bool apply_window(prv::TraceRecord& record, const Args& args) {
  switch (record.kind()) {
    case prv::TraceRecord::Kind::Event:
      return inside(record.event().time, args);
    case prv::TraceRecord::Kind::Communication: {
      const prv::Communication& comm = record.communication();
      return inside(comm.lsend, args) && inside(comm.lrecv, args);
    }
    case prv::TraceRecord::Kind::State:
      return keep_state(record.state(), args);
    case prv::TraceRecord::Kind::Other:
      return true;
  }
  return true;
}

support::Result<void> chop_records(prv::RecordReader& reader, const Args& args, prv::ByteWriter& writer) {
  // One line buffer for the whole pass: it stops growing after the longest kept record.
  std::string line;
  line.reserve(256);
  reader.locate_only(window_fields);
  while (reader.advance()) {
    // A canonical line kept as it is prints as itself, so it is copied without being parsed;
    // that is nearly every line.
    if (const prv::RecordFields* fields = reader.fields()) {
      const Verdict verdict = line_verdict(*fields, args);
      if (verdict == Verdict::Drop) continue;
      if (verdict == Verdict::Keep) {
        auto written = writer.write_all(reader.line());
        if (written) written = writer.write_all("\n");
        if (!written) return std::move(written).error().context("writing record");
        continue;
      }
    }
    prv::TraceRecord& record = reader.record();
    if (!apply_window(record, args)) continue;
    line.clear();
    record.print(line);
    line += '\n';
    auto written = writer.write_all(line);
    if (!written) return std::move(written).error().context("writing record");
  }
  return support::ok();
}

support::Result<void> process_trace(const Args& args, const std::filesystem::path& trace) {
  return process_trace(args, trace, prv::PipelineOptions());
}

support::Result<void> process_trace(const Args& args, const std::filesystem::path& trace,
                                    const prv::PipelineOptions& options) {
  if (auto safe = refuse_inputs_as_outputs(args, {trace}); !safe) return safe;
  auto input = kelmotra_utils::PathBuilder::create(trace);
  if (!input) return std::move(input).error();
  kelmotra_utils::PathBuilder output = *input;
  output.with_sufix(args.sufix);
  if (args.compress) output.set_compressed(true);

  if (auto written = write_chopped(args, *input, output, options); !written) return written;
  if (auto copied = copy_beside(input->pcf_path(), output.pcf_path(), "copying pcf file"); !copied) {
    return std::move(copied).error();
  }
  return copy_beside(input->row_path(), output.row_path(), "copying row file");
}

support::ToolResult run(Args args, std::vector<std::filesystem::path> traces) {
  // Checked across all traces before the first is opened: an output of one trace may be an
  // input of a later one.
  if (auto safe = refuse_inputs_as_outputs(args, traces); !safe) {
    return support::BoxedError(std::make_unique<KmtTallarError>(std::move(safe).error()));
  }
  for (const std::filesystem::path& trace : traces) {
    auto done = process_trace(args, trace);
    if (!done) return support::BoxedError(std::make_unique<KmtTallarError>(std::move(done).error()));
  }
  return support::ToolResult();
}

}  // namespace chop
