// The sync tool (`kmt sincronitzar`): aligns the tasks of each trace on a reference event. In
// every task it finds the N-th occurrence of the event (a pair TYPE:VALUE closed by the next
// TYPE:0), and shifts all of that task's times later so that the occurrence ends, in every
// task, at the latest such end. Each trace is read twice: once on a worker thread to find the
// reference spans, once to write the shifted trace beside the input (base, a dot, the suffix),
// whose .pcf and .row are copied under the new name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/prv/block_pipeline.h"
#include "libs/prv/reader.h"
#include "libs/prv/record.h"
#include "libs/support/cli.h"
#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/result.h"

namespace kelmotra_sincronitzar {

/// The reference event: an event type and the value that marks the event's start.
struct RefEvent {
  std::uint64_t type = 0;
  std::uint64_t value = 0;
  friend bool operator==(const RefEvent&, const RefEvent&) = default;
};

/// The reference event used when `--event` is not given.
inline constexpr RefEvent default_ref_event{50000003, 31};

/// The tool's options, in the order of the command line's argument group "Args".
struct Args {
  std::optional<std::string> ref_event_str;
  std::uint64_t occurence = 1;
  bool compress = false;
  std::string sufix = "sync";
  /// No option: filled from `ref_event_str` by `parse_ref_event` when the tool starts.
  std::optional<RefEvent> ref_event;

  /// Adds the group "Args" and the four options to `cmd`.
  static support::cli::Command augment_args(support::cli::Command cmd);
  /// Reads the Args back (`ref_event` absent); an absent id gives support::cli::missing_argument.
  static support::Result<Args, support::cli::Error> from_arg_matches(const support::cli::ArgMatches& m);
};

/// The tool's error: the chain wrapped as "KmtSincronitzarError(<chain debug>)".
class KmtSincronitzarError final : public support::NamedChainError {
 public:
  explicit KmtSincronitzarError(support::Error chain)
      : NamedChainError("KmtSincronitzarError", std::move(chain)) {}
};

/// Checks the reference event text and then syncs the traces one after another in command-line
/// order. A bad event text or suffix fails before any trace is touched, also with an empty
/// list; the first failure stops the run and comes back as a boxed KmtSincronitzarError.
support::ToolResult run(Args args, std::vector<std::filesystem::path> traces);
/// As above, with both passes on `options.workers` workers: 1 runs them on the calling
/// thread (the first behind the spinner's worker). Any count gives the same files and messages,
/// and the same as a search over a LineScanner and `shift_records` over a RecordReader.
support::ToolResult run_with(Args args, std::vector<std::filesystem::path> traces, const prv::PipelineOptions& options);

/// Fills `args.ref_event` from `args.ref_event_str` ("TYPE:VALUE", two unsigned decimals);
/// without a text it stays absent. Failures, under "building reference event": "expected a u64
/// when parsing event type" or "... event value" (over the number's error), "parsing value from
/// event" (no ':'), "event does not follow TYPE:VALUE format" (a second ':').
support::Result<void> parse_ref_event(Args& args);

/// Where a task's reference event starts and how long it lasts; start + duration (modulo 2^64)
/// is exactly the time of the event that closed it.
struct ReferenceSpan {
  std::uint64_t start = 0;
  std::uint64_t duration = 0;
  std::uint64_t end() const { return start + duration; }
  friend bool operator==(const ReferenceSpan&, const ReferenceSpan&) = default;
};

/// Task number -> its reference span.
using ReferenceSpans = std::unordered_map<std::uint64_t, ReferenceSpan>;
/// Task number -> how much later its times are written.
using ShiftMap = std::unordered_map<std::uint64_t, std::uint64_t>;

/// Reads the lines of a trace to their end and returns the reference span of every task that
/// has one: in each task (all threads together) the `occurence`-th pair (ref.type, ref.value)
/// opens the span at its event's time, and the next pair (ref.type, 0) of that task closes it.
/// Only event lines that parse are looked at; once a task has its span its later events are
/// not. With `occurence` 0, or with ref.value 0 (the closing pairs count as occurrences then),
/// no span is ever completed. The only failure is the read failure that ended the lines early
/// ("reading trace <path>" over the cause). The tool runs the overload below, in blocks.
support::Result<ReferenceSpans> find_reference_event(prv::LineScanner lines, RefEvent ref,
                                                     std::uint64_t occurence);
/// As above over the trace's bytes (whose read failures are "reading trace <path_text>" over
/// the cause), with the lines looked at in blocks on `options.workers` workers; 1 reads them
/// on the calling thread. Any count gives the same spans and the same failure as above.
support::Result<ReferenceSpans> find_reference_event(prv::ByteReaderPtr input, const std::string& path_text,
                                                     RefEvent ref, std::uint64_t occurence,
                                                     const prv::PipelineOptions& options);

/// The second pass one record at a time: every record the reader yields shifted by its task's
/// shift (see RecordShifter) and written as its line and "\n" to `out`. The first shift failure
/// ends it, unchanged; a failed write ends it with "writing record" over the writer's error.
/// Read failures are left in the reader. The tool does the same work in blocks, with the same
/// bytes and failures.
support::Result<void> shift_records(prv::RecordReader& reader, const ShiftMap& shifts, prv::ByteWriter& out);

/// The shift of every task with a span: the latest end among the spans minus the task's own end
/// (0 for the task that ends last). No span at all gives "finding earlier end time".
support::Result<ShiftMap> make_shift_map(const ReferenceSpans& spans);

/// The shift of `task`: its own, else that of the nearest lower task number with one, looking
/// at most ten numbers (task, task - 1, ..., never below 0). Without a hit the error is
/// "error finding shift info for task: <task>".
support::Result<std::uint64_t> shift_for_task(std::uint64_t task, const ShiftMap& shifts);

/// The shift map as the second pass looks it up, once per record: a table indexed by task for
/// tasks 0 to `tasks` (at most `max_table_tasks`), each entry the outcome of shift_for_task, so
/// that tasks interleaving record by record cost no hashing; shift_for_task on the map beyond.
/// The passes give as `tasks` the largest task number whose shift a lookup can find (the
/// largest in the map plus nine), past which every lookup fails anyway; 0 makes no table.
class ShiftTable {
 public:
  /// Tasks past this many are looked up in the map: a trace's task numbers may be any size.
  static constexpr std::uint64_t max_table_tasks = std::uint64_t{1} << 18;

  /// `shifts` must outlive the table.
  ShiftTable(const ShiftMap& shifts, std::uint64_t tasks);
  /// The shift of `task` as shift_for_task gives it, or nullptr where that fails.
  const std::uint64_t* find(std::uint64_t task) const {
    if (task < table_.size()) return table_[task].found ? &table_[task].shift : nullptr;
    return find_in_map(task);
  }

 private:
  struct Entry {
    std::uint64_t shift = 0;
    bool found = false;
  };
  const std::uint64_t* find_in_map(std::uint64_t task) const;

  const ShiftMap& shifts_;
  std::vector<Entry> table_;
};

/// A located line with its times replaced by shifted ones (at most four, in field order).
class ShiftedLine {
 public:
  /// Room that `write` needs.
  std::size_t max_size() const { return prv::room_with_values(*fields_, count_); }
  /// Writes the shifted line and "\n" at `out`, which has `max_size()` bytes of room, and
  /// returns the end of the line end.
  char* write(char* out) const { return prv::write_with_values(*fields_, {values_, count_}, out); }

 private:
  friend class RecordShifter;
  explicit ShiftedLine(const prv::RecordFields& fields) : fields_(&fields) {}
  void replace(std::size_t field, std::uint64_t value) {
    values_[count_++] = {field, value};
  }

  const prv::RecordFields* fields_;
  std::size_t count_ = 0;
  prv::FieldValue values_[4] = {};
};

/// Shifts records in place by the shift of their task: a state's begin and end, an event's time,
/// a communication's send times by the sender's shift and receive times by the receiver's;
/// other lines are left alone. A time that would pass 18446744073709551615 is refused with an
/// error naming the task; the record is then left unchanged.
class RecordShifter {
 public:
  /// `shifts` must outlive the shifter. `tasks`: how far its ShiftTable reaches, the largest
  /// task number whose shift a lookup can find in the passes; any value gives the same shifts.
  explicit RecordShifter(const ShiftMap& shifts, std::uint64_t tasks = 0) : table_(shifts, tasks) {}
  support::Result<void> shift(prv::TraceRecord& record) const;
  /// As `shift` on the record of a located line: the line with its new times, to be written
  /// straight into an output. Same failures, in the same order.
  support::Result<ShiftedLine> shift_line(const prv::RecordFields& fields) const;
  /// As the other `shift_line`, appending the shifted line without line end to `out`;
  /// nothing is appended on failure.
  support::Result<void> shift_line(const prv::RecordFields& fields, std::string& out) const;

 private:
  support::Result<std::uint64_t> shift_of(std::uint64_t task) const;

  ShiftTable table_;
};

}  // namespace kelmotra_sincronitzar
