// Whole-file reads for the small files the tools load at once (.pcf texts).
#pragma once

#include <filesystem>
#include <string>

#include "libs/support/result.h"

namespace support {

/// Reads the whole file as bytes; fails with the OS error (ENOENT, EISDIR, ...).
Result<std::string> read_file(const std::filesystem::path& path);

/// Reads the whole file as UTF-8 text; fails with the OS error, or with "stream did not contain
/// valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_to_string(const std::filesystem::path& path);

}  // namespace support
