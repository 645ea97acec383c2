/*
 * Tests the tool's pure pieces one function at a time: ordering and value parsing, value-name
 * lookup, output naming, reading a data row from an in-memory reader, and finding value names in a
 * .pcf. Most tests run a table of cases through one function and print the failing field or text
 * with each assertion. The reader tests go through at_first_row, which leaves the row under test
 * as the reader's last record, the state read_data_record expects. The .pcf tests write t.pcf into
 * a temporary directory and hand over a trace path beside it that is never created.
 */
#include "tools/csv_translate/csv_translate.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/support/testing/temp_dir.h"

namespace csv_translate {
namespace {

namespace fs = std::filesystem;
using support::IntErrorKind;

// The expected value for the widest orderings and the key that saturated values must find in the
// translation test.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// Only the prefix must be lower-case: "0x1F" takes upper-case digits, and "0x+1f" shows the one
// '+' may come after the prefix.
TEST(ParseOrdering, ReadsDecimalOrLowerCaseHex) {
  struct Case {
    std::string_view field;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"0007", 7},
      {"0x10", 16},
      {"0x1F", 31},
      {"0x+1f", 31},
      {"0x0", 0},
      {"18446744073709551615", max_u64},
      {"0xffffffffffffffff", max_u64},
  };
  // ASSERT stops at the first case that fails to parse, so a bad field is not compared against its
  // expected value.
  for (const Case& c : cases) {
    auto parsed = parse_ordering(c.field);
    ASSERT_TRUE(parsed) << c.field;
    EXPECT_EQ(*parsed, c.value) << c.field;
  }
}

// "0x" is Empty because nothing follows the prefix; "0X10" is not seen as hexadecimal, so the 'X'
// is a bad digit.
TEST(ParseOrdering, SaysWhyAFieldIsNoOrdering) {
  struct Case {
    std::string_view field;
    IntErrorKind kind;
  };
  const Case cases[] = {
      {"", IntErrorKind::Empty},
      {"0x", IntErrorKind::Empty},
      // A sign alone, a minus, another prefix or blanks are bad digits.
      {"+", IntErrorKind::InvalidDigit},
      {"0x+", IntErrorKind::InvalidDigit},
      {"-1", IntErrorKind::InvalidDigit},
      {"0x-1", IntErrorKind::InvalidDigit},
      {"++1", IntErrorKind::InvalidDigit},
      {"0X10", IntErrorKind::InvalidDigit},
      {" 16", IntErrorKind::InvalidDigit},
      {"16 ", IntErrorKind::InvalidDigit},
      {"1.0", IntErrorKind::InvalidDigit},
      {"1e3", IntErrorKind::InvalidDigit},
      {"0xg", IntErrorKind::InvalidDigit},
      {"0x1.0", IntErrorKind::InvalidDigit},
      // One past the largest value; digits are read left to right, so the overflow comes first.
      {"18446744073709551616", IntErrorKind::PosOverflow},
      {"0x10000000000000000", IntErrorKind::PosOverflow},
      {"99999999999999999999x", IntErrorKind::PosOverflow},
  };
  // Only the kind is checked here; the message texts are checked through read_data_record below.
  for (const Case& c : cases) {
    auto parsed = parse_ordering(c.field);
    ASSERT_FALSE(parsed) << c.field;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.field;
  }
}

// "-0.0" passes because EXPECT_EQ compares with ==, and -0.0 == 0.
TEST(ParseValue, ReadsDecimalFloatsAndTheWords) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view field;
    double value;
  };
  const Case cases[] = {
      {"5", 5},       {"5.0", 5},     {"5.9", 5.9},   {"+5e0", 5},     {"-3", -3},
      {".5", 0.5},    {"5.", 5},      {"1E3", 1000},  {"1e+3", 1000},  {"25e-1", 2.5},
      {"0", 0},       {"-0.0", 0},    {"inf", inf},   {"-Infinity", -inf}, {"+INF", inf},
      // Beyond the range of a double: infinity, or zero.
      {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0},
      {"18446744073709551616", 18446744073709551616.0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_value(c.field);
    ASSERT_TRUE(parsed) << c.field;
    EXPECT_EQ(*parsed, c.value) << c.field;
  }
  // NaN never compares equal to itself, so these are checked with std::isnan instead of the table
  // above.
  for (std::string_view nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto parsed = parse_value(nan);
    ASSERT_TRUE(parsed) << nan;
    EXPECT_TRUE(std::isnan(*parsed)) << nan;
  }
}

// The empty field is the one input with its own message; every other rejected form, whether
// hexadecimal, a comma, an underscore or a non-ASCII byte, shares one message.
TEST(ParseValue, SaysWhyAFieldIsNoValue) {
  auto empty = parse_value("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "cannot parse float from empty string");
  for (std::string_view field : {"+", "-", ".", "e5", "1e", "1e+", "1.e", " 5", "5 ", "0x10", "1,5", "--1",
                                 "infinit", "infinityy", "nan(1)", "1_000", "\xC3\xA9"}) {
    auto parsed = parse_value(field);
    ASSERT_FALSE(parsed) << field;
    EXPECT_EQ(parsed.error().display(), "invalid float literal") << field;
  }
}

// The names map 0 to "Zero" to show that the "-" for 0 comes before any lookup.
TEST(TranslateValue, TruncatesToAnEventValueAndLooksItUp) {
  const ValueNames names = {{0, "Zero"}, {5, "Five"}, {7, "Seven"}, {max_u64, "Largest"}};
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view name;
  };
  // 5.9 and 7.99 truncate down to 5 and 7; they are not rounded.
  const Case cases[] = {
      {5, "Five"}, {5.9, "Five"}, {7.99, "Seven"},
      // 0 is "-" whatever the names say, and so is everything that truncates to it.
      {0, "-"}, {0.5, "-"}, {-3, "-"}, {-inf, "-"}, {std::numeric_limits<double>::quiet_NaN(), "-"},
      // 2^64 and beyond saturate.
      {18446744073709551616.0, "Largest"}, {1e30, "Largest"}, {inf, "Largest"},
  };
  for (const Case& c : cases) {
    auto name = translate_value(c.value, names);
    ASSERT_TRUE(name) << c.value;
    EXPECT_EQ(*name, c.name) << c.value;
  }
  // 9.2e18 is below 2^64 (about 1.8e19), so it truncates to an integer without a name instead of
  // saturating to the largest value.
  for (double unnamed : {6.0, 1.0, 9.2e18}) {
    auto name = translate_value(unnamed, names);
    ASSERT_FALSE(name) << unnamed;
    // The failure carries only its context, with no cause beneath it.
    EXPECT_EQ(name.error().debug(), "translating value");
  }
}

// "a." loses its empty extension after the dot, while ".hidden" keeps its leading dot, because a
// dot in first place does not start an extension.
TEST(OutputPath, ReplacesTheExtensionWithEntenderCsv) {
  struct Case {
    std::string_view input, output;
  };
  const Case cases[] = {
      {"data.tsv", "data.entender.csv"},
      {"data", "data.entender.csv"},
      {"a.b.c", "a.b.entender.csv"},
      {".hidden", ".hidden.entender.csv"},
      {".hidden.tsv", ".hidden.entender.csv"},
      {"a.", "a.entender.csv"},
      {"x.entender.csv", "x.entender.entender.csv"},
      // The directory part stays, dots and all; a trailing '/' does not count.
      {"dir.d/data", "dir.d/data.entender.csv"},
      {"/abs/dir/data.tsv", "/abs/dir/data.entender.csv"},
      {"dir/data.tsv/", "dir/data.entender.csv"},
      // No file name: unchanged, so creating it fails rather than writing elsewhere.
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"dir/..", "dir/.."},
  };
  // native() is compared as an exact string, so separators and trailing slashes must match
  // character for character.
  for (const Case& c : cases) EXPECT_EQ(output_path(c.input).native(), c.output) << c.input;
}

// A reader over `text` that has already read the header and the first data row.
std::unique_ptr<CsvReader> at_first_row(const std::string& text) {
  // A ByteSource that hands out the string in pieces of at most `size` bytes, in order.
  class Source final : public ByteSource {
   public:
    explicit Source(std::string text) : text_(std::move(text)) {}
    support::Result<std::size_t> read(char* data, std::size_t size) override {
      // std::string::copy returns fewer bytes near the end and 0 once offset_ reaches the end.
      // offset_ never passes the end, so copy never throws.
      const std::size_t n = text_.copy(data, size, offset_);
      offset_ += n;
      return n;
    }

   private:
    std::string text_;
    std::size_t offset_ = 0;
  };
  // Two reads are done: the header is record 0 and the first data row is record 1. Both must
  // report a record.
  auto reader = std::make_unique<CsvReader>(std::make_unique<Source>(text));
  EXPECT_TRUE(*reader->read_record());
  EXPECT_TRUE(*reader->read_record());
  return reader;
}

// Ordering "0x10" reads as 16. The leftover five values must shrink to the row's three, which
// shows the buffer is replaced, not appended to.
TEST(ReadDataRecord, TakesTheOrderingThenEveryValue) {
  auto reader = at_first_row("t\ta\tb\tc\n0x10\t7.9\tnan\t-2\n");
  Record record;
  record.values = {1, 2, 3, 4, 5};  // left over from an earlier row
  ASSERT_TRUE(read_data_record(*reader, record));
  EXPECT_EQ(record.ordering, 16u);
  ASSERT_EQ(record.values.size(), 3u);
  EXPECT_EQ(record.values[0], 7.9);
  EXPECT_TRUE(std::isnan(record.values[1]));
  EXPECT_EQ(record.values[2], -2);
}

// The byte in each message is where record 1 starts, which is the header's length: 4 for "t\ta\n",
// 6 for "t\ta\tb\n", 2 for "t\n". It is not the offset of the bad field.
TEST(ReadDataRecord, SaysWhichFieldOfWhichRecordIsBad) {
  struct Case {
    std::string text, failure;
  };
  const Case cases[] = {
      {"t\ta\n\t5\n", "CSV deserialize error: record 1 (line: 2, byte: 4): field 0: cannot parse integer from empty string"},
      {"t\ta\n0X10\t5\n", "CSV deserialize error: record 1 (line: 2, byte: 4): field 0: invalid digit found in string"},
      {"t\ta\n18446744073709551616\t5\n",
       "CSV deserialize error: record 1 (line: 2, byte: 4): field 0: number too large to fit in target type"},
      {"t\ta\tb\n1\t2\tx\n", "CSV deserialize error: record 1 (line: 2, byte: 6): field 2: invalid float literal"},
      {"t\ta\tb\n1\t\t2\n",
       "CSV deserialize error: record 1 (line: 2, byte: 6): field 1: cannot parse float from empty string"},
      // A row of one field has no values at all; a bad ordering is found first.
      {"t\n5\n", "CSV deserialize error: record 1 (line: 2, byte: 2): invalid length 1, expected struct Record with 2 elements"},
      {"t\nx\n", "CSV deserialize error: record 1 (line: 2, byte: 2): field 0: invalid digit found in string"},
      // Text that is no UTF-8 is found before any number.
      {"t\ta\nx\t\xFF\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near byte index 0"},
  };
  // Each case gets a fresh reader and an empty Record, so no failure depends on an earlier case.
  for (const Case& c : cases) {
    auto reader = at_first_row(c.text);
    Record record;
    auto read = read_data_record(*reader, record);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().debug(), c.failure) << c.text;
  }
}

// The test's own temporary directory, dir_, holds the .pcf for each test.
class ValueNamesTest : public support::test::TempDirTest {
 protected:
  // Writes t.pcf in binary mode so its newlines stay as given. Returns the path of t.prv, which no
  // test creates.
  fs::path write_pcf(std::string_view text) {
    std::ofstream(dir_ / "t.pcf", std::ios::binary) << text;
    return dir_ / "t.prv";
  }
};

// Type 5 is listed in both the second and third blocks. The names must come from the second block
// ("One", "Two"), not from "Later".
TEST_F(ValueNamesTest, TheFirstBlockListingTheTypeGivesTheNames) {
  const fs::path trace = write_pcf(
      "EVENT_TYPE\n0 4 Other\nVALUES\n1 Four\n\n\n"
      "EVENT_TYPE\n0 5 Five\n0 6 Six\nVALUES\n1 One\n2 Two\n\n\n"
      "EVENT_TYPE\n0 5 Again\nVALUES\n1 Later\n\n\n"
      "EVENT_TYPE\n0 9 Bare\n\n\n");
  auto five = load_value_names(trace, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, (ValueNames{{1, "One"}, {2, "Two"}}));
  // A block without values gives no names; the type is still found.
  auto bare = load_value_names(trace, 9);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  // Only the .pcf is read: the record file does not exist.
  auto gz = load_value_names(dir_ / "t.prv.gz", 6);
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->at(2), "Two");
}

// The failure's debug text shows the chain: the outer context, then "Caused by:" and the inner
// one.
TEST_F(ValueNamesTest, AnAbsentTypeIsAFailure) {
  const fs::path trace = write_pcf("EVENT_TYPE\n0 4 Other\nVALUES\n1 Four\n\n\n");
  auto names = load_value_names(trace, 5);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().debug(),
            "getting event translation map for event\n\nCaused by:\n    finding event type in pcf");
}

}  // namespace
}  // namespace csv_translate
