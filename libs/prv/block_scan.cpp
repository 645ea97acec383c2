#include "libs/prv/block_scan.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define KMT_SCAN_X86 1
#include <immintrin.h>
#endif

#include "libs/prv/internal/lines.h"

namespace prv {
namespace internal {
namespace {

// What 64 bytes are, one bit per byte (bit i for p[i]).
struct Classes {
  std::uint64_t newlines;  // '\n'
  std::uint64_t colons;    // ':'
  std::uint64_t zeros;     // '0'
  std::uint64_t others;    // neither ':' nor an ASCII digit (line ends included)
};

// Set bits, without relying on a popcount instruction that the baseline target lacks.
inline std::size_t software_count_ones(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
}

namespace portable {

inline Classes classify(const char* p) {
  Classes c{0, 0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == '\n') c.newlines |= bit;
    if (p[i] == ':') c.colons |= bit;
    if (p[i] == '0') c.zeros |= bit;
    if (p[i] < '0' || p[i] > ':') c.others |= bit;
  }
  return c;
}

inline std::size_t count_ones(std::uint64_t x) { return software_count_ones(x); }

#include "libs/prv/internal/block_scan_core.inc"

}  // namespace portable

#if defined(KMT_SCAN_X86)

namespace sse2 {

inline std::uint64_t bits(__m128i m) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))}; }

inline Classes classify(const char* p) {
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i ten = _mm_set1_epi8(10);
  Classes c{0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // '0'..'9' and ':' are the bytes whose distance above '0' is at most 10, unsigned.
    const __m128i in_range = _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(bytes, zero), ten), ten);
    const int shift = 16 * i;
    c.newlines |= bits(_mm_cmpeq_epi8(bytes, newline)) << shift;
    c.colons |= bits(_mm_cmpeq_epi8(bytes, colon)) << shift;
    c.zeros |= bits(_mm_cmpeq_epi8(bytes, zero)) << shift;
    c.others |= (bits(in_range) ^ 0xFFFF) << shift;
  }
  return c;
}

inline std::size_t count_ones(std::uint64_t x) { return software_count_ones(x); }

#include "libs/prv/internal/block_scan_core.inc"

}  // namespace sse2

// Everything up to the end of this namespace is compiled for AVX2 machines; it runs only where
// best_scan_path found one. Each compiler has its own way to say so for a whole region (lambdas
// included), and either keeps the rest of the file, and the headers, at the baseline target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt,bmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt,bmi")
#endif

namespace avx2 {

inline std::uint64_t bits(__m256i m) { return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(m))}; }

inline Classes classify(const char* p) {
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i colon = _mm256_set1_epi8(':');
  const __m256i zero = _mm256_set1_epi8('0');
  const __m256i ten = _mm256_set1_epi8(10);
  Classes c{0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i in_range = _mm256_cmpeq_epi8(_mm256_max_epu8(_mm256_sub_epi8(bytes, zero), ten), ten);
    const int shift = 32 * i;
    c.newlines |= bits(_mm256_cmpeq_epi8(bytes, newline)) << shift;
    c.colons |= bits(_mm256_cmpeq_epi8(bytes, colon)) << shift;
    c.zeros |= bits(_mm256_cmpeq_epi8(bytes, zero)) << shift;
    c.others |= (bits(in_range) ^ 0xFFFFFFFF) << shift;
  }
  return c;
}

inline std::size_t count_ones(std::uint64_t x) { return static_cast<std::size_t>(__builtin_popcountll(x)); }

#include "libs/prv/internal/block_scan_core.inc"

}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

BlockScanner::Batch batch_of(ScanPath path) {
  switch (path) {
#if defined(KMT_SCAN_X86)
    case ScanPath::avx2: return avx2::scan_batch;
    case ScanPath::sse2: return sse2::scan_batch;
#endif
    default: return portable::scan_batch;
  }
}

}  // namespace

BlockScanner::BlockScanner(const char* data, std::size_t size, std::size_t wanted, ScanPath path)
    : data_(data),
      size_(size),
      wanted_(wanted),
      batch_(batch_of(scan_path_available(path) ? path : best_scan_path())) {}

}  // namespace internal

bool scan_path_available(ScanPath path) {
  switch (path) {
    case ScanPath::portable: return true;
#if defined(KMT_SCAN_X86)
    case ScanPath::sse2: return true;
    case ScanPath::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
#endif
    default: return false;
  }
}

ScanPath best_scan_path() {
  static const ScanPath best = scan_path_available(ScanPath::avx2)   ? ScanPath::avx2
                               : scan_path_available(ScanPath::sse2) ? ScanPath::sse2
                                                                     : ScanPath::portable;
  return best;
}

}  // namespace prv
