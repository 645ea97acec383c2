/*
 * Tests of the unification step: each test writes .pcf texts into a temporary directory as traces
 * 0, 1, ..., builds Args from --types lists, runs unify_event_values and checks the per-trace
 * translation tables and rewritten models. The helpers for choosing and merging groups,
 * split_event_groups and TranslationTable are also tested directly. Failures are compared through
 * their print_debug text, either whole or by prefix.
 */
#include "tools/kelmotra_unir/unify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libs/support/testing/temp_dir.h"

namespace kelmotra_unir {
namespace {

namespace fs = std::filesystem;
using Entry = TranslationTable::Entry;
using Values = std::map<std::uint64_t, std::string>;

// An EVENT_TYPE block: "gradient type semantic" lines, then the values.
std::string block(std::vector<std::uint64_t> types, const Values& values, std::string semantic = "Kind") {
  std::string text = "EVENT_TYPE\n";
  for (std::uint64_t type : types) text += "0 " + std::to_string(type) + " " + semantic + "\n";
  // The VALUES header is written only when there are values, so a block can declare types alone.
  if (!values.empty()) text += "VALUES\n";
  for (const auto& [value, name] : values) text += std::to_string(value) + "   " + name + "\n";
  // The trailing blank lines keep blocks apart when tests concatenate several into one file.
  return text + "\n\n";
}

// Collecting into an ordered map lets EXPECT_EQ compare value-name pairs sorted by value, however
// group.values holds them.
Values values_of(const pcf::EventGroup& group) { return Values(group.values.begin(), group.values.end()); }

class Unify : public support::test::TempDirTest {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Writes one .pcf per text as traces 0, 1, ...
  std::map<std::size_t, fs::path> traces(const std::vector<std::string>& texts) {
    std::map<std::size_t, fs::path> paths;
    // The map key is the trace index, so paths[i] lines up with tables[i] and pcfs[i] in the
    // result.
    for (std::size_t i = 0; i < texts.size(); ++i) paths[i] = write(std::string("t").append(std::to_string(i)).append(".pcf"), texts[i]);
    return paths;
  }
  static Args types(std::vector<std::string> lists) {
    Args args;
    args.type_groups_str = std::move(lists);
    // parse_type_groups fills the parsed groups from type_groups_str; EXPECT rather than ASSERT
    // because a helper returning a value cannot use ASSERT.
    EXPECT_TRUE(parse_type_groups(args));
    return args;
  }
  // Records a failure and returns "" when the call succeeded; otherwise returns the outermost
  // message, followed by "\n\nCaused by:\n" and the causes when there are any.
  static std::string failure(const support::Result<Unification>& result) {
    EXPECT_FALSE(result);
    if (result) return "";
    std::string out;
    result.error().print_debug(out);
    return out;
  }
};

// Sorted by name, "a" (old 7) gets 1 and "b" (old 5) gets 2; entries() orders by value, so
// (10,5,2) comes before (10,7,1).
TEST_F(Unify, SortedNamesGetConsecutiveNumbers) {
  Args args = types({"10"});
  args.sorted_by_name = true;
  auto result = unify_event_values(args, traces({block({10}, {{5, "b"}, {7, "a"}})}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tables[0].entries(), (std::vector<Entry>{{10, 5, 2}, {10, 7, 1}}));
  ASSERT_EQ(result->pcfs[0].event_groups.size(), 1u);
  EXPECT_EQ(values_of(result->pcfs[0].event_groups[0]), (Values{{1, "a"}, {2, "b"}}));
}

// Value 0 keeps its number and gets no entry, yet its name "End" takes the first place, so "Run"
// is numbered 2 rather than 1.
TEST_F(Unify, ZeroIsNeverRenumberedButCountsAsAName) {
  auto result = unify_event_values(types({"10"}), traces({block({10}, {{0, "End"}, {3, "Run"}})}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tables[0].entries(), (std::vector<Entry>{{10, 3, 2}}));
  EXPECT_EQ(values_of(result->pcfs[0].event_groups[0]), (Values{{0, "End"}, {2, "Run"}}));
}

// Nothing changes, so both tables hold no entry, but each model still ends with the unified group.
TEST_F(Unify, TracesThatAgreeKeepTheirNumbers) {
  const std::string same = block({10}, {{1, "a"}, {2, "b"}});
  auto result = unify_event_values(types({"10"}), traces({same, same}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->tables[0].empty());
  EXPECT_TRUE(result->tables[1].empty());
  for (std::size_t i : {0u, 1u}) EXPECT_EQ(values_of(result->pcfs[i].event_groups.back()), (Values{{1, "a"}, {2, "b"}}));
}

TEST_F(Unify, SameNameUnderDifferentNumbersTakesTheFirstTracesNumber) {
  Args args = types({"10"});
  // With squashing off, a name that is new to the numbering keeps its own value: "c" stays 5 and
  // gets no entry.
  args.squash_values = false;
  auto result = unify_event_values(args, traces({block({10}, {{1, "a"}}), block({10}, {{2, "a"}, {5, "c"}})}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->tables[0].empty());
  EXPECT_EQ(result->tables[1].entries(), (std::vector<Entry>{{10, 2, 1}}));
  EXPECT_EQ(values_of(result->pcfs[1].event_groups.back()), (Values{{1, "a"}, {5, "c"}}));
}

TEST_F(Unify, NamesAreComparedByteForByte) {
  // "a  " with trailing spaces and "A" both differ from "a", so trace 1's old value 1 is
  // renumbered to 2 and its value 2 to 3.
  auto result = unify_event_values(types({"10"}), traces({block({10}, {{1, "a"}}), block({10}, {{1, "a  "}, {2, "A"}})}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tables[1].entries(), (std::vector<Entry>{{10, 1, 2}, {10, 2, 3}}));
}

// Trace 1 lacks type 10, yet it still gets a table (empty) and the unified group, which carries
// trace 0's "x" renumbered from 4 to 1, after its own group.
TEST_F(Unify, ATraceWithoutTheTypesGetsAnEmptyTableAndTheUnifiedGroup) {
  auto result = unify_event_values(
      types({"10"}), traces({block({10}, {{4, "x"}}), block({20}, {{1, "other"}}, "Other")}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->tables.contains(1));
  EXPECT_TRUE(result->tables[1].empty());
  const auto& groups = result->pcfs[1].event_groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].types.contains(20));
  EXPECT_TRUE(groups[1].types.contains(10));
  EXPECT_EQ(values_of(groups[1]), (Values{{1, "x"}}));
}

TEST_F(Unify, AWholeBlockIsTakenWithItsOtherTypes) {
  // Choosing 81000 pulls in the whole block, so 90000 is unified too and gets its own entries in
  // the table.
  auto result = unify_event_values(types({"81000"}), traces({block({81000, 90000}, {{5, "x"}})}));
  ASSERT_TRUE(result);
  const pcf::EventGroup& unified = result->pcfs[0].event_groups.back();
  EXPECT_TRUE(unified.types.contains(81000));
  EXPECT_TRUE(unified.types.contains(90000));
  EXPECT_EQ(result->tables[0].entries(), (std::vector<Entry>{{81000, 5, 1}, {90000, 5, 1}}));
}

// Both blocks map value 7. The later block comes first, so its semantic and its name "late" take
// the lead, and its entry for 7 is the one kept.
TEST_F(Unify, TheLaterOfTwoBlocksOfATypeIsHandledFirst) {
  auto result = unify_event_values(
      types({"10"}), traces({block({10}, {{7, "early"}}, "First") + block({10}, {{7, "late"}}, "Second")}));
  ASSERT_TRUE(result);
  const pcf::EventGroup& unified = result->pcfs[0].event_groups.back();
  EXPECT_EQ(unified.types.at(10).first, "Second");
  EXPECT_EQ(values_of(unified), (Values{{1, "late"}, {2, "early"}}));
  // First entry wins: value 7 keeps the later block's number.
  EXPECT_EQ(result->tables[0].entries(), (std::vector<Entry>{{10, 7, 1}}));
}

TEST_F(Unify, DisjointGroupsAreAppendedInOrderAndNumberedAlike) {
  // The unified groups are appended in the order of the --types list, not the file's order.
  // Without no_overlap_groups each group starts numbering at 1.
  auto result = unify_event_values(types({"10", "20"}),
                                   traces({block({20}, {{9, "p"}}) + block({10}, {{8, "q"}})}));
  ASSERT_TRUE(result);
  const auto& groups = result->pcfs[0].event_groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].types.contains(10));
  EXPECT_TRUE(groups[1].types.contains(20));
  EXPECT_EQ(result->tables[0].entries(), (std::vector<Entry>{{10, 8, 1}, {20, 9, 1}}));
}

// With no_overlap_groups the offset carries over: group 10 uses 1 to 3, so group 20's "p" becomes
// 4.
TEST_F(Unify, NoOverlapCarriesTheOffsetToTheNextGroup) {
  Args args = types({"10", "20"});
  args.no_overlap_groups = true;
  auto result = unify_event_values(
      args, traces({block({10}, {{4, "a"}, {5, "b"}, {6, "c"}}) + block({20}, {{1, "p"}})}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tables[0].entries(),
            (std::vector<Entry>{{10, 4, 1}, {10, 5, 2}, {10, 6, 3}, {20, 1, 4}}));
  EXPECT_EQ(values_of(result->pcfs[0].event_groups[1]), (Values{{4, "p"}}));
}

TEST_F(Unify, OverlappingGroupsBecomeOneSoRecordsAndPcfAgree) {
  // Alone, the second group would renumber the first group's names afresh while the tables kept
  // the first group's numbers.
  auto result = unify_event_values(types({"10", "30", "10,20"}),
                                   traces({block({10}, {{5, "a"}}) + block({20}, {{6, "b"}}) + block({30}, {{7, "c"}})}));
  ASSERT_TRUE(result);
  const auto& groups = result->pcfs[0].event_groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].types.contains(10));
  EXPECT_TRUE(groups[0].types.contains(20));
  EXPECT_TRUE(groups[1].types.contains(30));
  const Values merged = values_of(groups[0]);
  // Type 30 is numbered in the other group, so its values are not looked up in the merged one.
  for (const Entry& e : result->tables[0].entries()) {
    if (e.type == 30) continue;
    ASSERT_TRUE(merged.contains(e.new_value)) << e.type << ":" << e.value;
  }
  EXPECT_EQ(merged.size(), 2u);
}

TEST_F(Unify, BaseNamesKeepTheirNumbersAndNewNamesFollow) {
  Args args = types({"10"});
  args.use_pcf = write("base.pcf", block({10}, {{1, "x"}, {2, "y"}}, "Base")).string();
  // The base keeps x=1 and y=2, so the trace's "y" moves from 1 to 2 and the new "z" follows at 3.
  auto result = unify_event_values(args, traces({block({10}, {{1, "y"}, {2, "z"}})}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tables[0].entries(), (std::vector<Entry>{{10, 1, 2}, {10, 2, 3}}));
  const pcf::EventGroup& unified = result->pcfs[0].event_groups.back();
  EXPECT_EQ(values_of(unified), (Values{{1, "x"}, {2, "y"}, {3, "z"}}));
  // The unified group takes the base block's semantic, not the trace's.
  EXPECT_EQ(unified.types.at(10).first, "Base");
}

TEST_F(Unify, BaseFailuresStopTheUnification) {
  struct Case { std::string base; std::string message; };
  // First case: squash_values is left as Args sets it, and the base values 1 and 3 leave a gap.
  // Second case: the base repeats a name.
  const Case cases[] = {
      {block({10}, {{1, "x"}, {3, "y"}}),
       "when using squash-values and base-pcf together, the base-pcf must be pre-squshed"},
      {block({10}, {{1, "x"}, {2, "x"}}),
       "Fatal: Found repeated semantic in base pcf, last semantic will be used."},
  };
  for (const Case& c : cases) {
    Args args = types({"10"});
    args.use_pcf = write("base.pcf", c.base).string();
    EXPECT_EQ(failure(unify_event_values(args, traces({block({10}, {{1, "y"}})}))), c.message);
  }
  // A base holding none of the chosen types fails even with no traces; the message names the base
  // path and the types.
  Args args = types({"10"});
  args.use_pcf = write("base.pcf", block({11}, {{1, "x"}})).string();
  EXPECT_EQ(failure(unify_event_values(args, {})),
            "the base pcf " + *args.use_pcf + " has no event group holding any of the types 10");
}

TEST_F(Unify, TheBaseIsReadEvenWithoutTraces) {
  Args args = types({"10"});
  args.use_pcf = (dir_ / "missing.pcf").string();
  // rfind with position 0 tests for a prefix: a missing base fails at the reading step even though
  // there are no traces.
  EXPECT_EQ(failure(unify_event_values(args, {})).rfind("reading the base pcf files\n\nCaused by:\n    No such file", 0), 0u);
  args.use_pcf = write("bad.pcf", "NOT A PCF\n").string();
  // A base that exists but is not a .pcf fails at the parsing step instead.
  EXPECT_EQ(failure(unify_event_values(args, {})).rfind("parssing the base pcf file\n\nCaused by:\n", 0), 0u);
}

TEST_F(Unify, AllFilesAreReadBeforeAnyIsParsed) {
  // Trace 0 cannot be parsed and trace 1 is missing; the read error wins because every file is
  // read before any is parsed.
  std::map<std::size_t, fs::path> paths = traces({"NOT A PCF\n"});
  paths[1] = dir_ / "missing.pcf";
  EXPECT_EQ(failure(unify_event_values(types({"10"}), paths)).rfind("reading the pcf files\n\nCaused by:\n    No such file", 0), 0u);
}

TEST_F(Unify, ParseAndConversionFailuresNameTheirStep) {
  EXPECT_EQ(failure(unify_event_values(types({"10"}), traces({"NOT A PCF\n"}))).rfind("parssing the pcf file\n\nCaused by:\n", 0), 0u);
  // 18446744073709551616 is 2^64, one past UINT64_MAX. The text parses, but its type fails
  // conversion to an integer.
  const std::string too_large = "EVENT_TYPE\n0 18446744073709551616 Big\n";
  EXPECT_EQ(failure(unify_event_values(types({"10"}), traces({too_large}))).rfind("converting pcf file\n\nCaused by:\n", 0), 0u);
}

TEST_F(Unify, GroupChoiceFailsBeforeAnyFileIsRead) {
  // The trace path does not exist, so the group errors below show that group choice runs before
  // any read.
  std::map<std::size_t, fs::path> missing = {{0, dir_ / "missing.pcf"}};
  Args draskel;
  // The repeated profile is named only once in the message.
  draskel.profile = {Profile::draskel, Profile::draskel};
  EXPECT_EQ(failure(unify_event_values(draskel, missing)),
            "the profile draskel defines no event types; choose them with --types");
  EXPECT_EQ(failure(unify_event_values(Args{}, missing)),
            "user should have selected some types with (--types or --profile)");
}

TEST_F(Unify, AnEmptyGroupListLeavesEveryModelAsRead) {
  // An empty, successfully parsed --types list: no table is made for any trace, and the model
  // stays as read.
  Args args = types({});
  auto result = unify_event_values(args, traces({block({10}, {{5, "x"}})}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->tables.empty());
  ASSERT_EQ(result->pcfs[0].event_groups.size(), 1u);
  EXPECT_EQ(values_of(result->pcfs[0].event_groups[0]), (Values{{5, "x"}}));
}

TEST(MergeOverlappingGroups, MergesTransitivelyIntoTheFirstMember) {
  auto set = [](std::vector<TypeRange> r) { return TypeSet(std::move(r)); };
  struct Case { std::vector<TypeSet> in, out; };
  // Case 1: {3,5} meets both {1,3} and {5,7}, so all three become {1..7}. Case 3: {2,9} ties {9}
  // and {2} together, in the place of {9}.
  const Case cases[] = {
      {{set({{1, 3}}), set({{5, 7}}), set({{3, 5}})}, {set({{1, 7}})}},
      {{set({{10, 10}}), set({{20, 20}}), set({{10, 10}})}, {set({{10, 10}}), set({{20, 20}})}},
      {{set({{9, 9}}), set({{1, 1}}), set({{2, 2}}), set({{2, 2}, {9, 9}})}, {set({{2, 2}, {9, 9}}), set({{1, 1}})}},
      // Empty groups share nothing and stay where they are.
      {{set({}), set({{1, 1}}), set({})}, {set({}), set({{1, 1}}), set({})}},
      // Repeated profiles give the same groups as one.
      {{set({{81000, 81999}}), set({{82000, 82000}}), set({{81000, 81999}}), set({{82000, 82000}})},
       {set({{81000, 81999}}), set({{82000, 82000}})}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_overlapping_groups(c.in), c.out);
}

TEST(MergeGroupsMeetingInBlocks, MergesTransitivelyIntoTheFirstMember) {
  auto set = [](std::vector<TypeRange> r) { return TypeSet(std::move(r)); };
  auto model = [](std::vector<std::vector<std::uint64_t>> blocks) {
    pcf::Pcf pcf;
    for (const auto& types : blocks) {
      pcf::EventGroup& group = pcf.event_groups.emplace_back();
      for (std::uint64_t t : types) group.types[t] = {"T", 0};
    }
    return pcf;
  };
  struct Case {
    const char* name;
    std::vector<TypeSet> in;
    std::vector<pcf::Pcf> models;
    std::vector<TypeSet> out;
  };
  // Case 2: 10 and 20 each share a block only with 30, which is in no group, so they stay apart.
  // Case 3: block {4,2} joins 4 and 2 and block {2,99,1} joins 1 and 2, giving {1,2,4} in the
  // place of 1.
  const Case cases[] = {
      {"one block holds both groups", {set({{10, 10}}), set({{20, 20}})}, {model({{10, 20}})},
       {set({{10, 10}, {20, 20}})}},
      {"blocks holding one group each", {set({{10, 10}}), set({{20, 20}})},
       {model({{10, 30}, {20, 30}})}, {set({{10, 10}}), set({{20, 20}})}},
      // A chain through blocks of different files; the merge takes the first member's place.
      {"transitive across files", {set({{1, 1}}), set({{2, 2}}), set({{3, 3}}), set({{4, 4}})},
       {model({{4, 2}}), model({{90}, {2, 99, 1}})}, {set({{1, 2}, {4, 4}}), set({{3, 3}})}},
      {"ranges of a profile", {set({{81000, 81999}}), set({{82000, 82000}})},
       {model({{81005, 82000}})}, {set({{81000, 82000}})}},
      // Groups sharing a type merge even without a block.
      {"overlap without blocks", {set({{5, 5}}), set({{1, 1}}), set({{5, 6}})}, {},
       {set({{5, 6}}), set({{1, 1}})}},
      {"empty groups stay", {set({}), set({{7, 7}})}, {model({{7}})}, {set({}), set({{7, 7}})}},
  };
  for (const Case& c : cases) {
    std::vector<const pcf::Pcf*> models;
    // The pointers point into c.models, which outlives the call.
    for (const pcf::Pcf& m : c.models) models.push_back(&m);
    EXPECT_EQ(merge_groups_meeting_in_blocks(c.in, models), c.out) << c.name;
  }
}

TEST(SplitEventGroups, MovesMatchingGroupsOutLastFirst) {
  pcf::Pcf model;
  auto group = [](std::vector<std::uint64_t> types) {
    pcf::EventGroup g;
    for (std::uint64_t t : types) g.types[t] = {std::string("T").append(std::to_string(t)), 0};
    return g;
  };
  // The groups with type 2 are the first and the third; the group with no type holds nothing from
  // the set and stays.
  model.event_groups = {group({1, 2}), group({3}), group({2}), group({})};
  std::vector<pcf::EventGroup> removed = split_event_groups(model, TypeSet({{2, 2}}));
  EXPECT_EQ(model.event_groups, (std::vector<pcf::EventGroup>{group({3}), group({})}));
  EXPECT_EQ(removed, (std::vector<pcf::EventGroup>{group({2}), group({1, 2})}));
}

TEST(TranslationTable, FirstEntryWinsAndEveryEntryIsFound) {
  TranslationTable table;
  // An empty table answers nullptr before it probes.
  EXPECT_EQ(table.find(1, 1), nullptr);
  EXPECT_TRUE(table.insert(10, 3, 1));
  EXPECT_FALSE(table.insert(10, 3, 9));
  ASSERT_NE(table.find(10, 3), nullptr);
  EXPECT_EQ(*table.find(10, 3), 1u);
  // The swapped pair misses: 3 is below the only type so far, so the range check turns it away.
  EXPECT_EQ(table.find(3, 10), nullptr);
  // Enough entries to grow the table several times, over types on both sides of the first.
  for (std::uint64_t v = 0; v < 5000; ++v) {
    // Types 50000000..50000006 and 5..7 widen the type range on both sides of 10 while the slots
    // grow.
    table.insert(50000000 + v % 7, v, v + 100);
    table.insert(5 + v % 3, v, v + 200);
  }
  for (std::uint64_t v = 0; v < 5000; ++v) {
    ASSERT_NE(table.find(50000000 + v % 7, v), nullptr) << v;
    EXPECT_EQ(*table.find(50000000 + v % 7, v), v + 100);
    EXPECT_EQ(*table.find(5 + v % 3, v), v + 200);
    // Each value is inserted under just one of the seven large types, so the next type over must
    // miss.
    EXPECT_EQ(table.find(50000000 + (v + 1) % 7, v), nullptr);
  }
  // 1 + 2 x 5000: every pair is distinct, and types 5..7 never equal 10.
  EXPECT_EQ(table.size(), 10001u);
}

}  // namespace
}  // namespace kelmotra_unir
