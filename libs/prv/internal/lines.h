// What the line splitters of libs/prv share: line ends found 64 bytes at a time and the failure
// of a line over the limit. Private to libs/prv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// "line N is longer than 64 MiB", or the count of bytes when the limit is no whole number of MiB.
inline support::Error line_too_long(std::uint64_t line_number, std::size_t max_line) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string size = max_line % mib == 0 ? std::to_string(max_line / mib) + " MiB" : std::to_string(max_line) + " bytes";
  return support::Error::msg("line " + std::to_string(line_number) + " is longer than " + size);
}

}  // namespace prv::internal
