// What the line splitters of libs/prv share: line ends found 64 bytes at a time and the failure
// of a line over the limit. Private to libs/prv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libs/prv/record.h"
#include "libs/support/error.h"

namespace prv::internal {

/// Bit i set when p[i] is '\n', for the 64 bytes at `p` (all readable).
inline std::uint64_t newline_bits(const char* p) {
  std::uint64_t bits = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto found = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
    bits |= std::uint64_t{found} << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) bits |= std::uint64_t{p[i] == '\n'} << i;
#endif
  return bits;
}

/// Bits below bit `n` (all of them from 64 on): the part of a chunk's bits that lies before an end.
inline std::uint64_t bits_below(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// Room before and after the bytes of a line buffer, so that every line in it can be scanned in
// place (RecordFields reads a little around a line) and line ends searched 64 bytes at a time up
// to its end.
inline constexpr std::size_t front_room = 64;
inline constexpr std::size_t back_room = 64;
static_assert(front_room >= RecordFields::padding_before && back_room >= RecordFields::padding_after);
static_assert(back_room >= 64);

struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};
using PaddedBuffer = std::unique_ptr<char[], FreeBytes>;

/// `size` bytes with the two rooms around them, from the rooms' start; null when out of memory.
/// Zeroed, so that the rooms never hold unwritten bytes, yet a page costs memory only once it is
/// written.
inline PaddedBuffer allocate_padded(std::size_t size) {
  return PaddedBuffer(static_cast<char*>(std::calloc(front_room + size + back_room, 1)));
}

/// Makes `buffer`, of `size` bytes between its rooms, hold `new_size`, its bytes kept; false when
/// out of memory, `buffer` then as it was. A large buffer grows where it is mapped (realloc moves
/// its pages, copying nothing), so a long line never needs its old and its new buffer at once.
/// The new room after the bytes is zeroed; the bytes between are not.
inline bool grow_padded(PaddedBuffer& buffer, std::size_t size, std::size_t new_size) {
  char* grown = static_cast<char*>(std::realloc(buffer.get(), front_room + new_size + back_room));
  if (grown == nullptr) return false;
  static_cast<void>(buffer.release());
  buffer.reset(grown);
  if (new_size > size) std::memset(grown + front_room + new_size, 0, back_room);
  return true;
}

/// "line N is longer than 64 MiB", or the count of bytes when the limit is no whole number of MiB.
inline support::Error line_too_long(std::uint64_t line_number, std::size_t max_line) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string size = max_line % mib == 0 ? std::to_string(max_line / mib) + " MiB" : std::to_string(max_line) + " bytes";
  return support::Error::msg("line " + std::to_string(line_number) + " is longer than " + size);
}

}  // namespace prv::internal
