/*
 * Checks the types-list parser, the range set, the profiles and the command line against exact
 * results. Parser cases compare the normalized ranges and, on failure, the whole rendered error
 * chain. TypeSet cases test membership and joining at the 64-bit edges. Command-line cases build
 * the real command with augment_args; they then either read the line back through from_arg_matches
 * or expect try_get_matches to refuse it.
 */
#include "tools/kelmotra_unir/args.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace kelmotra_unir {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Renders the error with its causes: the message, a blank line, "Caused by:" and the indented
// cause, compared whole by the failure tests.
std::string chain_debug(const support::Error& error) {
  std::string out;
  error.print_debug(out);
  return out;
}

TEST(ParseIntegerList, GivesTheUnionOfItsRanges) {
  struct Case { std::string_view text; std::vector<TypeRange> ranges; };
  // "3,1-2,2" shows that order and duplicates don't matter, since 1-2 and 3 touch and join into
  // {1,3}. "1-+3" shows a '+' accepted after the dash as well.
  const Case cases[] = {
      {"1-100,80", {{1, 100}}},
      {"5", {{5, 5}}},
      {"5-5", {{5, 5}}},
      {"3,1-2,2", {{1, 3}}},
      {"+5", {{5, 5}}},
      {"1-+3", {{1, 3}}},
      {"10,12", {{10, 10}, {12, 12}}},
      // A range whose end is below its start adds nothing, without error.
      {"7-3", {}},
      {"7-3,9", {{9, 9}}},
      // The whole 64-bit range is two numbers, not a table.
      {"0-18446744073709551615", {{0, kMax}}},
      {"18446744073709551615", {{kMax, kMax}}},
      {"18446744073709551614,18446744073709551615,3", {{3, 3}, {kMax - 1, kMax}}},
  };
  for (const Case& c : cases) {
    auto set = parse_integer_list(c.text);
    ASSERT_TRUE(set) << c.text;
    EXPECT_EQ(set->ranges(), c.ranges) << c.text;
  }
}

TEST(ParseIntegerList, NamesTheFirstBadNumberUnderTheListMessage) {
  struct Case { std::string_view text, cause; };
  // Empty items, and a dash with nothing before or after it, fail as empty numbers. "1-2-3" fails
  // because everything after the first dash, "2-3", is read as one number.
  const Case cases[] = {
      {"", "cannot parse integer from empty string"},
      {"1,,2", "cannot parse integer from empty string"},
      {"1,", "cannot parse integer from empty string"},
      {"-5", "cannot parse integer from empty string"},
      {"5-", "cannot parse integer from empty string"},
      {"1-2-3", "invalid digit found in string"},
      {"a", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"5-x", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      // The first bad item wins; later items are not looked at.
      {"x,18446744073709551616", "invalid digit found in string"},
      {"18446744073709551616,x", "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto set = parse_integer_list(c.text);
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(chain_debug(set.error()),
              "expects a list of integers (e.g. 1-100,80)\n\nCaused by:\n    " + std::string(c.cause))
        << c.text;
  }
}

TEST(ParseTypeGroups, KeepsOneGroupPerOptionInOrder) {
  Args args;
  args.type_groups_str = {"1-3", "2-5"};
  ASSERT_TRUE(parse_type_groups(args));
  ASSERT_TRUE(args.type_groups);
  ASSERT_EQ(args.type_groups->size(), 2u);
  EXPECT_EQ((*args.type_groups)[0].ranges(), (std::vector<TypeRange>{{1, 3}}));
  EXPECT_EQ((*args.type_groups)[1].ranges(), (std::vector<TypeRange>{{2, 5}}));
}

TEST(ParseTypeGroups, StopsAtTheFirstBadTextAndLeavesGroupsUnset) {
  Args args;
  // The second text fails, so the third's overflow is never reported and the group parsed from "1"
  // is not kept.
  args.type_groups_str = {"1", "x", "18446744073709551616"};
  auto parsed = parse_type_groups(args);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(chain_debug(parsed.error()),
            "expects a list of integers (e.g. 1-100,80)\n\nCaused by:\n    invalid digit found in string");
  EXPECT_FALSE(args.type_groups);
}

TEST(ParseTypeGroups, NoTypesGivesAnEmptyList) {
  Args args;
  // The profile shows that parse_type_groups reads only type_groups_str; with no texts it still
  // engages type_groups, with no groups.
  args.profile = {Profile::lopwen};
  ASSERT_TRUE(parse_type_groups(args));
  ASSERT_TRUE(args.type_groups);
  EXPECT_TRUE(args.type_groups->empty());
}

TEST(ProfileGroups, LopwenHasItsTwoGroupsAndDraskelNone) {
  std::vector<TypeSet> lopwen = Profile(Profile::lopwen).groups();
  ASSERT_EQ(lopwen.size(), 2u);
  EXPECT_EQ(lopwen[0].ranges(), (std::vector<TypeRange>{{81000, 81999}}));
  EXPECT_EQ(lopwen[1].ranges(), (std::vector<TypeRange>{{82000, 82000}}));
  EXPECT_TRUE(Profile(Profile::draskel).groups().empty());
  EXPECT_EQ(Profile::from_name("lopwen"), Profile(Profile::lopwen));
  EXPECT_FALSE(Profile::from_name("Lopwen"));
}

TEST(TypeSet, JoinsTouchingRangesAndAnswersMembership) {
  // {1,3},{4,4},{5,9} join into {1,9} because each starts one past the previous end. kMax-1 and
  // kMax touch and join too, which leaves kMax-2 outside.
  TypeSet set(std::vector<TypeRange>{{5, 9}, {1, 3}, {4, 4}, {20, 30}, {kMax, kMax}, {kMax - 1, kMax - 1}});
  EXPECT_EQ(set.ranges(), (std::vector<TypeRange>{{1, 9}, {20, 30}, {kMax - 1, kMax}}));
  for (std::uint64_t in : std::vector<std::uint64_t>{1, 9, 20, 30, kMax}) EXPECT_TRUE(set.contains(in)) << in;
  for (std::uint64_t out : std::vector<std::uint64_t>{0, 10, 19, 31, kMax - 2}) EXPECT_FALSE(set.contains(out)) << out;
}

TEST(TypeSet, IntersectsOnlyWhenATypeIsShared) {
  struct Case { std::vector<TypeRange> a, b; bool shared; };
  // Ranges meeting at an end share that type, as {1,3} and {3,5} share 3, while merely adjacent
  // ones like {1,3} and {4,5} share none. Every case is checked in both directions.
  const Case cases[] = {
      {{{1, 3}}, {{3, 5}}, true},
      {{{1, 3}}, {{4, 5}}, false},
      {{{1, 3}, {10, 12}}, {{5, 8}, {12, 20}}, true},
      {{{1, 3}, {10, 12}}, {{4, 9}, {13, 20}}, false},
      {{{0, kMax}}, {{kMax, kMax}}, true},
      {{}, {{0, kMax}}, false},
  };
  for (const Case& c : cases) {
    TypeSet a(c.a), b(c.b);
    EXPECT_EQ(a.intersects(b), c.shared);
    EXPECT_EQ(b.intersects(a), c.shared);
  }
}

// The options as the command line reads them back.
support::cli::ArgMatches parse(std::vector<std::string> line) {
  support::cli::Command cmd = Args::augment_args(support::cli::Command("unir"));
  auto result = cmd.try_get_matches(line);
  if (auto* error = std::get_if<support::cli::Error>(&result)) {
    ADD_FAILURE() << error->message();
    return {};
  }
  return std::get<support::cli::ArgMatches>(std::move(result));
}

TEST(ArgsFromArgMatches, ReadsDefaultsAndGivenOptions) {
  // Only -t 1 is given, so every other field shows its default.
  auto defaults = Args::from_arg_matches(parse({"-t", "1"}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->type_groups_str, std::vector<std::string>{"1"});
  EXPECT_TRUE(defaults->profile.empty());
  EXPECT_FALSE(defaults->no_overlap_groups);
  EXPECT_TRUE(defaults->squash_values);
  EXPECT_FALSE(defaults->sorted_by_name);
  EXPECT_FALSE(defaults->compress);
  EXPECT_FALSE(defaults->use_pcf);
  EXPECT_EQ(defaults->sufix, "juntar");
  EXPECT_FALSE(defaults->type_groups);

  // Repeated --profile values are kept in command-line order. An empty --sufix passes the command
  // line, because the run checks the suffix later.
  auto given = Args::from_arg_matches(parse({"-p", "lopwen", "--profile", "draskel",
                                             "--no-squash-values", "-c", "--base-pcf", "b.pcf",
                                             "--sufix", ""}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->profile, (std::vector<Profile>{Profile::lopwen, Profile::draskel}));
  EXPECT_FALSE(given->squash_values);
  EXPECT_TRUE(given->compress);
  EXPECT_EQ(given->use_pcf, "b.pcf");
  EXPECT_EQ(given->sufix, "");
}

TEST(ArgsAugmentArgs, RefusesTheDocumentedCombinations) {
  // Each line must be refused by the command-line parser itself, before from_arg_matches is ever
  // reached.
  const std::vector<std::string> lines[] = {
      // Neither --types nor --profile, or both.
      {},
      {"-c"},
      {"-t", "1", "-p", "lopwen"},
      // Profiles are compared case for case.
      {"-p", "Lopwen"},
      // Ordering and spreading values need squashing.
      {"-t", "1", "--no-overlap-types", "--no-squash-values"},
      {"-t", "1", "--sort-values-by-name", "--no-squash-values"},
      // Single options given twice, and an option without its value.
      {"-t", "1", "--sufix", "a", "--sufix", "b"},
      {"-t", "1", "--base-pcf", "a", "--base-pcf", "b"},
      {"-t", "1", "-c", "-c"},
      {"-t"},
  };
  for (const std::vector<std::string>& line : lines) {
    support::cli::Command cmd = Args::augment_args(support::cli::Command("unir"));
    auto result = cmd.try_get_matches(line);
    EXPECT_TRUE(std::holds_alternative<support::cli::Error>(result)) << ::testing::PrintToString(line);
  }
  // Accepted together.
  EXPECT_TRUE(Args::from_arg_matches(parse({"-t", "1", "--no-overlap-types", "--sort-values-by-name"})));
}

}  // namespace
}  // namespace kelmotra_unir
