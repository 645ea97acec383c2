/*
 * Tests the .pcf model from text to model, back to text, and through the split. `convert` and
 * `converted` run the text through PcfParser::parse and Pcf::from_pairs, and `printed` writes a
 * model into a StringSink. Conversion tests compare whole maps, and the exact error chain as
 * flattened by `chain_of`. Writer tests compare exact text, and watch the chunked writes through a
 * sink that fails after a set number of writes. The helpers record non-fatal failures instead of
 * aborting, so each row of a case table reports on its own.
 */
#include "libs/pcf/pcf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pcf {
namespace {

using support::Result;

// Parses and converts; a syntax error fails the test.
Result<Pcf> convert(std::string_view text) {
  // A syntax error is recorded against the test and also returned as an error. A case that expects
  // a conversion failure then sees the chain "syntax error" instead of its expected chain, so a
  // mistyped input cannot pass as a conversion error.
  auto parsed = PcfParser::parse(PcfRule::pcf, text);
  if (!parsed) {
    ADD_FAILURE() << text << "\n" << parsed.error().display();
    return support::Error::msg("syntax error");
  }
  return Pcf::from_pairs(std::move(*parsed));
}

// On failure this records it and returns an empty Pcf, so the test goes on and reports its other
// mismatches too. gtest evaluates the streamed message only when the check fails, so `pcf.error()`
// is only read when `pcf` holds an error.
Pcf converted(std::string_view text) {
  auto pcf = convert(text);
  EXPECT_TRUE(pcf) << text << "\n" << pcf.error().debug();
  return pcf ? std::move(*pcf) : Pcf{};
}

// Every link of a chain, outermost first, joined by " / ".
std::string chain_of(const support::ErrorValue& error) {
  std::string out;
  // Follows `source()` until null. For example, an overflowing LOOK_BACK gives "parsing default
  // options / converting to integer / number too large to fit in target type".
  for (const support::ErrorValue* link = &error; link != nullptr; link = link->source()) {
    if (!out.empty()) out += " / ";
    link->print(out);
  }
  return out;
}

// StringSink never fails, so the returned text is always the whole output.
std::string printed(const Pcf& pcf) {
  StringSink sink;
  EXPECT_TRUE(pcf.print(sink));
  return sink.text;
}

// Each type gets the semantic "type N" and gradient 0, which is why printed lines read "0 5 type
// 5".
EventGroup group_of(std::vector<std::uint64_t> types, EventValues values = {}) {
  EventGroup group;
  for (std::uint64_t type : types) group.types[type] = {"type " + std::to_string(type), 0};
  group.values = std::move(values);
  return group;
}

// kMax is the largest 64-bit value (2^64 - 1), and kOverMax is the smallest number that overflows
// it.
const std::string kMax = "18446744073709551615";
const std::string kOverMax = "18446744073709551616";

// ---- Conversion -------------------------------------------------------------------------------

TEST(PcfFromPairs, FilesWithoutBlocksGiveAnEmptyModel) {
  // The second text holds only blank lines, including a CRLF one. Both must set no optional field
  // and hold no group.
  for (std::string_view text : {"", "\n\n  \r\n"}) {
    EXPECT_EQ(converted(text), Pcf{}) << text;
  }
}

TEST(PcfFromPairs, ReadsEveryBlock) {
  // An EVENT_TYPE line is "gradient type semantic". So "6 50000002 MPI Collective" maps type
  // 50000002 to ("MPI Collective", 6).
  const Pcf pcf = converted(
      "DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
      "LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
      "NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
      "DEFAULT_SEMANTIC\n\nTHREAD_FUNC         State As Is\n            \n\n"
      "STATES\n0 Idle\n1 Running\n\nSTATES_COLOR\n0 {117,195,255}\n1 {0,0,255}\n\n"
      "GRADIENT_COLOR\n0 {0,255,2}\n\nGRADIENT_NAMES\n0 Gradient 0\n\n"
      "EVENT_TYPE\n0 50000001 MPI Point-to-point\n6 50000002 MPI Collective\n"
      "VALUES\n0   Outside MPI\n1   MPI_Send\n");
  ASSERT_TRUE(pcf.default_options);
  EXPECT_EQ(*pcf.default_options,
            (DefaultOptions{"THREAD", "NANOSEC", 100, 1, "ENABLED", 1000, 37}));
  ASSERT_TRUE(pcf.default_semantic);
  EXPECT_EQ(pcf.default_semantic->thread_func, "State As Is");
  EXPECT_EQ(pcf.states,
            (NamedColors{{0, {"Idle", {117, 195, 255}}}, {1, {"Running", {0, 0, 255}}}}));
  EXPECT_EQ(pcf.gradients, (NamedColors{{0, {"Gradient 0", {0, 255, 2}}}}));
  ASSERT_EQ(pcf.event_groups.size(), 1u);
  EXPECT_EQ(pcf.event_groups[0].types,
            (EventTypes{{50000001, {"MPI Point-to-point", 0}}, {50000002, {"MPI Collective", 6}}}));
  EXPECT_EQ(pcf.event_groups[0].values, (EventValues{{0, "Outside MPI"}, {1, "MPI_Send"}}));
}

TEST(PcfFromPairs, JoinsNamesAndColoursById) {
  struct Case {
    std::string_view what;
    std::string text;
    NamedColors states;
  };
  // Names and colours meet by id whatever the block order or the number of blocks. A later line
  // for an id replaces the earlier one, for names and colours alike. Numbers are decimal with
  // leading zeros allowed, so "0255" is 255 and fits in 8 bits. The text after the id is kept with
  // its tabs and trailing blanks.
  const Case cases[] = {
      {"colours first", "STATES_COLOR\n1 {1,2,3}\nSTATES\n1 Run\n", {{1, {"Run", {1, 2, 3}}}}},
      {"spread over blocks", "STATES\n1 Run\nSTATES_COLOR\n2 {4,5,6}\nSTATES\n2 Idle\n"
       "STATES_COLOR\n1 {1,2,3}\n",
       {{1, {"Run", {1, 2, 3}}}, {2, {"Idle", {4, 5, 6}}}}},
      {"colours without names are dropped", "STATES_COLOR\n1 {1,2,3}\n", {}},
      {"later name and colour win", "STATES\n1 Run\nSTATES_COLOR\n1 {1,2,3}\n1 {7,8,9}\n"
       "STATES\n1 Walk\n",
       {{1, {"Walk", {7, 8, 9}}}}},
      {"leading zeros", "STATES\n007 Seven\nSTATES_COLOR\n7 {0,0255,00}\n",
       {{7, {"Seven", {0, 255, 0}}}}},
      {"largest id", "STATES\n" + kMax + " Max\nSTATES_COLOR\n" + kMax + " {0,255,0}\n",
       {{18446744073709551615u, {"Max", {0, 255, 0}}}}},
      {"texts kept exactly", "STATES\n1\tTab  \nSTATES_COLOR\n1 {1,1,1}\n",
       {{1, {"\tTab  ", {1, 1, 1}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(converted(c.text).states, c.states) << c.what;
  }
  // Id 3 takes its last name "Tres" and its last colour {2,2,2}. The colour of id 4 has no name
  // and is dropped. With no STATES names, states stay empty without an error.
  const Pcf gradients = converted(
      "GRADIENT_NAMES\n3 Three\n3 Tres\nGRADIENT_COLOR\n3 {1,1,1}\n3 {2,2,2}\n4 {4,4,4}\n");
  EXPECT_EQ(gradients.gradients, (NamedColors{{3, {"Tres", {2, 2, 2}}}}));
  EXPECT_TRUE(gradients.states.empty());
}

TEST(PcfFromPairs, KeepsEventBlocksApartAndLaterLinesWithinOne) {
  // Both blocks hold type 7 and still stay two groups. Within the first, "Again" replaces "First"
  // and "tres" replaces "three" for value 3.
  const Pcf pcf = converted(
      "EVENT_TYPE\n0 7 First\n0 7 Again\nVALUES\n3 three\n4 four\n3 tres\n"
      "EVENT_TYPE\n9 7 Second\n");
  ASSERT_EQ(pcf.event_groups.size(), 2u);
  EXPECT_EQ(pcf.event_groups[0].types, (EventTypes{{7, {"Again", 0}}}));
  EXPECT_EQ(pcf.event_groups[0].values, (EventValues{{3, "tres"}, {4, "four"}}));
  EXPECT_EQ(pcf.event_groups[1].types, (EventTypes{{7, {"Second", 9}}}));
  EXPECT_TRUE(pcf.event_groups[1].values.empty());
}

TEST(PcfFromPairs, KeepsTheLastDefaults) {
  // The second DEFAULT_OPTIONS block replaces the first as a whole. Its LOOK_BACK of kMax shows
  // that the largest value fits.
  const Pcf pcf = converted(
      "DEFAULT_OPTIONS\nLEVEL First\nUNITS U\nLOOK_BACK 1\nSPEED 2\nFLAG_ICONS F\n"
      "NUM_OF_STATE_COLORS 3\nYMAX_SCALE 4\n"
      "DEFAULT_SEMANTIC\nTHREAD_FUNC One\n"
      "DEFAULT_OPTIONS\nLEVEL Second\nUNITS U\nLOOK_BACK " + kMax + "\nSPEED 2\nFLAG_ICONS F\n"
      "NUM_OF_STATE_COLORS 3\nYMAX_SCALE 4\n"
      "DEFAULT_SEMANTIC\nTHREAD_FUNC Two\n");
  ASSERT_TRUE(pcf.default_options);
  EXPECT_EQ(pcf.default_options->level, "Second");
  EXPECT_EQ(pcf.default_options->look_back, 18446744073709551615u);
  ASSERT_TRUE(pcf.default_semantic);
  EXPECT_EQ(pcf.default_semantic->thread_func, "Two");
}

// The contexts users read, typos included.
TEST(PcfFromPairs, ReportsNumbersTooLargeWithTheFieldsContext) {
  const std::string too_large = "number too large to fit in target type";
  struct Case {
    std::string_view what;
    std::string text, chain;
  };
  // Colour channels are 8 bits, so 256 overflows even though it fits 64 bits. The STATES_COLOR
  // green has a context text of its own, while the GRADIENT_COLOR green uses the common one. In
  // "file order", the green 300 comes before both the missing colour of state 1 and the later
  // gradient red. In "fields left to right", the id is checked before its channels.
  const Case cases[] = {
      {"state id", "STATES\n" + kOverMax + " Idle\n", "converting to integer / " + too_large},
      {"gradient name id", "GRADIENT_NAMES\n" + kOverMax + " G\n",
       "converting integer / " + too_large},
      {"state colour id", "STATES_COLOR\n" + kOverMax + " {1,2,3}\n",
       "converting to integer / " + too_large},
      {"state red", "STATES_COLOR\n1 {256,0,0}\n", "converting to integer / " + too_large},
      {"state green", "STATES_COLOR\n1 {0,256,0}\n", "convergin to integer / " + too_large},
      {"state blue", "STATES_COLOR\n1 {0,0,256}\n", "converting to integer / " + too_large},
      {"huge channel", "STATES_COLOR\n1 {0,99999999999999999999999,0}\n",
       "convergin to integer / " + too_large},
      {"gradient colour id", "GRADIENT_COLOR\n" + kOverMax + " {1,2,3}\n",
       "converting to integer / " + too_large},
      {"gradient green", "GRADIENT_COLOR\n1 {0,256,0}\n", "converting to integer / " + too_large},
      {"look back", "DEFAULT_OPTIONS\nLEVEL L\nUNITS U\nLOOK_BACK " + kOverMax +
       "\nSPEED 2\nFLAG_ICONS F\nNUM_OF_STATE_COLORS 3\nYMAX_SCALE 4\n",
       "parsing default options / converting to integer / " + too_large},
      {"ymax scale", "DEFAULT_OPTIONS\nLEVEL L\nUNITS U\nLOOK_BACK 1\nSPEED 2\nFLAG_ICONS F\n"
       "NUM_OF_STATE_COLORS 3\nYMAX_SCALE " + kOverMax + "\n",
       "parsing default options / converting to integer / " + too_large},
      {"event gradient", "EVENT_TYPE\n" + kOverMax + " 7 T\n",
       "parsing event grup / converting to integer / " + too_large},
      {"event type", "EVENT_TYPE\n0 " + kOverMax + " T\n",
       "parsing event grup / converting to integer / " + too_large},
      {"event value", "EVENT_TYPE\n0 7 T\nVALUES\n" + kOverMax + " v\n",
       "parsing event grup / converting to integer / " + too_large},
      // The first bad number in file order wins, over a later one and over a missing colour.
      {"file order", "STATES\n1 NoColour\nSTATES_COLOR\n1 {0,300,0}\nGRADIENT_COLOR\n1 {300,0,0}\n",
       "convergin to integer / " + too_large},
      {"fields left to right", "STATES_COLOR\n" + kOverMax + " {0,300,0}\n",
       "converting to integer / " + too_large},
  };
  // ASSERT_FALSE ends the whole test at a case that converts, before `pcf.error()` would be read
  // on a success.
  for (const Case& c : cases) {
    auto pcf = convert(c.text);
    ASSERT_FALSE(pcf) << c.what;
    EXPECT_EQ(chain_of(pcf.error()), c.chain) << c.what;
  }
}

TEST(PcfFromPairs, ReportsNamesWithoutColour) {
  struct Case {
    std::string_view what, text, message;
  };
  // A missing-colour error has no cause, so `chain_of` and `debug` both give only the message. In
  // the gradient case, the colour of id 5 does not cover the name of id 4, and the name is shown
  // as stored, tab and blanks included.
  const Case cases[] = {
      {"state", "STATES\n1 Running\n", "state with name (1, Running) to have Color"},
      {"gradient", "GRADIENT_NAMES\n4 \tG  \nGRADIENT_COLOR\n5 {1,1,1}\n",
       "gradient with name (4, \tG  ) to have Color"},
      // States are joined first.
      {"states before gradients", "GRADIENT_NAMES\n4 G\nSTATES\n1 Running\n",
       "state with name (1, Running) to have Color"},
  };
  for (const Case& c : cases) {
    auto pcf = convert(c.text);
    ASSERT_FALSE(pcf) << c.what;
    EXPECT_EQ(chain_of(pcf.error()), c.message) << c.what;
    EXPECT_EQ(pcf.error().debug(), c.message) << c.what;
  }
}

// ---- Writer -----------------------------------------------------------------------------------

TEST(PcfPrint, WritesEveryPartInItsFixedLayout) {
  // The maps are filled out of order so that the expected text proves a numeric sort. Id 10 prints
  // after 2, which a sort of the texts would reverse.
  Pcf pcf;
  pcf.default_options = DefaultOptions{"THREAD", "NANOSEC", 100, 1, "ENABLED", 1000, 37};
  pcf.default_semantic = DefaultSemantic{"State As Is"};
  pcf.states = {{10, {"Ten", {1, 2, 3}}}, {2, {"Two", {0, 255, 0}}}, {1, {"One", {4, 5, 6}}}};
  pcf.gradients = {{3, {"Three", {7, 8, 9}}}, {0, {"Zero", {0, 0, 0}}}};
  // This group's types print ascending, 7 before 50000002, and its values print 2 before 10, with
  // three blanks between value and name. The second group repeats type 7 and still prints as a
  // block of its own.
  pcf.event_groups.push_back(EventGroup{{{50000002, {"MPI Collective", 6}}, {7, {"Seven", 0}}},
                                        {{10, "ten"}, {2, "two"}}});
  pcf.event_groups.push_back(EventGroup{{{7, {"Again", 1}}}, {}});
  // DEFAULT_SEMANTIC ends with twelve blanks and no line end, so the two-line-end separator yields
  // "            \n" and then "\n". States print names before colours; gradients print colours
  // before names.
  EXPECT_EQ(printed(pcf),
            "DEFAULT_OPTIONS\n"
            "\n"
            "LEVEL               THREAD\n"
            "UNITS               NANOSEC\n"
            "LOOK_BACK           100\n"
            "SPEED               1\n"
            "FLAG_ICONS          ENABLED\n"
            "NUM_OF_STATE_COLORS 1000\n"
            "YMAX_SCALE          37\n"
            "\n"
            "\n"
            "DEFAULT_SEMANTIC\n"
            "\n"
            "THREAD_FUNC         State As Is\n"
            "            \n"
            "\n"
            "STATES\n"
            "1 One\n"
            "2 Two\n"
            "10 Ten\n"
            "\n"
            "\n"
            "STATES_COLOR\n"
            "1 {4,5,6}\n"
            "2 {0,255,0}\n"
            "10 {1,2,3}\n"
            "\n"
            "\n"
            "GRADIENT_COLOR\n"
            "0 {0,0,0}\n"
            "3 {7,8,9}\n"
            "\n"
            "\n"
            "GRADIENT_NAMES\n"
            "0 Zero\n"
            "3 Three\n"
            "\n"
            "\n"
            "EVENT_TYPE\n"
            "0 7 Seven\n"
            "6 50000002 MPI Collective\n"
            "VALUES\n"
            "2   two\n"
            "10   ten\n"
            "\n"
            "\n"
            "EVENT_TYPE\n"
            "1 7 Again\n"
            "\n"
            "\n");
}

TEST(PcfPrint, WritesOnlyThePartsPresent) {
  struct Case {
    std::string_view what;
    Pcf pcf;
    std::string text;
  };
  Pcf semantic_only;
  semantic_only.default_semantic = DefaultSemantic{"State As Is"};
  Pcf states_then_events;
  states_then_events.states = {{1, {"\tTab  ", {1, 1, 1}}}};
  states_then_events.event_groups = {group_of({5})};
  Pcf untyped_group;
  untyped_group.event_groups = {EventGroup{{}, {{1, "one"}}}};
  Pcf untyped_between;
  // The empty group between the two typed ones leaves no trace in the text, not even a separator.
  untyped_between.event_groups = {group_of({5}), EventGroup{}, group_of({6}, {{0, "zero"}})};
  // A group without types prints nothing, not even its VALUES block. States without gradients
  // produce no gradient blocks.
  const Case cases[] = {
      {"empty", Pcf{}, ""},
      {"semantic only", semantic_only,
       "DEFAULT_SEMANTIC\n\nTHREAD_FUNC         State As Is\n            \n\n"},
      {"states without gradients", states_then_events,
       "STATES\n1 \tTab  \n\n\nSTATES_COLOR\n1 {1,1,1}\n\n\nEVENT_TYPE\n0 5 type 5\n\n\n"},
      {"group without types", untyped_group, ""},
      {"group without types between others", untyped_between,
       "EVENT_TYPE\n0 5 type 5\n\n\nEVENT_TYPE\n0 6 type 6\nVALUES\n0   zero\n\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printed(c.pcf), c.text) << c.what;
  }
}

TEST(PcfPrint, PartsPrintAlone) {
  StringSink sink;
  // Part printers add no separator: a colour has no blanks, and a group ends at its last line. The
  // two empty lines come only from Pcf::print.
  ASSERT_TRUE((Color{0, 255, 0}).print(sink));
  EXPECT_EQ(sink.text, "{0,255,0}");
  sink.text.clear();
  ASSERT_TRUE(group_of({18446744073709551615u}).print(sink));
  EXPECT_EQ(sink.text, "EVENT_TYPE\n0 18446744073709551615 type 18446744073709551615\n");
}

// A sink that accepts a number of writes and then fails every one.
class FailingSink final : public TextSink {
 public:
  // `accepted_` is decremented on each write after the check, so a sink built with n accepts
  // exactly n writes. `calls` also counts the refused writes.
  explicit FailingSink(int accepted) : accepted_(accepted) {}
  Result<void> write(std::string_view piece) override {
    ++calls;
    if (accepted_-- <= 0) return support::Error::msg("disk full");
    text += piece;
    return support::ok();
  }
  std::string text;
  int calls = 0;

 private:
  int accepted_;
};

// The text reaches the sink in chunks; the first failing write ends it, keeping what the sink
// accepted before.
TEST(PcfPrint, StopsAtTheSinksFirstFailure) {
  Pcf pcf;
  pcf.states = {{1, {"One", {1, 1, 1}}}};
  EventValues values;
  // 20000 value lines of about 20 bytes each make a text of several hundred KiB. That is well past
  // the writers' chunks of about 64 KiB, so it needs several writes.
  for (std::uint64_t value = 0; value < 20000; ++value) {
    values[value] = "value name " + std::to_string(value);
  }
  pcf.event_groups = {group_of({5}, std::move(values)), group_of({6})};
  StringSink whole;
  ASSERT_TRUE(pcf.print(whole));
  // 1000 writes are more than this text needs, so this sink gets the whole text and counts its
  // chunks.
  FailingSink counting(1000);
  ASSERT_TRUE(pcf.print(counting));
  ASSERT_GT(counting.calls, 3) << "a text this size takes several writes";
  EXPECT_EQ(counting.text, whole.text);
  // For each case, the sink's failure must come back unchanged, with no context added, and no
  // write may follow it. The text taken before it must be a strict prefix of the whole.
  for (int accepted = 0; accepted < 3; ++accepted) {
    FailingSink sink(accepted);
    auto result = pcf.print(sink);
    ASSERT_FALSE(result) << accepted;
    EXPECT_EQ(result.error().display(), "disk full");
    EXPECT_EQ(sink.calls, accepted + 1) << "no write after the failure";
    EXPECT_TRUE(whole.text.starts_with(sink.text));
    EXPECT_LT(sink.text.size(), whole.text.size());
  }
}

TEST(PcfPrint, ReadsBackIntoAnEqualModel) {
  // The blocks come in scrambled order, with unpadded keys, a leading zero, a stray blank line,
  // tabbed names, trailing blanks and a kMax value. The written layout differs from this text, but
  // reading it back must give an equal model.
  const std::string text =
      "EVENT_TYPE\n9 7 Second\n\n"
      "STATES_COLOR\n0 {117,195,255}\n1 {0,0,255}\n10 {0,0,0}\n"
      "GRADIENT_NAMES\n0 Gradient 0\n1 \tTabbed gradient  \n"
      "DEFAULT_OPTIONS\nLEVEL THREAD\nUNITS NANOSEC\nLOOK_BACK 0100\nSPEED 1\n"
      "FLAG_ICONS ENABLED\nNUM_OF_STATE_COLORS 1000\nYMAX_SCALE 37\n"
      "STATES\n0 Idle\n1 Running  \n10 Ten\n"
      "GRADIENT_COLOR\n0 {0,255,2}\n1 {1,1,1}\n"
      "DEFAULT_SEMANTIC\nTHREAD_FUNC State As Is\n"
      "EVENT_TYPE\n0 50000001 MPI Point-to-point\n6 50000002 MPI Collective\n"
      "VALUES\n0   Outside MPI\n1   MPI_Send\n" + kMax + " \tlast one \n";
  const Pcf original = converted(text);
  const std::string written = printed(original);
  const Pcf read_back = converted(written);
  EXPECT_EQ(read_back, original);
  // Printing again gives the same text: after one pass, the written form does not change.
  EXPECT_EQ(printed(read_back), written);
}

// ---- Split ------------------------------------------------------------------------------------

TEST(PcfSplitEventGroups, MovesOutMatchingGroupsLastFirst) {
  // Groups a and c hold type 2, so the split removes c first and then a. The untyped group has
  // value 2 but stays, because only types are matched.
  Pcf pcf;
  pcf.default_semantic = DefaultSemantic{"kept"};
  const EventGroup a = group_of({1, 2});
  const EventGroup b = group_of({3});
  const EventGroup c = group_of({2}, {{4, "four"}});
  pcf.event_groups = {a, b, c, EventGroup{{}, {{2, "untyped"}}}};
  // The lvalue is copied into the by-value parameter, so `pcf` stays whole for the comparisons
  // below.
  auto [rest, removed] = Pcf::split_event_groups(pcf, {2});
  EXPECT_EQ(rest.event_groups, (std::vector<EventGroup>{b, EventGroup{{}, {{2, "untyped"}}}}));
  EXPECT_EQ(rest.default_semantic, pcf.default_semantic);
  EXPECT_EQ(removed, (std::vector<EventGroup>{c, a}));
}

TEST(PcfSplitEventGroups, MovesNothingForSetsNoGroupHolds) {
  Pcf pcf;
  pcf.event_groups = {group_of({1, 2}), group_of({3})};
  // The empty set matches nothing, and no group holds type 4 or 5. Either way, the rest must equal
  // the input and nothing may be removed.
  for (const std::unordered_set<std::uint64_t>& types :
       {std::unordered_set<std::uint64_t>{}, std::unordered_set<std::uint64_t>{4, 5}}) {
    auto [rest, removed] = Pcf::split_event_groups(pcf, types);
    EXPECT_EQ(rest, pcf);
    EXPECT_TRUE(removed.empty());
  }
}

}  // namespace
}  // namespace pcf
