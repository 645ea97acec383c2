// One line of a Paraver trace as a value: State, Event, Communication, or any other line kept
// verbatim; its parser from one line (without the line end) and its printer back to one line.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/prv/internal/digits.h"
#include "libs/support/result.h"

namespace prv {

namespace internal {
class BlockScanner;
}

/// Where a record prints to when that is not a std::string: an output that takes its text in
/// pieces (a few per record; an event's in pieces of some hundred bytes).
class TextSink {
 public:
  virtual void append(const char* data, std::size_t size) = 0;

 protected:
  ~TextSink() = default;
};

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
  /// As above, into `out`.
  void print(TextSink& out) const;
  /// The length of print's text: to make room for a long event before printing it.
  std::size_t printed_size() const;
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
  /// As above, into `out`: a long record is then never printed twice.
  void print(TextSink& out) const;
  /// Whether `parse` makes `line` an Other record, copied as it is: for work that can use the
  /// line itself instead of the record's copy of it.
  static bool is_other(std::string_view line);
  /// Whether `line` is an event long enough to be parsed with parse_event_pieces: its pairs
  /// as one list would take more memory than the line itself.
  static bool is_long_event(std::string_view line);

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

/// The most pairs parse_event_pieces hands over at once.
inline constexpr std::size_t pairs_per_piece = 4096;

/// Parses an event line as TraceRecord::parse_into does, without ever holding all its pairs:
/// `piece` gets the event's object and time, and its pairs in order, at most pairs_per_piece at
/// a time, each piece handed to `take(piece)`. The line is checked whole first: a line that
/// does not parse returns parse_into's error, and no piece is handed. An event without pairs is
/// one piece without pairs.
std::optional<RecordError> parse_event_pieces(std::string_view line, Event& piece,
                                              const std::function<void(Event&)>& take);

/// Appends ":type:value" for each of `pairs`: the pieces of an event after its first.
void print_pairs(std::span<const EventPair> pairs, std::string& out);
void print_pairs(std::span<const EventPair> pairs, TextSink& out);

/// Appends `value` in plain decimal.
void append_u64(std::string& out, std::uint64_t value);

/// Room that `write_u64` needs: the 20 digits of the largest value, and 8 bytes it may store
/// past the last digit (junk, to be overwritten or ignored).
inline constexpr std::size_t max_u64_text = 28;
/// Writes `value` in plain decimal at `out`, which has `max_u64_text` bytes of room, and returns
/// the end of the digits: for printers that fill a buffer of their own.
char* write_u64(char* out, std::uint64_t value);

/// The fields of a canonical record line, located and checked but not converted, for loops that
/// read a few numbers of each line and copy most lines back as they are. A line is taken when
/// it is a state, event or communication line with the right number of fields for its kind,
/// each field 1 to 16 ASCII digits without a leading zero. Such a line parses, and printing its
/// record gives the line back byte for byte, so any piece of it may be copied instead of
/// printed. Every other line (Other lines, bad lines, '+' signs, leading zeros, longer fields
/// or lines) is left to TraceRecord::parse_into.
class RecordFields {
 public:
  /// Bytes around a line that `scan` and `value` may read; their contents never matter.
  static constexpr std::size_t padding_before = 16;
  static constexpr std::size_t padding_after = 64;
  /// Longer lines are never taken.
  static constexpr std::size_t max_line = 1024;

  /// Locates the fields of `line`, of which `padding_before` bytes before and `padding_after`
  /// bytes after must be readable (LineScanner's lines are). Returns whether the line is taken;
  /// when it is not, the other members say nothing. Only the first `wanted` fields are sure to
  /// be located (`size` counts them all): callers that look at the head of records save the
  /// rest of the work.
  bool scan(std::string_view line, std::size_t wanted = max_line);
  /// Whether `scan` would take `line` (with the same padding), without locating its fields.
  static bool takes(std::string_view line);

  TraceRecord::Kind kind() const { return kind_; }
  /// The line scanned last.
  std::string_view line() const { return line_; }
  /// Fields after the type: 7 for a state, 14 for a communication, 5 plus 2 per pair for an
  /// event, in the order of the record's members (object, then times and the rest).
  std::size_t size() const { return size_; }
  /// Where field `i` (0 is the one after the type) starts and ends in the line.
  std::size_t begin(std::size_t i) const { return i == 0 ? 2 : std::size_t{ends_[i - 1]} + 1; }
  std::size_t end(std::size_t i) const { return ends_[i]; }
  /// The value of field `i`, converted now.
  std::uint64_t value(std::size_t i) const {
    return internal::digits_value(line_.data() + ends_[i], ends_[i] - begin(i));
  }

 private:
  // Fills these fields from a whole block's scan.
  friend class internal::BlockScanner;

  std::string_view line_;
  TraceRecord::Kind kind_ = TraceRecord::Kind::Other;
  std::size_t size_ = 0;
  // Where each field ends, with room for the writes that `scan` makes past the last.
  std::uint16_t ends_[max_line / 2 + 16];
};

/// A field of a located line (as RecordFields counts them) and the value printed in its place.
struct FieldValue {
  std::size_t field = 0;
  std::uint64_t value = 0;
};

/// Room that `write_with_values` needs for `count` new values.
inline std::size_t room_with_values(const RecordFields& fields, std::size_t count) {
  return fields.line().size() + count * max_u64_text + 1;
}

/// Writes the located line with each of `values` (fields in increasing order) in place of its
/// field, then "\n", at `out`, which has `room_with_values` bytes of room; returns the end. Only
/// the new values are printed; everything between them is copied.
inline char* write_with_values(const RecordFields& fields, std::span<const FieldValue> values, char* out) {
  const std::string_view line = fields.line();
  std::size_t from = 0;  // where the line's next unchanged piece starts
  for (const FieldValue& value : values) {
    const std::size_t begin = fields.begin(value.field);
    std::memcpy(out, line.data() + from, begin - from);
    out = write_u64(out + (begin - from), value.value);
    from = fields.end(value.field);
  }
  std::memcpy(out, line.data() + from, line.size() - from);
  out += line.size() - from;
  *out++ = '\n';
  return out;
}

}  // namespace prv
