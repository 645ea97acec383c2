// Whole-file reads for the small files the tools load at once (.pcf texts), and the check that
// names what a trace's side file is when it is no regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/support/result.h"

namespace support {

/// The largest file read whole by default: far beyond any real .pcf, and small enough that an
/// endless source (a device, a pipe) cannot fill the memory.
inline constexpr std::size_t max_whole_file = 256 * 1024 * 1024;

/// What a file of type `mode` (a stat's st_mode) is when it is no regular file: "is a
/// directory", "is a FIFO", "is a socket" or "is a device"; nothing for a regular file.
std::optional<std::string_view> special_file_kind(mode_t mode);

/// Fails with "<path> is a FIFO" (a socket, a device, a directory) when `path`, links followed,
/// names no regular file. Passes a regular file, and a path that names nothing or cannot be
/// looked at, for the open that follows to report. Never opens the file.
Result<void> refuse_special_file(const std::filesystem::path& path);

/// Reads the whole regular file as bytes; fails with the OS error (ENOENT, EACCES, ...), as
/// `refuse_special_file` for anything else (a FIFO is not waited on, a device not read), or with
/// "file larger than 256 MiB" (the limit) when more than `limit` bytes come.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = max_whole_file);

/// Reads the whole file as UTF-8 text; fails as `read_file`, or with "stream did not contain
/// valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_to_string(const std::filesystem::path& path, std::size_t limit = max_whole_file);

}  // namespace support
