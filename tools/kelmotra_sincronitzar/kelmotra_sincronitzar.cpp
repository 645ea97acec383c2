#include "tools/kelmotra_sincronitzar/kelmotra_sincronitzar.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "libs/kelmotra_utils/fs.h"
#include "libs/kelmotra_utils/output_guard.h"
#include "libs/kelmotra_utils/progressbar.h"
#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/trace_io.h"

namespace kelmotra_sincronitzar {
namespace {

namespace cli = support::cli;
namespace fs = std::filesystem;
using kelmotra_utils::PathBuilder;
using support::Error;
using support::Result;

// ---------------------------------------------------------------------------------------------
// The reference event text.

Result<std::uint64_t> parse_event_number(std::string_view text, const char* context) {
  support::U64Parse parsed = support::parse_u64(text);
  if (!parsed.ok) return Error::with_context(std::make_unique<support::ParseIntError>(parsed.error), context);
  return parsed.value;
}

// The pieces of the text between its ':'s: the type, the value, and nothing more.
Result<RefEvent> parse_event_text(std::string_view text) {
  const std::size_t first_colon = text.find(':');
  auto type = parse_event_number(text.substr(0, first_colon), "expected a u64 when parsing event type");
  if (!type) return std::move(type).error();
  if (first_colon == std::string_view::npos) return Error::msg("parsing value from event");
  const std::string_view rest = text.substr(first_colon + 1);
  const std::size_t second_colon = rest.find(':');
  auto value = parse_event_number(rest.substr(0, second_colon), "expected a u64 when parsing event value");
  if (!value) return std::move(value).error();
  if (second_colon != std::string_view::npos) return Error::msg("event does not follow TYPE:VALUE format");
  return RefEvent{*type, *value};
}

// ---------------------------------------------------------------------------------------------
// The search.

// Where one task stands: counting occurrences down, open at a start, or done with its span.
struct TaskSearch {
  enum class Phase : std::uint8_t { Counting, Open, Done };
  Phase phase = Phase::Counting;
  std::uint64_t countdown = 0;  // occurrences still to see, the counting one included
  std::uint64_t start = 0;
  std::uint64_t duration = 0;
};

// One pair of the reference type, `value`, of an event of `task` at `time`.
void look_at_pair(TaskSearch& task, std::uint64_t value, std::uint64_t time, RefEvent ref) {
  if (value == ref.value) {
    // A spent countdown (the span is open or done, or N was 0) never opens a start again.
    if (task.phase != TaskSearch::Phase::Counting || task.countdown == 0) return;
    if (--task.countdown == 0) {
      task.phase = TaskSearch::Phase::Open;
      task.start = time;
    }
    return;
  }
  if (value != 0 || task.phase != TaskSearch::Phase::Open) return;
  task.phase = TaskSearch::Phase::Done;
  task.duration = time - task.start;  // modulo 2^64, so start + duration is the close time
}

// The search over the events that hold a pair of the reference type, taken in line order.
class ReferenceSearch {
 public:
  ReferenceSearch(RefEvent ref, std::uint64_t occurence) : ref_(ref), occurence_(occurence) {}

  /// An event of `task` at `time` whose pairs of the reference type have `values`, in order.
  void look(std::uint64_t task, std::uint64_t time, std::span<const std::uint64_t> values) {
    TaskSearch& search = tasks_.try_emplace(task, TaskSearch{.countdown = occurence_}).first->second;
    if (search.phase == TaskSearch::Phase::Done) return;
    for (std::uint64_t value : values) look_at_pair(search, value, time, ref_);
  }

  ReferenceSpans spans() const {
    ReferenceSpans spans;
    for (const auto& [task, search] : tasks_) {
      if (search.phase == TaskSearch::Phase::Done) spans.emplace(task, ReferenceSpan{search.start, search.duration});
    }
    return spans;
  }

 private:
  RefEvent ref_;
  std::uint64_t occurence_;
  std::unordered_map<std::uint64_t, TaskSearch> tasks_;
};

// Appends the values of the event's pairs of `type`, in order; returns how many there were.
std::size_t append_values_of_type(const prv::Event& event, std::uint64_t type, std::vector<std::uint64_t>& values) {
  const std::size_t before = values.size();
  for (const prv::EventPair& pair : event.pairs) {
    if (pair.type == type) values.push_back(pair.value);
  }
  return values.size() - before;
}

// As append_values_of_type for a long event line, parsed a piece at a time (`piece` keeps its
// object and time); false, with nothing appended, for a line that does not parse.
bool append_long_event_values(std::string_view line, std::uint64_t type, prv::Event& piece,
                              std::vector<std::uint64_t>& values) {
  auto error = prv::parse_event_pieces(line, piece,
                                       [&](prv::Event& next) { append_values_of_type(next, type, values); });
  return !error;
}

// Only an event line whose text holds the digits of the reference type can hold a pair of that
// type (a field written "+050000003" still holds "50000003"). Every other line is passed over
// without parsing, exactly as the search would pass over its record or drop it as unparsable;
// most of a trace is such lines, so the first pass runs at the speed of the line scan.
class CandidateLines {
 public:
  explicit CandidateLines(std::uint64_t type) {
    digits_len_ = static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, type).ptr - digits_);
  }
  /// `line` comes from a LineScanner or a pipeline block, either of which keeps
  /// RecordFields::padding_after readable bytes after it.
  bool may_hold_type(std::string_view line) const {
    if (line.size() < 2 || line[0] != '2' || line[1] != ':') return false;
    return contains_digits(line.substr(2));
  }

 private:
  // A plain find calls memcmp wherever the first digit occurs, which in an event line full of
  // type numbers is everywhere. Places where the last digit matches too are far fewer: they
  // are found 16 at a time, reading at most 16 bytes past the text, within the scanner's room.
  bool contains_digits(std::string_view text) const {
    const std::string_view digits(digits_, digits_len_);
    if (text.size() < digits_len_) return false;
#if defined(__SSE2__)
    static_assert(prv::RecordFields::padding_after >= 16);
    const __m128i first = _mm_set1_epi8(digits_[0]);
    const __m128i last = _mm_set1_epi8(digits_[digits_len_ - 1]);
    const std::size_t places = text.size() - digits_len_ + 1;
    for (std::size_t at = 0; at < places; at += 16) {
      const auto* p = reinterpret_cast<const __m128i*>(text.data() + at);
      const auto* q = reinterpret_cast<const __m128i*>(text.data() + at + digits_len_ - 1);
      const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(p), first),
                                         _mm_cmpeq_epi8(_mm_loadu_si128(q), last));
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask != 0; mask &= mask - 1) {
        const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
        if (place < places && text.substr(place, digits_len_) == digits) return true;
      }
    }
    return false;
#else
    return text.find(digits) != std::string_view::npos;
#endif
  }

  char digits_[20];
  std::size_t digits_len_ = 0;
};

// What a worker finds in one block of the first pass: the events that hold a pair of the
// reference type, in line order, each with the values of those pairs.
struct CandidateBlock {
  struct Event {
    std::uint64_t task = 0;
    std::uint64_t time = 0;
    std::size_t values_end = 0;  // its values end here in `values`, the previous event's begin
  };
  std::vector<Event> events;
  std::vector<std::uint64_t> values;
  prv::TraceRecord record;  // the worker's scratch record, kept for its buffers
  prv::Event piece;         // of a long event
  void clear() {
    events.clear();
    values.clear();
  }
};

// One line of the first pass into its block: only what the search needs, and nothing shared.
void pick_candidate(std::string_view line, const CandidateLines& candidates, std::uint64_t type,
                    CandidateBlock& out) {
  if (!candidates.may_hold_type(line)) return;
  if (prv::TraceRecord::is_long_event(line)) {
    const std::size_t before = out.values.size();
    if (!append_long_event_values(line, type, out.piece, out.values)) return;
    if (out.values.size() == before) return;
    out.events.push_back({out.piece.object.task, out.piece.time, out.values.size()});
    return;
  }
  if (prv::TraceRecord::parse_into(line, out.record)) return;  // unparsable: dropped unreported
  const prv::Event& event = out.record.event();
  if (append_values_of_type(event, type, out.values) == 0) return;
  out.events.push_back({event.object.task, event.time, out.values.size()});
}

// ---------------------------------------------------------------------------------------------
// One trace.

Result<void> copy_beside(const fs::path& from, const fs::path& to, const char* context) {
  // Replaces an existing target only once the copy is whole, with the source's permission bits.
  auto copied = kelmotra_utils::copy_beside(from, to);
  if (!copied) return std::move(copied).error().context(context);
  return support::ok();
}

// The text a pass reads, for the choices made before it: a compressed record file holds about
// a third of the text it unpacks to.
std::uint64_t text_estimate(std::uint64_t size, bool compressed) { return compressed ? size * 3 : size; }

// The first pass, behind the spinner (on a worker thread while the main thread turns it, for a
// large trace on a terminal).
Result<ReferenceSpans> find_spans(const PathBuilder& input, RefEvent ref, std::uint64_t occurence,
                                  const prv::PipelineOptions& options) {
  auto reader = prv::open_prv_reader(input);
  if (!reader) return std::move(reader).error().into_context("creating prv reader for event finding");
  // A size that cannot be had leaves the opening's failure, if any, to the pass: taken as large.
  const auto size = input.prv_size();
  const std::uint64_t text = size ? text_estimate(*size, input.compressed()) : kelmotra_utils::spinner_thread_bytes;
  auto outcome = kelmotra_utils::run_with_spinner(
      "Finding reference event...", text,
      [reader = std::move(*reader), path_text = kelmotra_utils::display_path(input.prv_path()), ref, occurence,
       options]() mutable { return find_reference_event(std::move(reader), path_text, ref, occurence, options); });
  if (!outcome) support::internal_failure("Joining thread find reference event: " + outcome.error().message);
  return std::move(*outcome);
}

// What a worker makes of one block: its lines shifted, up to the first that cannot be.
struct ShiftBlock {
  prv::BlockText text;
  std::optional<Error> failure;  // the shift failure that ended the block
  prv::TraceRecord record;
  prv::Event piece;  // of a long event
  void clear() {
    text.clear();
    failure.reset();
  }
};

// The fields the shift looks at: up to a communication's physical receive time.
constexpr std::size_t shifted_fields = 12;

// shift_into's work on a long event, parsed a piece at a time: its time shifted as the
// record's would be, before anything of it is written.
bool shift_long_event(std::string_view line, const RecordShifter& shifter, ShiftBlock& out) {
  bool first = true;
  auto error = prv::parse_event_pieces(line, out.piece, [&](prv::Event& piece) {
    if (out.failure) return;
    if (!first) {
      prv::print_pairs(piece.pairs, out.text);
      return;
    }
    first = false;
    prv::Event& head = out.record.reset_event(piece.object, piece.time);
    if (auto moved = shifter.shift(out.record); !moved) {
      out.failure = std::move(moved).error();
      return;
    }
    piece.time = head.time;
    piece.print(out.text);
  });
  if (error) return true;  // unparsable: dropped unreported
  if (out.failure) return false;
  out.text.append("\n");
  return true;
}

// One line of the second pass into its block; false at a shift failure. `fields` are the
// line's, located, when it is canonical: nearly every line, whose times are patched in place.
bool shift_into(std::string_view line, const prv::RecordFields* fields, const RecordShifter& shifter,
                ShiftBlock& out) {
  if (fields != nullptr) {
    auto shifted = shifter.shift_line(*fields);
    if (!shifted) {
      out.failure = std::move(shifted).error();
      return false;
    }
    out.text.commit(shifted->write(out.text.room(shifted->max_size())));
    return true;
  }
  if (prv::TraceRecord::is_other(line)) {
    // Nothing to shift: the line as it is, with no copy in a record first.
    out.text.append_line(line);
    return true;
  }
  if (prv::TraceRecord::is_long_event(line)) return shift_long_event(line, shifter, out);
  if (prv::TraceRecord::parse_into(line, out.record)) return true;  // unparsable: dropped unreported
  if (auto moved = shifter.shift(out.record); !moved) {
    out.failure = std::move(moved).error();
    return false;
  }
  out.record.print(out.text);
  out.text.append("\n");
  return true;
}

// How many task numbers a shift lookup tries: the task, then each lower one.
constexpr std::uint64_t shift_lookups = 10;

// The shift of `task`: its own, else that of the nearest lower task number with one, trying
// `shift_lookups` numbers (never below 0, where the rest of the lookups stay). nullptr without
// a hit.
const std::uint64_t* nearest_shift(std::uint64_t task, const ShiftMap& shifts) {
  std::uint64_t candidate = task;
  for (std::uint64_t lookup = 0; lookup < shift_lookups; ++lookup) {
    if (auto found = shifts.find(candidate); found != shifts.end()) return &found->second;
    if (candidate > 0) --candidate;
  }
  return nullptr;
}

// The largest task number whose shift a lookup can find: the table need not reach further.
std::uint64_t tasks_with_shift(const ShiftMap& shifts) {
  constexpr std::uint64_t reach = shift_lookups - 1;
  std::uint64_t most = 0;
  for (const auto& [task, shift] : shifts) most = std::max(most, task);
  return most > std::numeric_limits<std::uint64_t>::max() - reach ? most : most + reach;
}

// The second pass: every record shifted and written as its line, under the progress bar. One
// worker runs it on the calling thread, more in blocks on threads; either way the bytes are
// written in input order, and the first failure comes with the output before it written.
Result<void> write_shifted(const PathBuilder& input, const PathBuilder& output, const ShiftMap& shifts,
                           const prv::PipelineOptions& options) {
  auto size = input.prv_size();
  if (!size) return std::move(size).error();
  const std::uint64_t total = text_estimate(*size, input.compressed());
  kelmotra_utils::ByteProgressBar bar(total, "Syncronizing " + kelmotra_utils::display_path(input.prv_path()),
                                      kelmotra_utils::display_path(output.prv_path()) + " done.");
  auto records = prv::open_prv_reader(input);
  if (!records) return std::move(records).error().into_context("creating prv reader for event finding");
  auto writer = prv::create_prv_writer(output);
  if (!writer) return std::move(writer).error().context("creating prv writer");

  // Read only by the workers once built.
  const RecordShifter shifter(shifts, tasks_with_shift(shifts));
  std::uint64_t written = 0;
  auto per_line = [&shifter](std::string_view line, const prv::RecordFields* fields, ShiftBlock& out) {
    return shift_into(line, fields, shifter, out);
  };
  auto ordered = [&](ShiftBlock& out) -> Result<bool> {
    const std::string_view text = out.text.view();
    if (auto wrote = prv::write_block_text(**writer, text); !wrote) return std::move(wrote).error().context("writing record");
    written += text.size();
    bar.set_position(written);
    if (out.failure) return std::move(*out.failure);
    return true;
  };
  auto pass = prv::run_record_pipeline<ShiftBlock>(std::move(*records), kelmotra_utils::display_path(input.prv_path()),
                                                   options, shifted_fields, per_line, ordered);
  if (!pass) return std::move(pass).error();
  bar.finish();
  if (auto finished = (*writer)->finish(); !finished) return std::move(finished).error().context("flushing prv file");
  return support::ok();
}

// The trace is read twice, so its record file must give the same bytes twice: a pipe would give
// an empty second pass, and opening a FIFO with no writer blocks. stat does not open it. A file
// that is missing is left to the opening, which reports it.
Result<void> require_regular_record_file(const PathBuilder& input) {
  struct stat info {};
  if (::stat(input.prv_path().c_str(), &info) != 0 || S_ISREG(info.st_mode)) return support::ok();
  return Error::msg(kelmotra_utils::display_path(input.prv_path()) +
                    " is not a regular file; the trace is read twice")
      .context("creating prv reader for event finding");
}

Result<void> sync_trace(const Args& args, RefEvent ref, const fs::path& trace, const prv::PipelineOptions& options) {
  auto input = PathBuilder::create(trace);
  if (!input) return std::move(input).error();
  PathBuilder output = *input;
  output.with_sufix(args.sufix);
  if (args.compress) output.set_compressed(true);
  if (auto readable = require_regular_record_file(*input); !readable) return readable;

  auto spans = find_spans(*input, ref, args.occurence, options);
  if (!spans) return std::move(spans).error();
  auto shifts = make_shift_map(*spans);
  if (!shifts) return std::move(shifts).error();
  if (auto written = write_shifted(*input, output, *shifts, options); !written) return written;
  if (auto copied = copy_beside(input->pcf_path(), output.pcf_path(), "copying pcf file"); !copied) return copied;
  return copy_beside(input->row_path(), output.row_path(), "copying row file");
}

support::ToolResult fail(Error chain) {
  return support::BoxedError(std::make_unique<KmtSincronitzarError>(std::move(chain)));
}

Error missing_shift(std::uint64_t task) {
  return Error::msg("error finding shift info for task: " + std::to_string(task));
}

Error overflow(std::uint64_t task, std::uint64_t time, std::uint64_t shift) {
  return Error::msg("shifting time " + std::to_string(time) + " of task " + std::to_string(task) + " by " +
                    std::to_string(shift) + " goes beyond 18446744073709551615");
}

bool fits(std::uint64_t time, std::uint64_t shift) {
  return time <= std::numeric_limits<std::uint64_t>::max() - shift;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

cli::Command Args::augment_args(cli::Command cmd) {
  cmd.group(cli::ArgGroup("Args").args({"ref_event_str", "occurence", "compress", "sufix"}).multiple(true));
  cmd.arg(cli::Arg("ref_event_str")
              .short_name('e')
              .long_name("event")
              .value_name("TYPE:VALUE")
              .help("reference event used to syncronize the trace")
              .value_parser(cli::utf8_string_parser()));
  cmd.arg(cli::Arg("occurence")
              .short_name('o')
              .long_name("occurence")
              .value_name("N")
              .help("use the N occurenve of the event")
              .value_parser(cli::u64_parser())
              .default_value("1"));
  cmd.arg(cli::Arg("compress")
              .short_name('c')
              .long_name("compress")
              .action(cli::ArgAction::SetTrue)
              .help("compress the output traces with gzip"));
  cmd.arg(cli::Arg("sufix")
              .long_name("sufix")
              .value_name("SUFIX")
              .help("the sufix to use for the new files")
              .value_parser(cli::utf8_string_parser())
              .default_value("sync"));
  return cmd;
}

Result<Args, cli::Error> Args::from_arg_matches(const cli::ArgMatches& m) {
  Args args;
  if (const auto* text = m.get_one<std::string>("ref_event_str")) args.ref_event_str = *text;
  const auto* occurence = m.get_one<std::uint64_t>("occurence");
  if (occurence == nullptr) return cli::missing_argument("occurence");
  const auto* compress = m.get_one<bool>("compress");
  if (compress == nullptr) return cli::missing_argument("compress");
  const auto* sufix = m.get_one<std::string>("sufix");
  if (sufix == nullptr) return cli::missing_argument("sufix");
  args.occurence = *occurence;
  args.compress = *compress;
  args.sufix = *sufix;
  return args;
}

support::ToolResult run(Args args, std::vector<fs::path> traces) {
  return run_with(std::move(args), std::move(traces), prv::PipelineOptions());
}

support::ToolResult run_with(Args args, std::vector<fs::path> traces, const prv::PipelineOptions& options) {
  if (auto parsed = parse_ref_event(args); !parsed) return fail(std::move(parsed).error());
  // Checked before any file is opened: an empty suffix would write the outputs onto the inputs.
  if (auto checked = kelmotra_utils::check_sufix(args.sufix); !checked) return fail(std::move(checked).error());
  // An output may be a link to its own input, or the input of a later trace.
  const kelmotra_utils::InputFiles inputs = kelmotra_utils::trace_inputs(traces);
  if (auto safe = kelmotra_utils::check_suffixed_outputs(inputs, traces, args.sufix, args.compress); !safe) {
    return fail(std::move(safe).error());
  }
  const RefEvent ref = args.ref_event.value_or(default_ref_event);
  for (const fs::path& trace : traces) {
    if (auto synced = sync_trace(args, ref, trace, options); !synced) return fail(std::move(synced).error());
  }
  return {};
}

Result<void> parse_ref_event(Args& args) {
  if (!args.ref_event_str) return support::ok();
  auto parsed = parse_event_text(*args.ref_event_str);
  if (!parsed) return std::move(parsed).error().context("building reference event");
  args.ref_event = *parsed;
  return support::ok();
}

Result<ReferenceSpans> find_reference_event(prv::LineScanner lines, RefEvent ref, std::uint64_t occurence) {
  const CandidateLines candidates(ref.type);
  ReferenceSearch search(ref, occurence);
  prv::TraceRecord record;
  prv::Event piece;
  std::vector<std::uint64_t> values;
  // Read to the end even once every task seen has its span: a later line may bring a task of
  // its own, and a read failure further on must end the trace before any output is made.
  while (std::optional<std::string_view> line = lines.next_line()) {
    if (!candidates.may_hold_type(*line)) continue;
    if (prv::TraceRecord::is_long_event(*line)) {
      values.clear();
      if (!append_long_event_values(*line, ref.type, piece, values) || values.empty()) continue;
      search.look(piece.object.task, piece.time, values);
      continue;
    }
    if (prv::TraceRecord::parse_into(*line, record)) continue;  // unparsable: dropped unreported
    const prv::Event& event = record.event();
    values.clear();
    if (append_values_of_type(event, ref.type, values) == 0) continue;
    search.look(event.object.task, event.time, values);
  }
  if (auto failure = lines.take_failure()) return std::move(*failure);
  return search.spans();
}

Result<ReferenceSpans> find_reference_event(prv::ByteReaderPtr input, const std::string& path_text, RefEvent ref,
                                            std::uint64_t occurence, const prv::PipelineOptions& options) {
  // The workers pick out and parse the few lines that can matter; the search, which carries
  // each task's count across lines, takes them in line order.
  const CandidateLines candidates(ref.type);
  ReferenceSearch search(ref, occurence);
  auto per_line = [&candidates, type = ref.type](std::string_view line, CandidateBlock& out) {
    pick_candidate(line, candidates, type, out);
    return true;
  };
  auto ordered = [&search](CandidateBlock& out) -> Result<bool> {
    std::size_t begin = 0;
    for (const CandidateBlock::Event& event : out.events) {
      search.look(event.task, event.time,
                  std::span<const std::uint64_t>(out.values).subspan(begin, event.values_end - begin));
      begin = event.values_end;
    }
    return true;
  };
  auto pass = prv::run_line_pipeline<CandidateBlock>(std::move(input), path_text, options, per_line, ordered);
  if (!pass) return std::move(pass).error();
  return search.spans();
}

Result<void> shift_records(prv::RecordReader& reader, const ShiftMap& shifts, prv::ByteWriter& out) {
  const RecordShifter shifter(shifts, tasks_with_shift(shifts));
  std::string line;  // the print of a record that is not canonical
  reader.locate_only(shifted_fields);
  while (reader.advance()) {
    Result<void> wrote;
    if (const prv::RecordFields* fields = reader.fields()) {
      auto shifted = shifter.shift_line(*fields);
      if (!shifted) return std::move(shifted).error();
      wrote = out.write_into(shifted->max_size(), [&](char* at) { return shifted->write(at); });
    } else {
      prv::TraceRecord& record = reader.record();
      if (auto moved = shifter.shift(record); !moved) return std::move(moved).error();
      line.clear();
      record.print(line);
      line += '\n';
      wrote = out.write_all(line);
    }
    if (!wrote) return std::move(wrote).error().context("writing record");
  }
  return support::ok();
}

Result<ShiftMap> make_shift_map(const ReferenceSpans& spans) {
  if (spans.empty()) return Error::msg("finding earlier end time");
  std::uint64_t latest_end = 0;
  for (const auto& [task, span] : spans) latest_end = std::max(latest_end, span.end());
  ShiftMap shifts;
  shifts.reserve(spans.size());
  for (const auto& [task, span] : spans) shifts.emplace(task, latest_end - span.end());
  return shifts;
}

Result<std::uint64_t> shift_for_task(std::uint64_t task, const ShiftMap& shifts) {
  if (const std::uint64_t* shift = nearest_shift(task, shifts)) return *shift;
  return missing_shift(task);
}

ShiftTable::ShiftTable(const ShiftMap& shifts, std::uint64_t tasks) : shifts_(shifts) {
  if (tasks == 0) return;
  table_.resize(std::min(tasks, max_table_tasks - 1) + 1);
  // One sweep gives nearest_shift for every entry: the nearest task at or below with a shift,
  // fewer than shift_lookups below (below that many the lookups reach 0 and stay there).
  bool seen = false;
  std::uint64_t nearest = 0, shift_of_nearest = 0;
  for (std::uint64_t task = 0; task < table_.size(); ++task) {
    if (auto found = shifts.find(task); found != shifts.end()) {
      seen = true;
      nearest = task;
      shift_of_nearest = found->second;
    }
    if (seen && task - nearest < shift_lookups) table_[task] = Entry{shift_of_nearest, true};
  }
}

const std::uint64_t* ShiftTable::find_in_map(std::uint64_t task) const { return nearest_shift(task, shifts_); }

Result<std::uint64_t> RecordShifter::shift_of(std::uint64_t task) const {
  if (const std::uint64_t* shift = table_.find(task)) return *shift;
  return missing_shift(task);
}

Result<ShiftedLine> RecordShifter::shift_line(const prv::RecordFields& fields) const {
  // Looked up in the table without building a Result: this runs once per record.
  ShiftedLine shifted(fields);
  switch (fields.kind()) {
    case prv::TraceRecord::Kind::State: {
      const std::uint64_t task = fields.value(2);
      const std::uint64_t* s = table_.find(task);
      if (s == nullptr) return missing_shift(task);
      const std::uint64_t begin = fields.value(4);
      const std::uint64_t end = fields.value(5);
      if (!fits(begin, *s)) return overflow(task, begin, *s);
      if (!fits(end, *s)) return overflow(task, end, *s);
      shifted.replace(4, begin + *s);
      shifted.replace(5, end + *s);
      break;
    }
    case prv::TraceRecord::Kind::Event: {
      const std::uint64_t task = fields.value(2);
      const std::uint64_t* s = table_.find(task);
      if (s == nullptr) return missing_shift(task);
      const std::uint64_t time = fields.value(4);
      if (!fits(time, *s)) return overflow(task, time, *s);
      shifted.replace(4, time + *s);
      break;
    }
    case prv::TraceRecord::Kind::Communication: {
      const std::uint64_t send_task = fields.value(2);
      const std::uint64_t recv_task = fields.value(8);
      const std::uint64_t* s1 = table_.find(send_task);
      if (s1 == nullptr) return missing_shift(send_task);
      const std::uint64_t* s2 = table_.find(recv_task);
      if (s2 == nullptr) return missing_shift(recv_task);
      const std::uint64_t lsend = fields.value(4);
      const std::uint64_t psend = fields.value(5);
      const std::uint64_t lrecv = fields.value(10);
      const std::uint64_t precv = fields.value(11);
      if (!fits(lsend, *s1)) return overflow(send_task, lsend, *s1);
      if (!fits(psend, *s1)) return overflow(send_task, psend, *s1);
      if (!fits(lrecv, *s2)) return overflow(recv_task, lrecv, *s2);
      if (!fits(precv, *s2)) return overflow(recv_task, precv, *s2);
      shifted.replace(4, lsend + *s1);
      shifted.replace(5, psend + *s1);
      shifted.replace(10, lrecv + *s2);
      shifted.replace(11, precv + *s2);
      break;
    }
    case prv::TraceRecord::Kind::Other:
      break;
  }
  return shifted;
}

Result<void> RecordShifter::shift_line(const prv::RecordFields& fields, std::string& out) const {
  auto shifted = shift_line(fields);
  if (!shifted) return std::move(shifted).error();
  const std::size_t before = out.size();
  out.resize(before + shifted->max_size());
  char* end = shifted->write(out.data() + before);
  out.resize(static_cast<std::size_t>(end - out.data()) - 1);  // without the line end
  return support::ok();
}

Result<void> RecordShifter::shift(prv::TraceRecord& record) const {
  switch (record.kind()) {
    case prv::TraceRecord::Kind::State: {
      prv::State& state = record.state();
      auto s = shift_of(state.object.task);
      if (!s) return std::move(s).error();
      if (!fits(state.begin, *s)) return overflow(state.object.task, state.begin, *s);
      if (!fits(state.end, *s)) return overflow(state.object.task, state.end, *s);
      state.begin += *s;
      state.end += *s;
      return support::ok();
    }
    case prv::TraceRecord::Kind::Event: {
      prv::Event& event = record.event();
      auto s = shift_of(event.object.task);
      if (!s) return std::move(s).error();
      if (!fits(event.time, *s)) return overflow(event.object.task, event.time, *s);
      event.time += *s;
      return support::ok();
    }
    case prv::TraceRecord::Kind::Communication: {
      prv::Communication& comm = record.communication();
      auto s1 = shift_of(comm.send.task);
      if (!s1) return std::move(s1).error();
      auto s2 = shift_of(comm.recv.task);
      if (!s2) return std::move(s2).error();
      if (!fits(comm.lsend, *s1)) return overflow(comm.send.task, comm.lsend, *s1);
      if (!fits(comm.psend, *s1)) return overflow(comm.send.task, comm.psend, *s1);
      if (!fits(comm.lrecv, *s2)) return overflow(comm.recv.task, comm.lrecv, *s2);
      if (!fits(comm.precv, *s2)) return overflow(comm.recv.task, comm.precv, *s2);
      comm.lsend += *s1;
      comm.psend += *s1;
      comm.lrecv += *s2;
      comm.precv += *s2;
      return support::ok();
    }
    case prv::TraceRecord::Kind::Other:
      return support::ok();
  }
  return support::ok();
}

}  // namespace kelmotra_sincronitzar
