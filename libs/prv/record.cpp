#include "libs/prv/record.h"

#include <cstring>

namespace prv {
namespace {

// Longest texts of the fixed-size pieces: 20 digits per number plus its ':'.
constexpr std::size_t max_number = 20;
constexpr std::size_t max_state_line = 2 + 7 * (max_number + 1);
constexpr std::size_t max_communication_line = 2 + 14 * (max_number + 1);
constexpr std::size_t max_event_head = 2 + 5 * (max_number + 1);
constexpr std::size_t max_pair = 2 * (max_number + 1);
// Pairs are formatted in chunks on the stack so an event costs few appends, not one per number.
constexpr std::size_t event_chunk = 512;
// Most events carry few pairs; reserving once keeps a reused record from reallocating.
constexpr std::size_t reserved_pairs = 8;

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int count_digits(std::uint64_t value) {
  // Four comparisons per division by 10000 instead of one division per digit.
  int digits = 1;
  for (;;) {
    if (value < 10) return digits;
    if (value < 100) return digits + 1;
    if (value < 1000) return digits + 2;
    if (value < 10000) return digits + 3;
    value /= 10000;
    digits += 4;
  }
}

// Writes `value` in decimal at `p` and returns the end; two digits per division, as the
// division is what costs.
char* write_u64(char* p, std::uint64_t value) {
  char* end = p + count_digits(value);
  char* q = end;
  while (value >= 100) {
    std::size_t index = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    *--q = digit_pairs[index + 1];
    *--q = digit_pairs[index];
  }
  if (value >= 10) {
    std::size_t index = static_cast<std::size_t>(value) * 2;
    *--q = digit_pairs[index + 1];
    *--q = digit_pairs[index];
  } else {
    *--q = static_cast<char>('0' + value);
  }
  return end;
}

char* write_field(char* p, std::uint64_t value) {
  *p++ = ':';
  return write_u64(p, value);
}

char* write_object(char* p, const ObjectId& object) {
  p = write_field(p, object.cpu);
  p = write_field(p, object.appl);
  p = write_field(p, object.task);
  return write_field(p, object.thread);
}

// Parses the field at `p` up to the next ':' or `end` and leaves `p` there: an optional '+',
// then one or more ASCII digits, at most 2^64 - 1.
inline bool parse_field(const char*& p, const char* end, std::uint64_t& value) {
  if (p != end && *p == '+') ++p;
  const char* digits = p;
  std::uint64_t v = 0;
  while (p != end) {
    unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    if (digit > 9) break;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, digit, &v)) return false;
    ++p;
  }
  if (p == digits || (p != end && *p != ':')) return false;
  value = v;
  return true;
}

// Calls `take(index, value)` for every field after the type, `p` being on the ':' that ends
// the type field (or at `end` when there is none). Returns the number of fields, or nothing
// when one of them is no number: a bad field wins over any count.
template <class Take>
inline std::optional<std::size_t> parse_values(const char* p, const char* end, Take&& take) {
  std::size_t count = 0;
  if (p == end) return count;
  for (;;) {
    ++p;  // the ':' before this field
    std::uint64_t value;
    if (!parse_field(p, end, value)) return std::nullopt;
    take(count, value);
    ++count;
    if (p == end) return count;
  }
}

template <std::size_t N>
std::optional<RecordError> parse_fixed(const char* p, const char* end, std::uint64_t (&values)[N]) {
  auto count = parse_values(p, end, [&](std::size_t i, std::uint64_t v) {
    if (i < N) values[i] = v;
  });
  if (!count) return RecordError::non_int();
  if (*count < N) return RecordError::missing(N - *count);
  if (*count > N) return RecordError::extra(*count - N);
  return std::nullopt;
}

ObjectId object_from(const std::uint64_t* v) { return {v[0], v[1], v[2], v[3]}; }

// Only a type field of exactly "1", "2" or "3" names a record; the rest of the line is not
// looked at otherwise, so headers and comments cost one copy.
bool names_record(std::string_view line) {
  if (line.empty() || line[0] < '1' || line[0] > '3') return false;
  return line.size() == 1 || line[1] == ':';
}

}  // namespace

void append_u64(std::string& out, std::uint64_t value) {
  char buffer[max_number];
  out.append(buffer, write_u64(buffer, value));
}

void append_aligned(std::string& out, std::string_view text, std::size_t width, bool left_aligned) {
  std::size_t pad = text.size() < width ? width - text.size() : 0;
  if (!left_aligned) out.append(pad, ' ');
  out += text;
  if (left_aligned) out.append(pad, ' ');
}

void ObjectId::print(std::string& out) const {
  char buffer[4 * (max_number + 1)];
  // write_object puts a ':' before every number; the first one is not part of the text.
  char* end = write_object(buffer, *this);
  out.append(buffer + 1, end);
}

void State::print(std::string& out) const {
  char buffer[max_state_line];
  char* p = buffer;
  *p++ = '1';
  p = write_object(p, object);
  p = write_field(p, begin);
  p = write_field(p, end);
  p = write_field(p, state);
  out.append(buffer, p);
}

void Event::print(std::string& out) const {
  char buffer[event_chunk];
  char* p = buffer;
  *p++ = '2';
  p = write_object(p, object);
  p = write_field(p, time);
  for (const EventPair& pair : pairs) {
    if (static_cast<std::size_t>(p - buffer) > sizeof buffer - max_pair) {
      out.append(buffer, p);
      p = buffer;
    }
    p = write_field(p, pair.type);
    p = write_field(p, pair.value);
  }
  out.append(buffer, p);
  static_assert(event_chunk >= max_event_head + max_pair);
}

void Communication::print(std::string& out) const {
  char buffer[max_communication_line];
  char* p = buffer;
  *p++ = '3';
  p = write_object(p, send);
  p = write_field(p, lsend);
  p = write_field(p, psend);
  p = write_object(p, recv);
  p = write_field(p, lrecv);
  p = write_field(p, precv);
  p = write_field(p, size);
  p = write_field(p, tag);
  out.append(buffer, p);
}

void RecordError::print(std::string& out) const {
  switch (kind) {
    case Kind::Extra:
      append_u64(out, count);
      out += " value extra";
      return;
    case Kind::Missing:
      append_u64(out, count);
      out += " value missing";
      return;
    case Kind::NonInt:
      out += "non int value";
      return;
  }
}

std::string RecordError::to_string() const {
  std::string out;
  print(out);
  return out;
}

support::Result<TraceRecord, RecordError> TraceRecord::parse(std::string_view line) {
  TraceRecord record;
  if (auto error = parse_into(line, record)) return *error;
  return record;
}

std::optional<RecordError> TraceRecord::parse_into(std::string_view line, TraceRecord& out) {
  if (!names_record(line)) {
    out.kind_ = Kind::Other;
    out.other_.line.assign(line);
    return std::nullopt;
  }
  const char* p = line.data() + 1;
  const char* end = line.data() + line.size();
  switch (line[0]) {
    case '1': {
      std::uint64_t v[7];
      if (auto error = parse_fixed(p, end, v)) return error;
      out.kind_ = Kind::State;
      out.state_ = State{object_from(v), v[4], v[5], v[6]};
      return std::nullopt;
    }
    case '3': {
      std::uint64_t v[14];
      if (auto error = parse_fixed(p, end, v)) return error;
      out.kind_ = Kind::Communication;
      out.comm_ = Communication{object_from(v), v[4], v[5], object_from(v + 6), v[10], v[11], v[12], v[13]};
      return std::nullopt;
    }
    default:
      break;
  }
  // An event: five header values, then type/value pairs straight into the reused pair list.
  std::uint64_t head[5];
  std::vector<EventPair>& pairs = out.event_.pairs;
  pairs.clear();
  if (pairs.capacity() < reserved_pairs) pairs.reserve(reserved_pairs);
  auto count = parse_values(p, end, [&](std::size_t i, std::uint64_t v) {
    if (i < 5) {
      head[i] = v;
    } else if ((i - 5) % 2 == 0) {
      pairs.push_back({v, 0});
    } else {
      pairs.back().value = v;
    }
  });
  if (!count) return RecordError::non_int();
  // An event counts as needing seven values, so a short header is short by 7 - k.
  if (*count < 5) return RecordError::missing(7 - *count);
  if ((*count - 5) % 2 != 0) return RecordError::missing(1);
  out.kind_ = Kind::Event;
  out.event_.object = object_from(head);
  out.event_.time = head[4];
  return std::nullopt;
}

void TraceRecord::print(std::string& out) const {
  switch (kind_) {
    case Kind::State: state_.print(out); return;
    case Kind::Event: event_.print(out); return;
    case Kind::Communication: comm_.print(out); return;
    case Kind::Other: out += other_.line; return;
  }
}

Event& TraceRecord::reset_event(const ObjectId& object, std::uint64_t time) {
  kind_ = Kind::Event;
  event_.object = object;
  event_.time = time;
  event_.pairs.clear();
  return event_;
}

bool operator==(const TraceRecord& a, const TraceRecord& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TraceRecord::Kind::State: return a.state_ == b.state_;
    case TraceRecord::Kind::Event: return a.event_ == b.event_;
    case TraceRecord::Kind::Communication: return a.comm_ == b.comm_;
    case TraceRecord::Kind::Other: return a.other_ == b.other_;
  }
  return false;
}

}  // namespace prv
