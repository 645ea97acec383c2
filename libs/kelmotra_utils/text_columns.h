// How many columns and rows a text takes on a terminal, as terminals count them: the progress
// bar pads its message and clears its earlier rows by these counts, so a name with wide or
// combining characters neither widens the field nor leaves a stale row behind.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelmotra_utils {

/// Columns that `text` takes on a terminal, escape sequences excluded: two for East Asian wide
/// and fullwidth characters, none for combining marks and zero-width characters, one for any
/// other character and for each byte that is not valid UTF-8.
std::size_t visible_columns(std::string_view text);

/// Rows that `text` (one line, no line end) takes on a terminal `width` columns wide: at least
/// one, and a character too wide for the rest of a row starts the next row.
std::size_t terminal_rows(std::string_view text, std::size_t width);

}  // namespace kelmotra_utils
