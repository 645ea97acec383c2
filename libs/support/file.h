// Whole-file reads for the small files the tools load at once (.pcf texts).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "libs/support/result.h"

namespace support {

/// The largest file read whole by default: far beyond any real .pcf, and small enough that an
/// endless source (a device, a pipe) cannot fill the memory.
inline constexpr std::size_t max_whole_file = 256 * 1024 * 1024;

/// Reads the whole file as bytes; fails with the OS error (ENOENT, EISDIR, ...), or with "file
/// larger than 256 MiB" (the limit) when more than `limit` bytes come.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = max_whole_file);

/// Reads the whole file as UTF-8 text; fails as `read_file`, or with "stream did not contain
/// valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_to_string(const std::filesystem::path& path, std::size_t limit = max_whole_file);

}  // namespace support
