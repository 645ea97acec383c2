// One output of the filter tool: a trace file that collects the records, or the parts of event
// records, that match it, with copies of the input's .pcf and .row beside it once it took
// anything. The tool offers every record to its filters in order; each takes its part and hands
// the remainder on, in place, so a record is parsed once and never copied on its way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/kelmotra_utils/fs.h"
#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/record.h"
#include "libs/prv/trace_io.h"
#include "libs/support/error.h"
#include "libs/support/result.h"
#include "tools/kelmotra_separar/error.h"

namespace kelmotra_separar {

/// An inclusive range of event types: `first` <= type <= `last`.
struct EventTypeRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool contains(std::uint64_t type) const { return first <= type && type <= last; }
  friend bool operator==(const EventTypeRange&, const EventTypeRange&) = default;
};

/// Takes whole states whose value is one of `state_values` and whose duration (end - begin,
/// 0 when end < begin) is at least `min_duration`.
struct UsefulStates {
  std::vector<std::uint64_t> state_values;
  std::uint64_t min_duration = 0;
};

/// Takes, from an event, the pairs whose type lies in one of `ranges`.
struct EventTypes {
  std::vector<EventTypeRange> ranges;
};

/// Takes every record.
struct Others {};

/// What a filter takes from a record.
using FilterKind = std::variant<UsefulStates, EventTypes, Others>;

/// A pair of a located event line still to be routed: its place among the line's pairs and
/// its type.
struct PendingPair {
  std::size_t index = 0;
  std::uint64_t type = 0;
};

/// The outcome of `Filter::split_event`: whether a taken part and a remainder exist.
struct Split {
  bool taken = false;
  bool remainder = false;
};

/// What an output made of a record offered to it. Other lines are written to every output
/// without being taken, so what it wrote says nothing about `took`.
struct Taking {
  bool took = false;      // it took the record or part of it: the output is no longer empty
  bool remainder = true;  // something is left for the outputs after it
};

class Filter {
 public:
  /// `Filter::new`: the output `name` at `output_base` + "." + `name` (compressed when the base
  /// is), its trace file created (or truncated) at once. Fails with "creating prv writer" over
  /// the writer's chain.
  static support::Result<Filter> create(std::string name, const kelmotra_utils::PathBuilder& output_base,
                                        FilterKind kind);

  /// Offers `record`. Other lines are written and always handed on. Otherwise the part that
  /// this filter takes is written and removed: returns true when a remainder is left in
  /// `record` (changed in place), false when nothing is left for the filters after this one.
  /// A failed write gives "writting record" over the cause.
  support::Result<bool> apply(prv::TraceRecord& record);

  /// As `apply`, for the record of a located line, without parsing it: what is taken is written
  /// as pieces of the line, which print as the record's parts would. For an event, `pending`
  /// holds the pairs not taken by the filters before this one (all of them at first) and loses
  /// those this filter takes.
  support::Result<bool> apply_line(const prv::RecordFields& fields, std::vector<PendingPair>& pending);

  /// The taking of an output of `kind`, for a parsed record: appends the line that the output
  /// writes of it ("\n" included; nothing when it writes nothing) to `out`, and removes a taken
  /// part from `record`. It touches nothing but its arguments, so that lines can be routed on
  /// several threads at once; `scratch` keeps its storage from record to record.
  static Taking take(const FilterKind& kind, prv::TraceRecord& record, prv::Event& scratch, std::string& out);
  /// The same for the record of a located line, without parsing it: what is taken is appended
  /// as pieces of the line, which print as the record's parts would. For an event, `pending`
  /// holds the pairs not taken by the outputs before this one (all of them at first) and loses
  /// those this output takes.
  static Taking take_line(const FilterKind& kind, const prv::RecordFields& fields,
                          std::vector<PendingPair>& pending, std::string& out);

  /// Moves the pairs of `event` whose type lies in `ranges` into `taken` (same object and time,
  /// pairs in their order; its former pairs are dropped, its capacity reused); `event` keeps the
  /// others in their order. `taken` is left alone when nothing matches. An event without pairs
  /// has neither a taken part nor a remainder.
  static Split split_event(const std::vector<EventTypeRange>& ranges, prv::Event& event, prv::Event& taken);

  /// Writes one record line into the writer's buffer; a failure of the write that a full buffer
  /// causes reads "writting record" over the cause.
  support::Result<void> write_record(const prv::TraceRecord& record);

  /// Writes text made by `take` or `take_line`, whole lines, as `write_record` writes a line.
  support::Result<void> write_text(std::string_view text);
  /// The same for the text of many lines at once: the file fills, and may fail, at the same
  /// bytes as when the lines are written one by one.
  support::Result<void> write_lines(std::string_view text);
  /// Records that the output took something, as `Taking::took` tells.
  void note_taken() { empty_ = false; }

  /// Completes the trace file (flush, gzip trailer, close) and reports any failure. Called once,
  /// after the pass and before `finish`.
  support::Result<void> complete();

  /// Ends a profile or useful-states output: an empty one prints the bold yellow note
  /// "Info: {name} contained no record. And was delted." and its trace file goes through
  /// `remove_file`; otherwise the input's .pcf and then .row are copied beside it. Returns the
  /// operating-system error of the transaction step that failed; a source that is no regular
  /// file is named instead, as the other tools' copies name it ("t.pcf is a socket").
  support::Result<void, CopyAuxFilesError> finish(kelmotra_utils::FsTransaction& transaction,
                                                  const kelmotra_utils::PathBuilder& input);
  /// As `finish`, without the note: an empty "others" output is removed silently.
  support::Result<void, CopyAuxFilesError> finish_others(kelmotra_utils::FsTransaction& transaction,
                                                         const kelmotra_utils::PathBuilder& input);

  const std::string& name() const { return name_; }
  const kelmotra_utils::PathBuilder& output() const { return output_; }
  const FilterKind& kind() const { return kind_; }
  /// True until the filter has taken a record or part of one.
  bool empty() const { return empty_; }

 private:
  Filter(std::string name, kelmotra_utils::PathBuilder output, FilterKind kind, prv::ByteWriterPtr writer);
  support::Result<bool> write_taken(const Taking& taking);
  support::Result<void, CopyAuxFilesError> finish_with_note(kelmotra_utils::FsTransaction& transaction,
                                                            const kelmotra_utils::PathBuilder& input,
                                                            bool note);

  std::string name_;
  kelmotra_utils::PathBuilder output_;
  FilterKind kind_;
  prv::ByteWriterPtr writer_;
  bool empty_ = true;
  std::string line_;   // the line being written; its storage is reused
  prv::Event taken_;   // scratch of `take`
};

}  // namespace kelmotra_separar
