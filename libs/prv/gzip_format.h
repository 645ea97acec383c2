// The gzip format as the streams of libs/prv read and write it (RFC 1952), and the settings of
// their zlib encoders. Private to libs/prv.
#pragma once

#include <cstddef>

namespace prv::internal {

// Large blocks keep system calls far below one per record.
inline constexpr std::size_t gzip_input_size = 256 * 1024;
inline constexpr std::size_t gzip_output_size = 128 * 1024;
// The distance a deflate match reaches back; a parallel block's dictionary is that much.
inline constexpr std::size_t deflate_window = 32 * 1024;
// zlib counts in 32-bit unsigned; larger blocks are fed in pieces.
inline constexpr std::size_t zlib_piece = std::size_t{1} << 30;
// 15-bit window, +16 for the gzip wrapper instead of zlib's; negative for raw deflate.
inline constexpr int gzip_window_bits = 15 + 16;
inline constexpr int raw_window_bits = -15;
inline constexpr int gzip_level = 6;
inline constexpr int gzip_mem_level = 8;
inline constexpr int gzip_os_unknown = 255;
// No name, time 0, extra flags 0 (what zlib writes for level 6), OS unknown.
inline constexpr unsigned char gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// Gzip header flags.
inline constexpr unsigned gzip_flag_hcrc = 0x02;
inline constexpr unsigned gzip_flag_extra = 0x04;
inline constexpr unsigned gzip_flag_name = 0x08;
inline constexpr unsigned gzip_flag_comment = 0x10;
inline constexpr unsigned gzip_flags_reserved = 0xe0;

}  // namespace prv::internal
