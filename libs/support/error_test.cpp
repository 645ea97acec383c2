/*
 * Checks how an Error chain is rendered and walked, and the helpers beside it. In debug form the
 * outermost link comes first, then a blank line, "Caused by:" and the inner links indented. A
 * single cause is left unnumbered, and several causes are numbered from 0. display, source and
 * root_os_code walk the same links. NamedChainError, OsError, parse_u64, the UTF-8 checks, debug
 * quoting and Result are covered too. Every expectation is an exact string, so any change to a
 * format shows up here.
 */
#include "libs/support/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "libs/support/result.h"

namespace support {
namespace {

// Yields causes + 2 links: "outer", then "cause 0" through "cause <causes>", so each numbered
// cause i reads "cause i". For example, chain_of(10) has eleven causes numbered 0 to 10.
Error chain_of(int causes) {
  Error e = Error::msg("cause " + std::to_string(causes));
  for (int i = causes - 1; i >= 0; --i) e = std::move(e).context("cause " + std::to_string(i));
  return std::move(e).context("outer");
}

// A chain of one link prints just its message, with no "Caused by:" section.
TEST(ErrorChainDebug, OneLinkHasNoCausedBy) {
  EXPECT_EQ(Error::msg("Not suported with multiple traces").debug(),
            "Not suported with multiple traces");
}

TEST(ErrorChainDebug, OneCauseIsIndentedWithoutNumber) {
  Error e = Error::with_context(std::make_unique<ParseIntError>(IntErrorKind::InvalidDigit),
                                "expects a list of integers (e.g. 1-100,80)");
  EXPECT_EQ(e.debug(),
            "expects a list of integers (e.g. 1-100,80)\n\nCaused by:\n    invalid digit found in string");
}

// Cause numbers are right-aligned so that the colon stays in one column. With eleven causes, "9:"
// gets four leading spaces and "10:" gets three.
TEST(ErrorChainDebug, SeveralCausesAreNumberedInFiveColumns) {
  Error e = Error::os(ENOENT).context("creating output prv file").context("creating prv writer");
  EXPECT_EQ(e.debug(),
            "creating prv writer\n\nCaused by:\n    0: creating output prv file\n"
            "    1: No such file or directory (os error 2)");
  std::string eleven = chain_of(10).debug();
  EXPECT_NE(eleven.find("\n    9: cause 9\n   10: cause 10"), std::string::npos) << eleven;
}

// A line break inside a cause keeps that cause's indentation: four spaces when unnumbered, and
// seven under a number so the text lines up after "0: ".
TEST(ErrorChainDebug, LineEndsInsideCausesAreIndented) {
  Error single = Error::msg("a\nb").context("top\nline");
  EXPECT_EQ(single.debug(), "top\nline\n\nCaused by:\n    a\n    b");
  Error numbered = Error::msg("x").context("a\nb").context("top");
  EXPECT_EQ(numbered.debug(), "top\n\nCaused by:\n    0: a\n       b\n    1: x");
}

// display shows only the outermost message. source steps one link inward and is null past the
// last. root_os_code reads the OS code kept at the innermost link.
TEST(ErrorChain, DisplayAndSourceFollowTheLinks) {
  Error e = Error::os(EACCES).context("copying pcf file");
  EXPECT_EQ(e.display(), "copying pcf file");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->display(), "Permission denied (os error 13)");
  EXPECT_EQ(e.source()->source(), nullptr);
  EXPECT_EQ(e.root_os_code(), EACCES);
  EXPECT_EQ(Error::msg("x").source(), nullptr);
}

// The chain's whole debug text is wrapped in the given name and parentheses, while display and
// source pass through to the chain.
TEST(NamedChainError, WrapsTheChainDebugInItsName) {
  NamedChainError tool("KmtTallarError", Error::os(ENOENT).context("copying row file"));
  EXPECT_EQ(tool.debug(),
            "KmtTallarError(copying row file\n\nCaused by:\n    No such file or directory (os error 2))");
  EXPECT_EQ(tool.display(), "copying row file");
  NamedChainError alone("KmtUnirError", Error::msg("m"));
  EXPECT_EQ(alone.source(), nullptr);
}

// ENOSPC has a kind name of its own, while EIO falls into "Uncategorized".
TEST(OsError, DebugNamesCodeKindAndMessage) {
  EXPECT_EQ(OsError(ENOENT).debug(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(OsError(ENOSPC).kind(), "StorageFull");
  EXPECT_EQ(OsError(EIO).kind(), "Uncategorized");
}

TEST(ParseU64, AcceptsPlusAndLeadingZerosUpToTheLargestValue) {
  // value is compared only when ok is true, and error only when it is false, so the unused field
  // of each case is left default.
  struct Case { std::string_view text; bool ok; std::uint64_t value; IntErrorKind error; };
  const Case cases[] = {
      {"0", true, 0, {}},
      {"+5", true, 5, {}},
      {"007", true, 7, {}},
      {"18446744073709551615", true, UINT64_MAX, {}},
      // One past the largest value, and the failures with their fixed kinds.
      {"18446744073709551616", false, 0, IntErrorKind::PosOverflow},
      {"", false, 0, IntErrorKind::Empty},
      {"+", false, 0, IntErrorKind::InvalidDigit},
      {"-5", false, 0, IntErrorKind::InvalidDigit},
      {" 5", false, 0, IntErrorKind::InvalidDigit},
      {"++5", false, 0, IntErrorKind::InvalidDigit},
  };
  for (const Case& c : cases) {
    U64Parse p = parse_u64(c.text);
    EXPECT_EQ(p.ok, c.ok) << c.text;
    if (c.ok) EXPECT_EQ(p.value, c.value) << c.text;
    else EXPECT_EQ(p.error, c.error) << c.text;
  }
}

// Each maximal invalid run becomes one replacement sequence, so the truncated two-byte sequence
// before "z" gives one replacement, not two.
TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  EXPECT_TRUE(is_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_utf8("a\xff"));
  EXPECT_FALSE(is_utf8("\xe2\x82"));  // truncated sequence
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(lossy_utf8("\xe2\x82z"), "\xef\xbf\xbdz");
}

TEST(DebugQuoting, EscapesQuotesBackslashesAndControls) {
  std::string out;
  append_debug_quoted("a\"b\\c\nd\te\x1b", out);
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\te\\u{1b}\"");
}

// Both an Error and a plain int convert to Result<int>, so each branch returns its own kind
// directly.
Result<int> half(int n) {
  if (n % 2 != 0) return Error::msg("odd");
  return n / 2;
}

TEST(Result, CarriesAValueOrAnError) {
  auto good = half(4);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  // error() on an rvalue Result hands over the Error, which context then wraps as its single,
  // unnumbered cause.
  EXPECT_EQ(std::move(bad).error().context("halving").debug(), "halving\n\nCaused by:\n    odd");
  Result<void> fine = ok();
  EXPECT_TRUE(fine);
}

}  // namespace
}  // namespace support
