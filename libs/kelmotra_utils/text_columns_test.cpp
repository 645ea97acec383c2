#include "libs/kelmotra_utils/text_columns.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace kelmotra_utils {
namespace {

TEST(VisibleColumns, CountsTerminalColumns) {
  struct Case {
    std::string_view text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"⠋ é", 3},
      {"\x1b[1;34mab\x1b[0m c", 4},
      // East Asian wide and fullwidth: two each, from the first to the last plane.
      {"数.prv", 6},
      {"ＡＢ", 4},           // U+FF21 fullwidth
      {"가각", 4},           // Hangul syllables
      {"\u3000", 2},        // ideographic space
      {"😀", 2},             // U+1F600, emoji presentation
      {"\U0002A700", 2},    // CJK extension C
      {"\U0002FFFD", 2},    // unassigned, but in a wide plane
      {"\u303F\uFF61", 2},  // half-fill space and halfwidth stop are narrow
      // Combining marks and zero-width characters: none.
      {"e\u0301", 1},
      {"a\u20DD", 1},       // enclosing circle
      {"a\u200B\u200Db\uFEFF", 2},
      {"\u1100\u1161\u11A8", 2},  // a syllable from conjoining jamo
      {"\uFE0F", 0},
      {"\u00AD", 1},        // the soft hyphen shows
      // Every byte that is no valid UTF-8 takes one column.
      {"\xff", 1},
      {"a\x80" "b", 3},
      {"\xe6\x95", 2},      // a wide character cut short
      {"\xe6\x95.", 3},
      {"\xc0\xaf", 2},      // overlong '/'
      {"\xed\xa0\x80", 3},  // a surrogate
      {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(visible_columns(c.text), c.columns) << c.text;
}

TEST(TerminalRows, WrapsByColumnsAndMovesWideCharactersWhole) {
  struct Case {
    std::string text;
    std::size_t width, rows;
  };
  const std::string wide10 = "数数数数数数数数数数";  // 20 columns
  const Case cases[] = {
      {"", 80, 1},
      {std::string(80, 'x'), 80, 1},
      {std::string(81, 'x'), 80, 2},
      {wide10, 20, 1},
      {wide10, 19, 2},
      {wide10 + wide10 + "x", 20, 3},
      // A wide character that finds one free column starts the next row.
      {"123456789数", 10, 2},
      {"12345678数", 10, 1},
      {"\x1b[1;32m" + std::string(10, 'x') + "\x1b[0m", 10, 1},
      // A character wider than the terminal takes a row of its own.
      {"数数", 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_rows(c.text, c.width), c.rows) << c.text << " in " << c.width;
  }
}

}  // namespace
}  // namespace kelmotra_utils
