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

  /// Moves the pairs of `event` whose type lies in `ranges` into `taken` (same object and time,
  /// pairs in their order; its former pairs are dropped, its capacity reused); `event` keeps the
  /// others in their order. `taken` is left alone when nothing matches. An event without pairs
  /// has neither a taken part nor a remainder.
  static Split split_event(const std::vector<EventTypeRange>& ranges, prv::Event& event, prv::Event& taken);

  /// Writes one record line into the writer's buffer; a failure of the write that a full buffer
  /// causes reads "writting record" over the cause.
  support::Result<void> write_record(const prv::TraceRecord& record);

  /// Completes the trace file (flush, gzip trailer, close) and reports any failure. Called once,
  /// after the pass and before `finish`.
  support::Result<void> complete();

  /// Ends a profile or useful-states output: an empty one prints the bold yellow note
  /// "Info: {name} contained no record. And was delted." and its trace file goes through
  /// `remove_file`; otherwise the input's .pcf and then .row are copied beside it. Returns the
  /// operating-system error of the transaction step that failed.
  support::Result<void, support::OsError> finish(kelmotra_utils::FsTransaction& transaction,
                                                 const kelmotra_utils::PathBuilder& input);
  /// As `finish`, without the note: an empty "others" output is removed silently.
  support::Result<void, support::OsError> finish_others(kelmotra_utils::FsTransaction& transaction,
                                                        const kelmotra_utils::PathBuilder& input);

  const std::string& name() const { return name_; }
  const kelmotra_utils::PathBuilder& output() const { return output_; }
  const FilterKind& kind() const { return kind_; }
  /// True until the filter has taken a record or part of one.
  bool empty() const { return empty_; }

 private:
  Filter(std::string name, kelmotra_utils::PathBuilder output, FilterKind kind, prv::ByteWriterPtr writer);
  support::Result<void> write_event(const prv::Event& event);
  support::Result<void> write_pairs(const prv::RecordFields& fields, const std::vector<PendingPair>& pairs);
  support::Result<void> write_line();
  support::Result<void, support::OsError> finish_with_note(kelmotra_utils::FsTransaction& transaction,
                                                           const kelmotra_utils::PathBuilder& input,
                                                           bool note);

  std::string name_;
  kelmotra_utils::PathBuilder output_;
  FilterKind kind_;
  prv::ByteWriterPtr writer_;
  bool empty_ = true;
  std::string line_;   // the line being written; its storage is reused
  prv::Event taken_;   // the taken part of a split event; its pairs' storage is reused
  std::vector<PendingPair> taken_pairs_;  // the same for located lines
};

}  // namespace kelmotra_separar
