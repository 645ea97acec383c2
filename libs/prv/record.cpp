#include "libs/prv/record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace prv {
namespace {

using internal::eight_digits_value;

// Longest texts of the fixed-size pieces: 20 digits per number plus its ':', and room for the
// eight-byte stores of the number writer past the last digit.
constexpr std::size_t max_number = 20;
constexpr std::size_t store_slack = 8;
constexpr std::size_t max_state_line = 2 + 7 * (max_number + 1) + store_slack;
constexpr std::size_t max_communication_line = 2 + 14 * (max_number + 1) + store_slack;
constexpr std::size_t max_event_head = 2 + 5 * (max_number + 1);
constexpr std::size_t max_pair = 2 * (max_number + 1) + store_slack;
// Pairs are formatted in chunks on the stack so an event costs few appends, not one per number.
constexpr std::size_t event_chunk = 512;
// Most events carry few pairs; reserving once keeps a reused record from reallocating.
constexpr std::size_t reserved_pairs = 8;

constexpr std::uint64_t powers_of_10[] = {
    0, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000,
    100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000,
    10000000000000000, 100000000000000000, 1000000000000000000, 10000000000000000000u};

int count_digits(std::uint64_t value) {
  // The bit length times log10(2) (1233 / 4096) is the digit count or one above it; one table
  // look-up settles which, with no loop to mispredict.
  int guess = (64 - __builtin_clzll(value | 1)) * 1233 >> 12;
  return guess - (value < powers_of_10[guess]) + 1;
}

// The eight decimal digits of `value` (below 10^8, leading zeros included) as ASCII, the first
// in the lowest byte: both halves of four digits at once in 32-bit lanes, then their hundreds,
// then their tens, by multiplications that stand for exact divisions in these ranges.
inline std::uint64_t eight_ascii_digits(std::uint32_t value) {
  std::uint64_t merged = (value / 10000) | (std::uint64_t{value % 10000} << 32);
  std::uint64_t top = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7F);
  std::uint64_t hundreds = ((merged - 100 * top) << 16) + top;
  std::uint64_t tens = ((hundreds * 103) >> 10) & ((0xFULL << 48) | (0xFULL << 32) | (0xFULL << 16) | 0xF);
  tens += (hundreds - 10 * tens) << 8;
  return tens + 0x3030303030303030;
}

// Stores the eight bytes of `digits` at `p`, the lowest first.
inline void store_digits(char* p, std::uint64_t digits) {
  if constexpr (std::endian::native == std::endian::big) digits = __builtin_bswap64(digits);
  std::memcpy(p, &digits, 8);
}

// Writes `value` in decimal at `p` and returns the end. Eight digits per step with fixed-size
// stores, which may write up to `store_slack` bytes of junk after the end.
char* write_digits(char* p, std::uint64_t value) {
  if (value < 100000000) {
    int digits = count_digits(value);
    // Dropping the leading zeros of the eight-digit form.
    store_digits(p, eight_ascii_digits(static_cast<std::uint32_t>(value)) >> (8 * (8 - digits)));
    return p + digits;
  }
  p = write_digits(p, value / 100000000);
  store_digits(p, eight_ascii_digits(static_cast<std::uint32_t>(value % 100000000)));
  return p + 8;
}

char* write_field(char* p, std::uint64_t value) {
  *p++ = ':';
  return write_digits(p, value);
}

char* write_object(char* p, const ObjectId& object) {
  p = write_field(p, object.cpu);
  p = write_field(p, object.appl);
  p = write_field(p, object.task);
  return write_field(p, object.thread);
}

// The value of the digits in [begin, end), or nothing above 2^64 - 1. Only for more than 19
// digits, where overflow is possible at all.
std::optional<std::uint64_t> checked_value(const char* begin, const char* end) {
  std::uint64_t value = 0;
  for (const char* p = begin; p != end; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Reads the ASCII digits from `p` on into `value` (wrapping past 19 digits) and returns where
// they end. Eight bytes at a time where the view holds them: a field's length then costs no
// branch per digit, and the branch per digit is what dominates a byte loop.
inline const char* scan_digits(const char* p, const char* end, std::uint64_t& value) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      std::uint64_t digits = chunk - 0x3030303030303030;
      // High bit set in every byte that is no digit; borrows and carries only run from such a
      // byte to later ones, so the first flagged byte is exact.
      std::uint64_t flags = ((digits + 0x7676767676767676) | digits) & 0x8080808080808080;
      if (flags == 0) {
        v = v * 100000000 + eight_digits_value(digits);
        p += 8;
        continue;
      }
      int count = __builtin_ctzll(flags) >> 3;
      // Shifting the digits to the top leaves zeros, that is leading zeros, below them.
      if (count > 0) v = v * powers_of_10[count] + eight_digits_value(digits << (8 * (8 - count)));
      value = v;
      return p + count;
    }
  }
  for (; p != end; ++p) {
    unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    if (digit > 9) break;
    v = v * 10 + digit;
  }
  value = v;
  return p;
}

// Parses the field at `p` up to the next ':' or `end` and leaves `p` there: an optional '+',
// then one or more ASCII digits, at most 2^64 - 1.
inline bool parse_field(const char*& p, const char* end, std::uint64_t& value) {
  if (p != end && *p == '+') ++p;
  const char* digits = p;
  std::uint64_t v;
  p = scan_digits(p, end, v);
  if (p == digits || (p != end && *p != ':')) return false;
  // 19 digits always fit in 64 bits, so only longer fields need the checked conversion.
  if (p - digits > 19) {
    auto checked = checked_value(digits, p);
    if (!checked) return false;
    v = *checked;
  }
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

// ---------------------------------------------------------------------------------------------
// Locating fields. Nearly every record line is digits and ':' only, with short fields and no
// leading zeros: such a line is classified 64 bytes at a time, and a field is converted only
// when asked for, from two fixed-size loads that end at its last digit, so a line costs few
// branches whatever its field lengths.

constexpr std::size_t block = 64;
// The longest field that internal::digits_value converts.
constexpr std::size_t max_scanned_digits = 16;
// The field loads reach 16 bytes before a field's end, the classification to the end of a block.
static_assert(RecordFields::padding_before >= max_scanned_digits && RecordFields::padding_after >= block);
static_assert(RecordFields::max_line <= 65535, "field ends are kept in 16 bits");

// What a line's bytes are, one bit per byte of 64 at a time (bit i for p[i]).
struct ByteClasses {
  std::uint64_t colons;  // ':'
  std::uint64_t zeros;   // '0'
  std::uint64_t others;  // neither ':' nor an ASCII digit
};

inline ByteClasses classify(const char* p) {
  ByteClasses c{0, 0, 0};
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i ten = _mm_set1_epi8(10);
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // '0'..'9' and ':' are the bytes whose distance above '0' is at most 10, unsigned.
    const __m128i above_zero = _mm_sub_epi8(bytes, zero);
    const __m128i in_range = _mm_cmpeq_epi8(_mm_max_epu8(above_zero, ten), ten);
    const int shift = 16 * i;
    c.colons |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, colon)))} << shift;
    c.zeros |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)))} << shift;
    c.others |= std::uint64_t{static_cast<std::uint16_t>(~_mm_movemask_epi8(in_range))} << shift;
  }
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == ':') c.colons |= bit;
    if (p[i] == '0') c.zeros |= bit;
    if (p[i] < '0' || p[i] > ':') c.others |= bit;
  }
#endif
  return c;
}

// Bits [from, to) of the 64-byte block that starts at `at`.
inline std::uint64_t bit_range(std::size_t at, std::size_t from, std::size_t to) {
  auto below = [at](std::size_t end) {
    if (end <= at) return std::uint64_t{0};
    return end - at >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end - at)) - 1;
  };
  return below(to) & ~below(from);
}

// Set bits, without relying on a popcount instruction that the baseline target lacks.
inline std::size_t count_bits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
}

// The bits of a block shifted up by `k` (1 to 63), the top bits of the block before it coming
// in at the bottom: bit i then tells about byte i - k.
inline std::uint64_t shifted_in(std::uint64_t bits, std::uint64_t previous, int k) {
  return (bits << k) | (previous >> (64 - k));
}

// Whether `digits` (the digit bits of a block, those of the block before in `previous`) holds
// a run of more than 16 that ends in this block.
inline bool has_long_run(std::uint64_t digits, std::uint64_t previous) {
  std::uint64_t run = digits & shifted_in(digits, previous, 1);  // runs of 2 ending at each bit
  std::uint64_t previous_run = previous & (previous << 1);
  run = run & shifted_in(run, previous_run, 2);  // of 4
  previous_run &= previous_run << 2;
  run = run & shifted_in(run, previous_run, 4);  // of 8
  previous_run &= previous_run << 4;
  run = run & shifted_in(run, previous_run, 8);  // of 16
  previous_run &= previous_run << 8;
  run = run & shifted_in(run, previous_run, 1);  // of 17
  return run != 0;
}


// The kind named by a record line's type field and ':', if any.
inline bool record_kind(std::string_view line, TraceRecord::Kind& kind) {
  if (line.size() < 3 || line.size() > RecordFields::max_line || line[1] != ':') return false;
  switch (line[0]) {
    case '1': kind = TraceRecord::Kind::State; return true;
    case '2': kind = TraceRecord::Kind::Event; return true;
    case '3': kind = TraceRecord::Kind::Communication; return true;
    default: return false;
  }
}

// Whether `count` fields after the type are right for `kind`.
inline bool right_count(TraceRecord::Kind kind, std::size_t count) {
  switch (kind) {
    case TraceRecord::Kind::State: return count == 7;
    case TraceRecord::Kind::Communication: return count == 14;
    default: return count >= 5 && (count - 5) % 2 == 0;
  }
}

// What one block of a line tells, carried over to the next block: the bits of the block
// before, for the checks that look one or more bytes back.
class BlockChecker {
 public:
  /// Whether the block at `at` of a line of `n` bytes, classified as `c`, refuses the line;
  /// `fields` are the block's bits from the first field to the end of the line.
  bool refuses(const ByteClasses& c, std::size_t at, std::size_t n, std::uint64_t fields) {
    const std::uint64_t colons = c.colons & fields;
    const std::uint64_t digits = ~c.colons & fields;
    // The type's ':' (bit 1) counts as the one before the first field.
    const std::uint64_t separators = c.colons & bit_range(at, 1, n);
    // An empty field is a ':' right after the one before (or at the end, which the caller
    // checks); a leading zero is a digit after '0' after ':'.
    const std::uint64_t empty = colons & shifted_in(separators, previous_colons_, 1);
    const std::uint64_t zero_then_digit =
        digits & shifted_in(c.zeros, previous_zeros_, 1) & shifted_in(separators, previous_colons_, 2);
    const bool refused = ((c.others & bit_range(at, 0, n)) | empty | zero_then_digit) != 0 ||
                         has_long_run(digits, previous_digits_);
    previous_colons_ = separators;
    previous_zeros_ = c.zeros;
    previous_digits_ = digits;
    return refused;
  }

 private:
  std::uint64_t previous_colons_ = 0;
  std::uint64_t previous_zeros_ = 0;
  std::uint64_t previous_digits_ = 0;
};

// Writes at `out` the ends of the fields whose ':' are the set bits of `colons` (the block at
// `at`), eight per round whatever their number, so that the loop ends on a branch that is
// mostly predicted; what the last round writes past them is overwritten or unused.
inline void write_field_ends(std::uint64_t colons, std::size_t at, std::uint16_t* out) {
  for (; colons != 0; out += 8) {
    // Unrolled at every optimization level: a branch per field is what this loop avoids.
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      // A set top bit keeps the count of trailing zeros defined once the colons run out.
      out[k] = static_cast<std::uint16_t>(at + static_cast<std::size_t>(__builtin_ctzll(colons | (1ULL << 63))));
      colons &= colons - 1;
    }
  }
}

// The work of `scan` and `takes`; `ends` is null when the fields need not be located.
inline bool scan_line(std::string_view line, TraceRecord::Kind& kind, std::uint16_t* ends, std::size_t wanted,
                      std::size_t& size) {
  if (!record_kind(line, kind)) return false;
  const std::size_t n = line.size();
  BlockChecker checker;
  std::size_t count = 0;
  for (std::size_t at = 0; at < n; at += block) {
    const ByteClasses c = classify(line.data() + at);
    const std::uint64_t fields = bit_range(at, 2, n);
    if (checker.refuses(c, at, n, fields)) return false;
    const std::uint64_t colons = c.colons & fields;
    const std::size_t first = count;
    count += count_bits(colons);
    if (ends != nullptr && first < wanted) write_field_ends(colons, at, ends + first);
  }
  if (line[n - 1] == ':') return false;  // the last field is empty
  if (ends != nullptr) ends[count] = static_cast<std::uint16_t>(n);
  ++count;
  if (!right_count(kind, count)) return false;
  size = count;
  return true;
}

}  // namespace

bool RecordFields::scan(std::string_view line, std::size_t wanted) {
  if (!scan_line(line, kind_, ends_, wanted, size_)) return false;
  line_ = line;
  return true;
}

bool RecordFields::takes(std::string_view line) {
  TraceRecord::Kind kind;
  std::size_t size;
  return scan_line(line, kind, nullptr, 0, size);
}



static_assert(max_u64_text == max_number + store_slack);

char* write_u64(char* out, std::uint64_t value) { return write_digits(out, value); }

void append_u64(std::string& out, std::uint64_t value) {
  char buffer[max_number + store_slack];
  out.append(buffer, static_cast<std::size_t>(write_digits(buffer, value) - buffer));
}

void append_aligned(std::string& out, std::string_view text, std::size_t width, bool left_aligned) {
  std::size_t pad = text.size() < width ? width - text.size() : 0;
  if (!left_aligned) out.append(pad, ' ');
  out += text;
  if (left_aligned) out.append(pad, ' ');
}

void ObjectId::print(std::string& out) const {
  char buffer[4 * (max_number + 1) + store_slack];
  // write_object puts a ':' before every number; the first one is not part of the text.
  char* end = write_object(buffer, *this);
  out.append(buffer + 1, static_cast<std::size_t>(end - buffer - 1));
}

namespace {

// The printers of the records, for a std::string or a TextSink: anything with
// append(const char*, std::size_t).
template <class Out>
void print_state(const State& state, Out& out) {
  char buffer[max_state_line];
  char* p = buffer;
  *p++ = '1';
  p = write_object(p, state.object);
  p = write_field(p, state.begin);
  p = write_field(p, state.end);
  p = write_field(p, state.state);
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

// Writes `pairs` into `buffer` after the `p - buffer` bytes already there, handing the buffer to
// `out` whenever another pair might not fit, and the rest at the end.
template <class Out>
void append_pairs(char (&buffer)[event_chunk], char* p, std::span<const EventPair> pairs, Out& out) {
  for (const EventPair& pair : pairs) {
    if (static_cast<std::size_t>(p - buffer) > sizeof buffer - max_pair) {
      out.append(buffer, static_cast<std::size_t>(p - buffer));
      p = buffer;
    }
    p = write_field(p, pair.type);
    p = write_field(p, pair.value);
  }
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

template <class Out>
void print_event(const Event& event, Out& out) {
  char buffer[event_chunk];
  char* p = buffer;
  *p++ = '2';
  p = write_object(p, event.object);
  p = write_field(p, event.time);
  append_pairs(buffer, p, event.pairs, out);
  static_assert(event_chunk >= max_event_head + max_pair);
}

template <class Out>
void print_pairs_to(std::span<const EventPair> pairs, Out& out) {
  char buffer[event_chunk];
  append_pairs(buffer, buffer, pairs, out);
}

template <class Out>
void print_communication(const Communication& comm, Out& out) {
  char buffer[max_communication_line];
  char* p = buffer;
  *p++ = '3';
  p = write_object(p, comm.send);
  p = write_field(p, comm.lsend);
  p = write_field(p, comm.psend);
  p = write_object(p, comm.recv);
  p = write_field(p, comm.lrecv);
  p = write_field(p, comm.precv);
  p = write_field(p, comm.size);
  p = write_field(p, comm.tag);
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

}  // namespace

void State::print(std::string& out) const { print_state(*this, out); }

void Event::print(std::string& out) const { print_event(*this, out); }

void Event::print(TextSink& out) const { print_event(*this, out); }

void Communication::print(std::string& out) const { print_communication(*this, out); }

namespace {

std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

std::size_t Event::printed_size() const {
  std::size_t size = 1 + 1 + decimal_digits(object.cpu) + 1 + decimal_digits(object.appl) + 1 +
                     decimal_digits(object.task) + 1 + decimal_digits(object.thread) + 1 + decimal_digits(time);
  for (const EventPair& pair : pairs) size += 2 + decimal_digits(pair.type) + decimal_digits(pair.value);
  return size;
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

namespace {

// Events longer than this count their pairs before parsing them, or are parsed in pieces.
constexpr std::size_t long_event = 64 * 1024;

// An event's error from the count of its values, nothing for a field that is no number.
std::optional<RecordError> event_error(std::optional<std::size_t> count) {
  if (!count) return RecordError::non_int();
  // An event counts as needing seven values, so a short header is short by 7 - k.
  if (*count < 5) return RecordError::missing(7 - *count);
  if ((*count - 5) % 2 != 0) return RecordError::missing(1);
  return std::nullopt;
}

// Room for the pairs of `line`, counted from its ':'s; a list that has more room is left alone.
void reserve_pairs(std::string_view line, std::vector<EventPair>& pairs) {
  const auto colons = static_cast<std::size_t>(std::count(line.begin(), line.end(), ':'));
  // Five of them head the event; an odd one more makes a line that fails anyway.
  const std::size_t count = colons > 5 ? (colons - 5) / 2 : 0;
  if (pairs.capacity() < count) pairs.reserve(count);
}

}  // namespace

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
  // A long event gets its pairs' room at once: growing by doubling would hold the old list and
  // one twice its size together.
  if (line.size() > long_event) reserve_pairs(line, pairs);
  auto count = parse_values(p, end, [&](std::size_t i, std::uint64_t v) {
    if (i < 5) {
      head[i] = v;
    } else if ((i - 5) % 2 == 0) {
      pairs.push_back({v, 0});
    } else {
      pairs.back().value = v;
    }
  });
  if (auto error = event_error(count)) return error;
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

void TraceRecord::print(TextSink& out) const {
  switch (kind_) {
    case Kind::State: print_state(state_, out); return;
    case Kind::Event: print_event(event_, out); return;
    case Kind::Communication: print_communication(comm_, out); return;
    case Kind::Other: out.append(other_.line.data(), other_.line.size()); return;
  }
}

bool TraceRecord::is_other(std::string_view line) { return !names_record(line); }

bool TraceRecord::is_long_event(std::string_view line) {
  return line.size() > long_event && line[0] == '2' && names_record(line);
}

void print_pairs(std::span<const EventPair> pairs, std::string& out) { print_pairs_to(pairs, out); }

void print_pairs(std::span<const EventPair> pairs, TextSink& out) { print_pairs_to(pairs, out); }

std::optional<RecordError> parse_event_pieces(std::string_view line, Event& piece,
                                              const std::function<void(Event&)>& take) {
  const char* p = line.data() + 1;
  const char* end = line.data() + line.size();
  if (auto error = event_error(parse_values(p, end, [](std::size_t, std::uint64_t) {}))) return error;
  std::uint64_t head[5];
  piece.pairs.clear();
  bool handed = false;
  static_cast<void>(parse_values(p, end, [&](std::size_t i, std::uint64_t v) {
    if (i < 5) {
      head[i] = v;
      if (i == 4) {
        piece.object = object_from(head);
        piece.time = head[4];
      }
    } else if ((i - 5) % 2 == 0) {
      if (piece.pairs.size() == pairs_per_piece) {
        take(piece);
        handed = true;
        piece.pairs.clear();
      }
      piece.pairs.push_back({v, 0});
    } else {
      piece.pairs.back().value = v;
    }
  }));
  if (!handed || !piece.pairs.empty()) take(piece);
  return std::nullopt;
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
