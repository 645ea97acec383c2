// Decimal digits eight at a time, for the record parser and RecordFields: private to libs/prv.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace prv::internal {

/// The eight bytes at `p` as a number whose lowest byte is p[0], whatever the machine's order.
inline std::uint64_t load_u64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

/// The number made by eight digit values 0-9, one per byte, the first in the lowest byte:
/// pairs, then quads, then the whole, by multiplications instead of eight steps.
inline std::uint64_t eight_digits_value(std::uint64_t digits) {
  constexpr std::uint64_t mask = 0x000000FF000000FF;
  constexpr std::uint64_t mul1 = 100 + (1000000ULL << 32);
  constexpr std::uint64_t mul2 = 1 + (10000ULL << 32);
  digits = digits * 10 + (digits >> 8);
  return ((digits & mask) * mul1 + ((digits >> 16) & mask) * mul2) >> 32;
}

/// The value of the `len` ASCII digits (1 to 16) that end at `end`; the 16 bytes before `end`
/// must be readable, whatever they hold. XOR rather than subtraction turns '0'..'9' into 0..9
/// without borrowing from the bytes masked away.
inline std::uint64_t digits_value(const char* end, std::size_t len) {
  constexpr std::uint64_t zeros = 0x3030303030303030;
  constexpr std::uint64_t all = ~std::uint64_t{0};
  // Bytes below the mask are those before the field (leading zeros to the conversion).
  const std::size_t low_len = len < 8 ? len : 8;
  const std::uint64_t low = eight_digits_value((load_u64(end - 8) ^ zeros) & (all << (8 * (8 - low_len))));
  if (len <= 8) return low;
  const std::uint64_t high = (load_u64(end - 16) ^ zeros) & (all << (8 * (16 - len)));
  return eight_digits_value(high) * 100000000 + low;
}

}  // namespace prv::internal
