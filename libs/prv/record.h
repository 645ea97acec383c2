// One line of a Paraver trace as a value: State, Event, Communication, or any other line kept
// verbatim; its parser from one line (without the line end) and its printer back to one line.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/support/result.h"

namespace prv {

/// The four numbers that head state, event and communication records.
struct ObjectId {
  std::uint64_t cpu = 0;
  std::uint64_t appl = 0;
  std::uint64_t task = 0;
  std::uint64_t thread = 0;
  /// Appends "cpu:appl:task:thread".
  void print(std::string& out) const;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

/// 1:cpu:appl:task:thread:begin:end:state
struct State {
  ObjectId object;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t state = 0;
  void print(std::string& out) const;
  friend bool operator==(const State&, const State&) = default;
};

/// One (type, value) pair of an event.
struct EventPair {
  std::uint64_t type = 0;
  std::uint64_t value = 0;
  friend bool operator==(const EventPair&, const EventPair&) = default;
};

/// 2:cpu:appl:task:thread:time, then :type:value per pair (the list may be empty).
struct Event {
  ObjectId object;
  std::uint64_t time = 0;
  std::vector<EventPair> pairs;
  void print(std::string& out) const;
  friend bool operator==(const Event&, const Event&) = default;
};

/// 3:send(4):lsend:psend:recv(4):lrecv:precv:size:tag
struct Communication {
  ObjectId send;
  std::uint64_t lsend = 0;
  std::uint64_t psend = 0;
  ObjectId recv;
  std::uint64_t lrecv = 0;
  std::uint64_t precv = 0;
  std::uint64_t size = 0;
  std::uint64_t tag = 0;
  void print(std::string& out) const;
  friend bool operator==(const Communication&, const Communication&) = default;
};

/// Any other line (header, comments, communicators, empty lines), byte for byte.
struct Other {
  std::string line;
  friend bool operator==(const Other&, const Other&) = default;
};

/// Why a line does not parse: "{n} value extra", "{n} value missing", "non int value".
struct RecordError {
  enum class Kind { Extra, Missing, NonInt };
  Kind kind = Kind::NonInt;
  std::uint64_t count = 0;  // n for Extra and Missing, at least 1

  static RecordError extra(std::uint64_t n) { return {Kind::Extra, n}; }
  static RecordError missing(std::uint64_t n) { return {Kind::Missing, n}; }
  static RecordError non_int() { return {Kind::NonInt, 0}; }

  /// Appends the text.
  void print(std::string& out) const;
  std::string to_string() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

/// Appends `text` padded with blanks to `width` columns: on the right when `left_aligned`, on
/// the left otherwise; a text as long as the width or longer is written whole.
void append_aligned(std::string& out, std::string_view text, std::size_t width, bool left_aligned);

/// One record. All four kinds keep their storage, so a record reused with `parse_into` stops
/// allocating once its buffers have grown (the event's pairs, the other line's text).
class TraceRecord {
 public:
  enum class Kind : std::uint8_t { State, Event, Communication, Other };

  TraceRecord() = default;
  TraceRecord(State s) : kind_(Kind::State), state_(s) {}                       // NOLINT
  TraceRecord(Event e) : kind_(Kind::Event), event_(std::move(e)) {}            // NOLINT
  TraceRecord(Communication c) : kind_(Kind::Communication), comm_(c) {}        // NOLINT
  TraceRecord(Other o) : kind_(Kind::Other), other_(std::move(o)) {}            // NOLINT

  /// Parses one line without its line end. Lines whose type field is not exactly "1", "2"
  /// or "3" are Other and never fail. A bad field wins over a wrong count (NonInt).
  static support::Result<TraceRecord, RecordError> parse(std::string_view line);
  /// As `parse`, into `out`, reusing its storage (an event's pair list gets room for at least
  /// 8 pairs); returns the error or nothing. On error `out` holds an unspecified record.
  static std::optional<RecordError> parse_into(std::string_view line, TraceRecord& out);

  /// Appends the record as one line without line end. Numbers in plain decimal; Other verbatim.
  void print(std::string& out) const;

  Kind kind() const { return kind_; }
  bool is_state() const { return kind_ == Kind::State; }
  bool is_event() const { return kind_ == Kind::Event; }
  bool is_communication() const { return kind_ == Kind::Communication; }
  bool is_other() const { return kind_ == Kind::Other; }

  // Accessors for the current kind (checked in debug builds).
  State& state() { assert(is_state()); return state_; }
  const State& state() const { assert(is_state()); return state_; }
  Event& event() { assert(is_event()); return event_; }
  const Event& event() const { assert(is_event()); return event_; }
  Communication& communication() { assert(is_communication()); return comm_; }
  const Communication& communication() const { assert(is_communication()); return comm_; }
  Other& other() { assert(is_other()); return other_; }
  const Other& other() const { assert(is_other()); return other_; }

  /// Makes this record an Event with the given header and no pairs, keeping the pair capacity.
  Event& reset_event(const ObjectId& object, std::uint64_t time);

  friend bool operator==(const TraceRecord& a, const TraceRecord& b);

 private:
  Kind kind_ = Kind::Other;
  State state_;
  Event event_;
  Communication comm_;
  Other other_;
};

/// Appends `value` in plain decimal.
void append_u64(std::string& out, std::uint64_t value);

}  // namespace prv
