/*
 * Checks the pcf grammar through PcfParser::parse: how PcfRule is numbered and named, the pair
 * tree built for blank files and full files, what phrases keep, how start rules other than pcf
 * behave, and the PcfSyntaxError a malformed file yields. Small helpers flatten a node's children
 * into rule names and an error's expected list into text, so each expectation compares one string.
 * The error tests pin line, column, shown line, expected rules, byte position, the six-line
 * display and how an error nests under a context, because users read all of these.
 */
#include "libs/pcf/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pcf {
namespace {

// The rules of a node's children, joined by blanks: "integer phrase".
std::string child_rules(const PcfPairs& pairs) {
  std::string rules;
  for (const PcfPair& pair : pairs) {
    // The separator goes only between names, so an empty list yields an empty string.
    if (!rules.empty()) rules += ' ';
    rules += name(pair.rule());
  }
  return rules;
}

// Joins rule names with ", " and no final "or", unlike message(), so a case spells out
// error.expected exactly and in its stored order.
std::string joined(const std::vector<PcfRule>& rules) {
  std::string out;
  for (PcfRule rule : rules) {
    if (!out.empty()) out += ", ";
    out += name(rule);
  }
  return out;
}

// Records a test failure when the text parses. It then returns a default-constructed error, so the
// caller's checks fail on its fields instead of reading the error of a successful result.
PcfSyntaxError parse_error(std::string_view text) {
  auto parsed = PcfParser::parse(PcfRule::pcf, text);
  EXPECT_FALSE(parsed) << text;
  if (parsed) return {};
  return std::move(parsed).error();
}

// The seven block rules in rule-number order (9, 17, 22, 23, 24, 25, 26). Expected lists follow
// that order, so cases put this after the lower-numbered EOI (0) and integer (7), and before
// event_values (28).
const std::string kBlocks =
    "default_options, default_semantic, state_colors, states, gradient_colors, gradient_names, "
    "event";

// Numbers order the expected lists and names are what users read: both are fixed.
TEST(PcfRuleName, NamesEveryRuleByItsNumber) {
  // One entry per rule, in number order: an entry's index is its enum value.
  const std::string_view names[] = {
      "EOI",         "eol",         "WHITESPACE",       "alpha",        "word",
      "phrase",      "digit",       "integer",          "pcf",          "default_options",
      "level",       "units",       "look_back",        "speed",        "flag_icons",
      "num_of_state_colors",        "ymax_scale",       "default_semantic",
      "thread_func", "color",       "color_by_id",      "name_by_id",   "state_colors",
      "states",      "gradient_colors", "gradient_names", "event",      "event_types",
      "event_values"};
  // Guards the loop below: a rule added to the enum without a name here fails at this check
  // instead of reading past the array.
  ASSERT_EQ(std::size(names), kPcfRuleCount);
  for (std::size_t number = 0; number < kPcfRuleCount; ++number) {
    EXPECT_EQ(name(static_cast<PcfRule>(number)), names[number]) << number;
  }
  // Pins one number directly, so renumbering the enum fails even if the array were reordered to
  // match it.
  EXPECT_EQ(static_cast<int>(PcfRule::state_colors), 22);
}

TEST(PcfParse, WhitespaceOnlyTextsAreFilesWithoutBlocks) {
  // Covers an empty text, each kind of line end alone (LF, CRLF, CR) and a mix with blanks. None
  // of these holds a block.
  for (std::string_view text : {"", "\n", "\r\n", "\r", "  \r\n\r \n\n\r\r  "}) {
    auto parsed = PcfParser::parse(PcfRule::pcf, text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    ASSERT_EQ(parsed->size(), 1u);
    const PcfPair& root = (*parsed)[0];
    EXPECT_EQ(root.rule(), PcfRule::pcf);
    EXPECT_EQ(root.start(), 0u);
    // The root spans the whole text, trailing blanks and line ends included.
    EXPECT_EQ(root.end(), text.size());
    EXPECT_EQ(root.text(), text);
    EXPECT_TRUE(root.children().empty());
  }
}

TEST(PcfParse, BuildsTheTreeOfEveryBlock) {
  // Exercises every block kind, a blank padded line after THREAD_FUNC, and two EVENT_TYPE blocks,
  // of which only the first has VALUES.
  const std::string text =
      "\n DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
      "LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
      "NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n"
      "DEFAULT_SEMANTIC\n\nTHREAD_FUNC         State As Is\n            \n\n"
      "STATES_COLOR\n0 {117,195,255}\n1    {0,0,255}\n"
      "STATES\n0 Idle\n1 Running\n"
      "GRADIENT_COLOR\n0 {0,255,2}\n"
      "GRADIENT_NAMES\n0 Gradient 0\n"
      "EVENT_TYPE\n0 50000001 MPI Point-to-point\n0 50000002 MPI Collective\n"
      "VALUES\n0   Outside MPI\n1   MPI_Send\n\n"
      "EVENT_TYPE\n9 42000050 Cycles\n";
  auto parsed = PcfParser::parse(PcfRule::pcf, text);
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_EQ(parsed->size(), 1u);
  const PcfPair& root = (*parsed)[0];
  EXPECT_EQ(root.text(), text);
  // Children keep file order, and each EVENT_TYPE keyword opens its own event node instead of
  // extending the previous one.
  EXPECT_EQ(child_rules(root.children()),
            "default_options default_semantic state_colors states gradient_colors gradient_names "
            "event event");

  const PcfPair& options = root.children()[0];
  EXPECT_EQ(child_rules(options.children()),
            "level units look_back speed flag_icons num_of_state_colors ymax_scale");
  // A key node wraps its value: the key's children span the value alone, so their text has neither
  // the keyword nor the padding.
  EXPECT_EQ(options.children()[0].children().text(), "THREAD");
  // Index 2 is look_back. A numeric key holds a single integer node.
  EXPECT_EQ(child_rules(options.children()[2].children()), "integer");
  EXPECT_EQ(options.children()[6].children().text(), "37");
  // The value stops at its line end; the following line of twelve blanks belongs to no node.
  EXPECT_EQ(root.children()[1].children()[0].children().text(), "State As Is");

  const PcfPair& colors = root.children()[2];
  // Each "id {r,g,b}" line becomes one color_by_id holding the id and a color node.
  EXPECT_EQ(child_rules(colors.children()), "color_by_id color_by_id");
  const PcfPair& second_color = colors.children()[1];
  EXPECT_EQ(child_rules(second_color.children()), "integer color");
  EXPECT_EQ(second_color.children()[1].text(), "{0,0,255}");
  // A colour's channels are three integer nodes in red, green, blue order, so index 2 is the blue
  // 255.
  EXPECT_EQ(child_rules(second_color.children()[1].children()), "integer integer integer");
  EXPECT_EQ(second_color.children()[1].children()[2].text(), "255");

  const PcfPair& states = root.children()[3];
  // Each state line is a name_by_id: an integer, then a phrase.
  EXPECT_EQ(child_rules(states.children()), "name_by_id name_by_id");
  EXPECT_EQ(child_rules(states.children()[1].children()), "integer phrase");
  EXPECT_EQ(states.children()[1].children()[1].text(), "Running");

  const PcfPair& event = root.children()[6];
  // Each type line becomes its own event_types node. The VALUES section becomes a single
  // event_values node, whose entries are flattened into alternating integer and phrase children.
  EXPECT_EQ(child_rules(event.children()), "event_types event_types event_values");
  EXPECT_EQ(child_rules(event.children()[0].children()), "integer integer phrase");
  EXPECT_EQ(event.children()[1].children()[2].text(), "MPI Collective");
  // Even indices hold the values 0 and 1, and odd indices hold their names.
  const PcfPairs& values = event.children()[2].children();
  EXPECT_EQ(child_rules(values), "integer phrase integer phrase");
  EXPECT_EQ(values[1].text(), "Outside MPI");
  EXPECT_EQ(values[3].text(), "MPI_Send");
  // A block without VALUES has type entries only.
  EXPECT_EQ(child_rules(root.children()[7].children()), "event_types");

  // Spans are byte offsets into the text.
  const PcfPair& cycles = root.children()[7].children()[0].children()[2];
  // start() and end() form a half-open range, so end minus start is the length of "Cycles".
  EXPECT_EQ(text.substr(cycles.start(), cycles.end() - cycles.start()), "Cycles");
}

TEST(PcfParse, TextsKeepTabsAndTrailingBlanks) {
  struct Case {
    std::string_view text, name;
  };
  // Each text ends with the entry whose last child is checked. Only a blank separates an id from
  // its name, so "1\tIdle" keeps the tab in "\tIdle". Blanks and tabs before the line end stay in
  // the name, and so do other bytes that are not line ends.
  const Case cases[] = {
      {"STATES\n1\tIdle\n", "\tIdle"},
      {"STATES\n0 Idle  \t \n", "Idle  \t "},
      {"STATES 7 x\x01y\r\n", "x\x01y"},
      // A keyword glued to its first value, and a value on a later line.
      {"STATES1 Idle", "Idle"},
      {"STATES\n1\n\n  Idle", "Idle"},
      // A value without a name takes the next line as its name.
      {"EVENT_TYPE\n0 1 T\nVALUES\n1\n1 Foo\n", "1 Foo"},
      // A type without semantic text takes the VALUES keyword as its text.
      {"EVENT_TYPE\n0 1\nVALUES\n", "VALUES"},
  };
  for (const Case& c : cases) {
    auto parsed = PcfParser::parse(PcfRule::pcf, c.text);
    ASSERT_TRUE(parsed) << c.text << "\n" << parsed.error().display();
    // Every case holds one block: this takes the first block of the file, and 153 takes that
    // block's last entry.
    const PcfPairs& block = (*parsed)[0].children()[0].children();
    const PcfPairs& entry = block[block.size() - 1].children();
    // Taking the last child fits each shape: a name_by_id ends with its phrase, an event_values
    // ends with its last name, and an event_types ends with its semantic text.
    EXPECT_EQ(entry[entry.size() - 1].text(), c.name) << c.text;
  }
}

TEST(PcfParse, AcceptsLongIntegersAndCrOnlyLineEnds) {
  // A lone CR ends the keyword line and the entry line. The grammar sets no bound on the number of
  // digits, so a 23-digit id still parses.
  auto parsed = PcfParser::parse(PcfRule::pcf, "STATES\r12345678901234567890123 Idle\r\r");
  ASSERT_TRUE(parsed) << parsed.error().display();
  // The path runs from the root to the STATES block, then to its first name_by_id, then to that
  // entry's integer.
  EXPECT_EQ((*parsed)[0].children()[0].children()[0].children()[0].text(),
            "12345678901234567890123");
}

TEST(PcfParse, OtherStartRulesMatchAPrefix) {
  // A start rule other than pcf need not reach the end of the text. The match stops at the first
  // byte the rule can't take, and the rest is ignored.
  auto integer = PcfParser::parse(PcfRule::integer, "0123abc");
  ASSERT_TRUE(integer);
  ASSERT_EQ(integer->size(), 1u);
  EXPECT_EQ((*integer)[0].rule(), PcfRule::integer);
  // Leading zeros stay in the text; the rule only matches digits and converts nothing.
  EXPECT_EQ((*integer)[0].text(), "0123");
  EXPECT_TRUE((*integer)[0].children().empty());  // no digit nodes inside an atomic rule

  // A word stops at the tab, so the tab and everything after it are left.
  auto word = PcfParser::parse(PcfRule::word, "ab\tc");
  ASSERT_TRUE(word);
  EXPECT_EQ((*word)[0].text(), "ab");

  auto color = PcfParser::parse(PcfRule::color, "{1,2,3} rest");
  ASSERT_TRUE(color);
  EXPECT_EQ(child_rules((*color)[0].children()), "integer integer integer");

  // eol is silent, so a successful match yields no pair at all.
  auto silent = PcfParser::parse(PcfRule::eol, "\r\nx");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->empty());

  // EOI matches the empty text and, unlike eol, produces a node of its own.
  auto eoi = PcfParser::parse(PcfRule::EOI, "");
  ASSERT_TRUE(eoi);
  EXPECT_EQ(child_rules(*eoi), "EOI");
}

TEST(PcfParse, OtherStartRulesFailWithTheirOwnName) {
  auto integer = PcfParser::parse(PcfRule::integer, "x");
  ASSERT_FALSE(integer);
  // When the start rule itself fails, its name is the whole expected list.
  EXPECT_EQ(integer.error().message(), "expected integer");
  // A silent rule is never named.
  auto silent = PcfParser::parse(PcfRule::WHITESPACE, "x");
  // With no rule named, expected stays empty and message() falls back to the same text as a
  // default-constructed error.
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "unknown parsing error");
}

// Where each malformed text fails and what it expects there.
TEST(PcfSyntaxErrors, NameThePositionAndTheExpectedRules) {
  struct Case {
    std::string_view what;
    std::string text;
    // Line and column start at 1, and the column counts bytes from the start of the line.
    std::size_t line, column;
    // line_text is the failing line without its line end. When the failure sits on a line end,
    // that line's line-end bytes appear as marker characters instead.
    std::string line_text, expected;
  };
  // In "the example", the entry "1 Idle" may be followed by another state id, a new block or the
  // end of input, so all of these are listed at the first byte of FOO.
  const Case cases[] = {
      {"the example", "STATES\n1 Idle\nFOO\n", 3, 1, "FOO", "EOI, integer, " + kBlocks},
      // Nothing fails beyond the start: the file rule alone.
      {"leading tab", "\tSTATES\n1 Idle\n", 1, 1, "\tSTATES", "pcf"},
      {"lower-case keyword", "states\n1 Idle\n", 1, 1, "states", "pcf"},
      {"byte-order mark", "\xEF\xBB\xBFSTATES\n", 1, 1, "\xEF\xBB\xBFSTATES", "pcf"},
      {"only a tab", "\t", 1, 1, "\t", "pcf"},
      // Between blocks.
      {"tab line", "\n\tx\n", 2, 1, "\tx", "EOI, " + kBlocks},
      {"after semantic", "DEFAULT_SEMANTIC\n\nTHREAD_FUNC State\n\tx", 4, 1, "\tx",
       "EOI, " + kBlocks},
      {"after options",
       "DEFAULT_OPTIONS\nLEVEL T\nUNITS N\nLOOK_BACK 1\nSPEED 1\nFLAG_ICONS E\n"
       "NUM_OF_STATE_COLORS 1\nYMAX_SCALE 1\n\tx",
       9, 1, "\tx", "EOI, " + kBlocks},
      {"after colours", "STATES_COLOR\n0 {1,2,3}\n\tx", 3, 1, "\tx", "EOI, integer, " + kBlocks},
      {"after gradient names", "GRADIENT_NAMES\n0 G\n\tx", 3, 1, "\tx",
       "EOI, integer, " + kBlocks},
      {"after values", "EVENT_TYPE\n0 1 T\nVALUES\n0 a\n\tx", 5, 1, "\tx",
       "EOI, integer, " + kBlocks},
      {"after types", "EVENT_TYPE\n0 1 T\n\tx", 3, 1, "\tx",
       "EOI, integer, " + kBlocks + ", event_values"},
      // Inside blocks.
      {"keyword alone", "STATES\n", 2, 1, "", "integer"},
      {"blank in colour", "STATES_COLOR\n0 {1, 2,3}\n", 2, 6, "0 {1, 2,3}", "integer"},
      {"two channels", "STATES_COLOR\n0 {1,2}\n", 2, 3, "0 {1,2}", "color"},
      {"tab before colour", "STATES_COLOR\n0\t{1,2,3}\n", 2, 2, "0\t{1,2,3}", "color"},
      {"unfinished colour", "STATES_COLOR\n0 {1,2,\n", 2, 8, "0 {1,2,\u240A", "integer"},
      {"unfinished colour crlf", "STATES_COLOR\r\n0 {1,2,\r\nSTATES\r\n", 2, 8,
       "0 {1,2,\u240D\u240A", "integer"},
      {"level without value",
       "DEFAULT_OPTIONS\n\nLEVEL\nUNITS NANOSEC\nLOOK_BACK 100\n", 5, 1, "LOOK_BACK 100", "units"},
      {"keys on one line",
       "DEFAULT_OPTIONS\nLEVEL T UNITS N LOOK_BACK 1 SPEED 1 FLAG_ICONS E NUM_OF_STATE_COLORS 1 "
       "YMAX_SCALE 1",
       2, 84, "LEVEL T UNITS N LOOK_BACK 1 SPEED 1 FLAG_ICONS E NUM_OF_STATE_COLORS 1 YMAX_SCALE 1",
       "units"},
      {"non-ASCII inside a name", "STATES\n1 Id\xC3\xA9le\n", 2, 5, "1 Id\xC3\xA9le",
       "EOI, integer, " + kBlocks},
      {"non-ASCII first", "STATES\n1 \xC3\xA9le\n", 2, 3, "1 \xC3\xA9le", "phrase"},
      {"tab between type numbers", "EVENT_TYPE\n0\t7 T\n", 2, 2, "0\t7 T", "integer"},
      {"type without semantic", "EVENT_TYPE\n0 7\nVALUES\n1 Foo\n", 4, 3, "1 Foo", "integer"},
      {"number glued to junk", "DEFAULT_OPTIONS\nLEVEL T\nUNITS N\nLOOK_BACK 1\nSPEED 1\n"
       "FLAG_ICONS E\nNUM_OF_STATE_COLORS 1\nYMAX_SCALE 4x\n",
       8, 13, "YMAX_SCALE 4x", "EOI, " + kBlocks},
      {"plus sign", "STATES\n+1 Idle\n", 2, 1, "+1 Idle", "integer"},
      {"minus sign", "GRADIENT_NAMES\n-1 G\n", 2, 1, "-1 G", "integer"},
      // CR alone ends no line: one line, columns count the CRs, the shown line drops them.
      {"cr only", "STATES\r1 Idle\rFOO\r", 1, 15, "STATES1 IdleFOO",
       "EOI, integer, " + kBlocks},
      {"cr only, error on a cr", "STATES_COLOR\r0 {1,2,\r", 1, 21,
       "STATES_COLOR\u240D0 {1,2,\u240D", "integer"},
  };
  for (const Case& c : cases) {
    const PcfSyntaxError error = parse_error(c.text);
    EXPECT_EQ(error.line_number, c.line) << c.what;
    // In "keys on one line", the whole 83-byte line after LEVEL becomes LEVEL's value, so the
    // missing UNITS is reported at column 84, one past its end. "level without value" likewise
    // takes the next line as LEVEL's value and fails at LOOK_BACK.
    EXPECT_EQ(error.column_number, c.column) << c.what;
    EXPECT_EQ(error.line_text, c.line_text) << c.what;
    // "after types" ends with event_values because a VALUES section may still follow type lines; a
    // VALUES section may not follow state entries.
    EXPECT_EQ(joined(error.expected), c.expected) << c.what;
    // None of these grammar failures reports an unexpected rule.
    EXPECT_TRUE(error.unexpected.empty()) << c.what;
  }
}

TEST(PcfSyntaxErrors, PositionIsTheByteOffsetOfTheFurthestFailure) {
  // FOO starts after "STATES\n" and "1 Idle\n", seven bytes each, so its offset from zero is 14,
  // while its line and column are 3:1.
  EXPECT_EQ(parse_error("STATES\n1 Idle\nFOO\n").position, 14u);
  // A failure at the end of the text reports the text's length.
  EXPECT_EQ(parse_error("STATES\n").position, 7u);
  // A failure of the file rule itself sits at offset 0.
  EXPECT_EQ(parse_error("\t").position, 0u);
}

TEST(PcfSyntaxErrors, DisplayHasSixLines) {
  struct Case {
    std::string_view what;
    std::string text, display;
  };
  // The six lines are: an arrow with line:column, an empty gutter, the numbered source line, a
  // caret line, another empty gutter, and the expected list with "or" before its last rule. The
  // gutter widens with the number of digits in the line number.
  const Case cases[] = {
      {"the example", "STATES\n1 Idle\nFOO\n",
       " --> 3:1\n"
       "  |\n"
       "3 | FOO\n"
       "  | ^---\n"
       "  |\n"
       "  = expected EOI, integer, default_options, default_semantic, state_colors, states, "
       "gradient_colors, gradient_names, or event"},
      // Tabs before the column stay tabs under the line.
      {"tab before colour", "STATES_COLOR\n0\t{1,2,3}\n",
       " --> 2:2\n  |\n2 | 0\t{1,2,3}\n  |  ^---\n  |\n  = expected color"},
      {"tab inside name", "STATES\n1 \tA\xC3\xA9x\n",
 " --> 2:5\n  |\n2 | 1 \tA\xC3\xA9x\n  |   \t ^---\n  |\n  = expected EOI, integer, "
       "default_options, default_semantic, state_colors, states, gradient_colors, "
       "gradient_names, or event"},
      {"error on a line end", "STATES_COLOR\n0 {1,2,\n",
       " --> 2:8\n  |\n2 | 0 {1,2,\u240A\n  |        ^---\n  |\n  = expected integer"},
      {"two rules", "EVENT_TYPE\n0 1 T\n\tx",
       " --> 3:1\n  |\n3 | \tx\n  | ^---\n  |\n  = expected EOI, integer, default_options, "
       "default_semantic, state_colors, states, gradient_colors, gradient_names, event, or "
       "event_values"},
      // Line numbers from 10 widen the margin.
      {"line 10", std::string(9, '\n') + "\tx",
       "  --> 10:1\n   |\n10 | \tx\n   | ^---\n   |\n   = expected EOI, default_options, "
       "default_semantic, state_colors, states, gradient_colors, gradient_names, or event"},
      // Columns counting CRs the shown line dropped: the marks stop at the line's end.
      {"cr only", "STATES\r\r\t",
       " --> 1:9\n  |\n1 | STATES\t\n  |       \t^---\n  |\n  = expected integer"},
  };
  for (const Case& c : cases) {
    // In the caret line, each byte before the column becomes a blank, except tabs, which stay
    // tabs, so the caret lines up under the source however tabs are rendered.
    EXPECT_EQ(parse_error(c.text).display(), c.display) << c.what;
  }
}

TEST(PcfSyntaxErrors, MessageListsOneTwoOrMoreRules) {
  PcfSyntaxError error;
  // A default error has neither list.
  EXPECT_EQ(error.message(), "unknown parsing error");
  error.expected = {PcfRule::integer};
  EXPECT_EQ(error.message(), "expected integer");
  error.expected = {PcfRule::integer, PcfRule::color};
  // Two rules take a bare "or"; three or more take commas and a final ", or".
  EXPECT_EQ(error.message(), "expected integer or color");
  error.expected = {PcfRule::EOI, PcfRule::integer, PcfRule::color};
  EXPECT_EQ(error.message(), "expected EOI, integer, or color");
  error.unexpected = {PcfRule::phrase};
  // The unexpected part comes first, followed by a semicolon.
  EXPECT_EQ(error.message(), "unexpected phrase; expected EOI, integer, or color");
  error.expected.clear();
  EXPECT_EQ(error.message(), "unexpected phrase");
}

TEST(PcfSyntaxErrors, GoUnderAContextWithoutACauseOfTheirOwn) {
  // into_context puts a new top-level message above the error. The syntax error becomes its
  // source, keeps its full display, and has no source of its own.
  support::Error chain = parse_error("STATES\n").into_context("Error parsing pcf");
  EXPECT_EQ(chain.display(), "Error parsing pcf");
  ASSERT_NE(chain.source(), nullptr);
  EXPECT_EQ(chain.source()->display(), " --> 2:1\n  |\n2 | \n  | ^---\n  |\n  = expected integer");
  EXPECT_EQ(chain.source()->source(), nullptr);
}

}  // namespace
}  // namespace pcf
