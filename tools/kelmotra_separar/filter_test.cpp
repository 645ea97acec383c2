/*
 * Tests Filter, first split_event's partition of an event's pairs on its own, then filters writing
 * real trace files in a temporary directory. FilterOnDisk offers lines to a list of filters in
 * order, as the tool does, both as parsed records through apply and as located lines through
 * apply_line, then completes each filter so that its file can be read back. Other tests cover
 * output naming and compression, failures of creation and of writing, the taking rules of each
 * FilterKind, and how finish removes an empty output or copies .pcf and .row within an
 * FsTransaction.
 */
#include "tools/kelmotra_separar/filter.h"

#include <cerrno>
#include <fstream>
#include <optional>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "libs/support/file.h"
#include "libs/support/testing/temp_dir.h"

namespace kelmotra_separar {
namespace {

namespace fs = std::filesystem;
using kelmotra_utils::PathBuilder;

// A line that fails to parse is reported as a failure but still yields a default record, so the
// test goes on.
prv::TraceRecord parse(std::string_view line) {
  auto record = prv::TraceRecord::parse(line);
  EXPECT_TRUE(record) << line;
  return record ? std::move(*record) : prv::TraceRecord();
}

std::string print(const prv::TraceRecord& record) {
  std::string out;
  record.print(out);
  return out;
}

std::string print(const prv::Event& event) {
  std::string out;
  event.print(out);
  return out;
}

// One inclusive range; both 81000 and 82000 belong to it, while 80999 and 82001 do not.
const std::vector<EventTypeRange> lopwen = {{81000, 82000}};

TEST(FilterSplitEvent, MovesMatchingPairsAndKeepsOrderOnBothSides) {
  struct Case {
    std::string_view line;
    std::string_view taken;      // empty: no taken part
    std::string_view remainder;  // empty: no remainder
  };
  const Case cases[] = {
      // Both range ends belong to it; order is kept on both sides.
      {"2:0:1:1:1:100:81000:1:50000001:2:82000:3", "2:0:1:1:1:100:81000:1:82000:3", "2:0:1:1:1:100:50000001:2"},
      {"2:0:1:1:1:100:81000:7", "2:0:1:1:1:100:81000:7", ""},
      {"2:0:1:1:1:100:80999:7:82001:8", "", "2:0:1:1:1:100:80999:7:82001:8"},
      // An event without pairs has neither part.
      {"2:0:1:1:1:100", "", ""},
  };
  for (const Case& c : cases) {
    prv::Event taken;
    // Pre-filled pairs would show up in the taken print if split_event appended to them instead of
    // dropping them.
    taken.pairs = {{1, 1}, {2, 2}};  // stale pairs from an earlier split must not leak
    prv::TraceRecord record = parse(c.line);
    const Split split = Filter::split_event(lopwen, record.event(), taken);
    EXPECT_EQ(split.taken, !c.taken.empty()) << c.line;
    EXPECT_EQ(split.remainder, !c.remainder.empty()) << c.line;
    // Each side is compared only when it exists, since taken is left alone on no match.
    if (split.taken) {
      EXPECT_EQ(print(taken), c.taken) << c.line;
    }
    if (split.remainder) {
      EXPECT_EQ(print(record), c.remainder) << c.line;
    }
  }
}

TEST(FilterSplitEvent, AnyOfSeveralRangesMatches) {
  prv::TraceRecord record = parse("2:0:1:1:1:100:5:1:10:2:15:3");
  prv::Event taken;
  // Types 5 and 15 each fall in one of the two ranges, and type 10 in neither, so it alone stays
  // in the record.
  const Split split = Filter::split_event({{5, 5}, {15, 20}}, record.event(), taken);
  ASSERT_TRUE(split.taken && split.remainder);
  EXPECT_EQ(print(taken), "2:0:1:1:1:100:5:1:15:3");
  EXPECT_EQ(print(record), "2:0:1:1:1:100:10:2");
}

class FilterOnDisk : public support::test::TempDirTest {
 protected:
  // All outputs lie beside the base "t", as t.<name>.prv or t.<name>.prv.gz.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    auto base = PathBuilder::create(dir_ / "t");
    ASSERT_TRUE(base);
    base_.emplace(std::move(*base));
  }

  // A failed create is reported here, and the test stops at the dereference.
  Filter make(std::string name, FilterKind kind) {
    auto filter = Filter::create(std::move(name), *base_, std::move(kind));
    EXPECT_TRUE(filter);
    return std::move(*filter);
  }

  // Read only after complete(); before that, buffered bytes may not have reached the file.
  std::string contents(const Filter& filter) {
    auto text = support::read_file(filter.output().prv_path());
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }

  // Offers each line to the filters in order, as the tool does, and returns what is left of
  // each line after the last filter ("" when it was used up).
  std::vector<std::string> route(std::vector<Filter>& filters, const std::vector<std::string_view>& lines) {
    std::vector<std::string> left;
    for (std::string_view line : lines) {
      prv::TraceRecord record = parse(line);
      // remains starts true, so a record that every filter passes on is printed as left; a failed
      // apply counts as used up and stops the line.
      bool remains = true;
      for (Filter& filter : filters) {
        auto applied = filter.apply(record);
        EXPECT_TRUE(applied) << line;
        remains = applied && *applied;
        if (!remains) break;
      }
      left.push_back(remains ? print(record) : "");
    }
    // complete() flushes each writer, so that contents() sees every byte.
    for (Filter& filter : filters) EXPECT_TRUE(filter.complete()) << filter.name();
    return left;
  }

  // As `route`, through apply_line for the lines RecordFields takes, as the tool routes them.
  void route_located(std::vector<Filter>& filters, const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines) {
      // The scanned view lies inside a padded string, so that padding_before bytes precede the
      // line and padding_after bytes follow it within the same buffer.
      const std::string padded = std::string(prv::RecordFields::padding_before, ' ') + std::string(line) +
                                 std::string(prv::RecordFields::padding_after, ' ');
      prv::RecordFields fields;
      ASSERT_TRUE(fields.scan(std::string_view(padded).substr(prv::RecordFields::padding_before, line.size())))
          << line;
      std::vector<PendingPair> pending;
      // Fields are numbered from the one after the record kind: in
      // "2:0:1:1:1:101:81000:7:50000001:3", field 4 is the time 101, and pair i's type is field
      // 5+2i, giving 81000 and 50000001.
      for (std::size_t i = 0; 5 + 2 * i < fields.size(); ++i) pending.push_back({i, fields.value(5 + 2 * i)});
      for (Filter& filter : filters) {
        auto applied = filter.apply_line(fields, pending);
        EXPECT_TRUE(applied) << line;
        // As in route: stop at the first filter that leaves no remainder; pending loses the pairs
        // each filter takes.
        if (!applied || !*applied) break;
      }
    }
    for (Filter& filter : filters) EXPECT_TRUE(filter.complete()) << filter.name();
  }

  std::optional<PathBuilder> base_;
};

// The same lines, routed through two identical sets of filters, must give byte-identical files and
// the same empty flags. For example, in the first line mpi takes 50000001:3 and 50000002:0, lopwen
// takes 81000:7 and 60000002:4, and others gets 40000003:1. Of the states, only 0 to 10000 with
// value 1 lasts at least 5000 with a listed value; the others go to "others".
TEST_F(FilterOnDisk, LocatedLinesAreRoutedAsTheirRecords) {
  const std::vector<std::string_view> lines = {
      "2:0:1:1:1:100:50000001:3:81000:7:40000003:1:60000002:4:50000002:0",
      "2:0:1:1:1:101:81000:7:50000001:3",
      // Runs of neighbouring pairs taken and left, in both orders.
      "2:0:1:1:1:101:50000001:1:50000002:2:81000:3:50000003:4:7:7:8:8:60000001:9",
      "2:0:1:1:1:101:7:7:81000:1:81001:2:50000001:3:8:8:50000002:4:50000003:5",
      "2:0:1:1:1:102:50000001:3",
      "2:0:1:1:1:103:40000003:1",
      "2:0:1:1:1:104",
      "1:0:1:1:1:0:100:1",
      "1:0:1:1:1:0:10000:1",
      "1:0:1:1:1:20000:10000:1",
      "1:0:1:1:1:0:10000:2",
      "3:0:1:1:1:10:11:0:1:2:1:12:13:64:5",
  };
  // The order matters: profiles first, then useful states, then others, which takes whatever is
  // left.
  auto make_set = [&](const std::string& prefix) {
    std::vector<Filter> filters;
    filters.push_back(make(prefix + "mpi", EventTypes{{{50000000, 59000000}}}));
    filters.push_back(make(prefix + "lopwen", EventTypes{{{81000, 82000}, {60000000, 60000002}}}));
    filters.push_back(make(prefix + "useful", UsefulStates{{1, 7}, 5000}));
    filters.push_back(make(prefix + "others", Others{}));
    return filters;
  };
  std::vector<Filter> parsed = make_set("p");
  std::vector<Filter> located = make_set("l");
  route(parsed, lines);
  route_located(located, lines);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(contents(located[i]), contents(parsed[i])) << parsed[i].name();
    EXPECT_EQ(located[i].empty(), parsed[i].empty()) << parsed[i].name();
  }
  // Only mpi's pairs remain, in their order; the pairless line "…104" is used up at mpi without
  // being written.
  EXPECT_EQ(contents(parsed[0]),
            "2:0:1:1:1:100:50000001:3:50000002:0\n2:0:1:1:1:101:50000001:3\n"
            "2:0:1:1:1:101:50000001:1:50000002:2:50000003:4\n2:0:1:1:1:101:50000001:3:50000002:4:50000003:5\n"
            "2:0:1:1:1:102:50000001:3\n");
  // Without profiles, an event without pairs reaches others whole.
  std::vector<Filter> only_others;
  // Others takes events whole, a pairless one included, because the check for no pairs lies only
  // in the EventTypes branch.
  only_others.push_back(make("oothers", Others{}));
  route_located(only_others, {"2:0:1:1:1:104", "2:0:1:1:1:105:7:7"});
  EXPECT_EQ(contents(only_others[0]), "2:0:1:1:1:104\n2:0:1:1:1:105:7:7\n");
}

TEST_F(FilterOnDisk, CreatesItsTraceFileAtOnceBesideTheBase) {
  Filter filter = make("mpi", EventTypes{{{50000000, 59000000}}});
  // The name goes between the base and ".prv", and the file exists as soon as create returns.
  EXPECT_EQ(filter.output().prv_path(), dir_ / "t.mpi.prv");
  EXPECT_TRUE(fs::exists(dir_ / "t.mpi.prv"));
  EXPECT_TRUE(filter.empty());
}

TEST_F(FilterOnDisk, CompressedBaseGivesCompressedOutput) {
  // The gzip magic bytes 1f 8b at the start show that the output of a compressed base is
  // compressed.
  base_->set_compressed(true);
  Filter filter = make("omp", EventTypes{{{60000000, 69999999}}});
  ASSERT_TRUE(filter.complete());
  EXPECT_EQ(filter.output().prv_path(), dir_ / "t.omp.prv.gz");
  EXPECT_EQ(contents(filter).substr(0, 2), "\x1f\x8b");
}

// The parent directory does not exist, so the writer cannot be created; display shows only the
// outermost context.
TEST_F(FilterOnDisk, CreationFailureNamesTheWriter) {
  auto base = PathBuilder::create(dir_ / "missing" / "t");
  ASSERT_TRUE(base);
  auto filter = Filter::create("mpi", *base, Others{});
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().display(), "creating prv writer");
}

// mpi leaves 81000:7:40000003:1, lopwen leaves 40000003:1, and flushing takes all of that, so
// nothing is left and every output is non-empty.
TEST_F(FilterOnDisk, EventPairsGoToTheFirstProfileThatTakesThem) {
  std::vector<Filter> filters;
  filters.push_back(make("mpi", EventTypes{{{50000000, 59000000}}}));
  filters.push_back(make("lopwen", EventTypes{{{81000, 82000}}}));
  filters.push_back(make("flushing", EventTypes{{{40000003, 40000003}}}));
  const auto left = route(filters, {"2:0:1:1:1:100:50000001:3:81000:7:40000003:1"});
  EXPECT_EQ(left, std::vector<std::string>{""});
  EXPECT_EQ(contents(filters[0]), "2:0:1:1:1:100:50000001:3\n");
  EXPECT_EQ(contents(filters[1]), "2:0:1:1:1:100:81000:7\n");
  EXPECT_EQ(contents(filters[2]), "2:0:1:1:1:100:40000003:1\n");
  for (const Filter& filter : filters) EXPECT_FALSE(filter.empty()) << filter.name();
}

// States and communications pass mpi unchanged and are taken whole by others; the pairless event
// reports no remainder at mpi, so it never reaches others.
TEST_F(FilterOnDisk, UnmatchedPartsPassOnToOthers) {
  std::vector<Filter> filters;
  filters.push_back(make("mpi", EventTypes{{{50000000, 59000000}}}));
  filters.push_back(make("others", Others{}));
  const auto left = route(filters, {
                                       "2:0:1:1:1:100:50000001:3:81000:7:40000003:1",
                                       "1:0:1:1:1:0:100:1",
                                       "3:0:1:1:1:10:11:0:1:2:1:12:13:64:5",
                                       "2:0:1:1:1:100",  // no pairs: used up by the first EventTypes
                                   });
  EXPECT_EQ(left, (std::vector<std::string>{"", "", "", ""}));
  EXPECT_EQ(contents(filters[0]), "2:0:1:1:1:100:50000001:3\n");
  EXPECT_EQ(contents(filters[1]),
            "2:0:1:1:1:100:81000:7:40000003:1\n"
            "1:0:1:1:1:0:100:1\n"
            "3:0:1:1:1:10:11:0:1:2:1:12:13:64:5\n");
}

// Header and comment lines are Other: each filter writes them and passes them on unchanged, yet
// stays empty, so finish would delete these files.
TEST_F(FilterOnDisk, OtherLinesReachEveryFilterWithoutMakingItNonEmpty) {
  std::vector<Filter> filters;
  filters.push_back(make("mpi", EventTypes{{{50000000, 59000000}}}));
  filters.push_back(make("useful_5us", UsefulStates{{1}, 5000}));
  const auto left = route(filters, {"#Paraver (01/01/2024 at 10:00):1000_ns:0:1:1(1:1)", "c:1:1:1"});
  EXPECT_EQ(left, (std::vector<std::string>{"#Paraver (01/01/2024 at 10:00):1000_ns:0:1:1(1:1)", "c:1:1:1"}));
  for (const Filter& filter : filters) {
    EXPECT_TRUE(filter.empty()) << filter.name();
    EXPECT_EQ(contents(filter), "#Paraver (01/01/2024 at 10:00):1000_ns:0:1:1(1:1)\nc:1:1:1\n") << filter.name();
  }
}

// 6000 - 1000 = 5000 meets a minimum of 5000, and 5999 falls one short; with end before begin the
// duration is 0, so it passes only with a minimum of 0. A state is taken whole or not at all, so
// the record is never changed, and apply returns false exactly when it was taken.
TEST_F(FilterOnDisk, UsefulStatesTakeLongStatesOfTheListedValues) {
  struct Case {
    std::string_view line;
    std::uint64_t min_duration;
    bool taken;
  };
  const Case cases[] = {
      {"1:0:1:1:1:1000:6000:1", 5000, true},   // exactly the minimum
      {"1:0:1:1:1:1000:5999:1", 5000, false},  // one short
      {"1:0:1:1:1:1000:9000:2", 5000, false},  // another state value
      {"1:0:1:1:1:6000:1000:1", 5000, false},  // end before begin lasts 0
      {"1:0:1:1:1:6000:1000:1", 0, true},
      {"2:0:1:1:1:1000:1:1", 0, false},  // events and communications are never taken
      {"3:0:1:1:1:10:11:0:1:2:1:12:13:64:5", 0, false},
  };
  for (const Case& c : cases) {
    Filter filter = make("useful", UsefulStates{{1}, c.min_duration});
    prv::TraceRecord record = parse(c.line);
    auto applied = filter.apply(record);
    ASSERT_TRUE(applied) << c.line;
    EXPECT_EQ(*applied, !c.taken) << c.line;
    EXPECT_EQ(filter.empty(), !c.taken) << c.line;
    EXPECT_EQ(print(record), c.line) << "a record passed on unchanged: " << c.line;
    ASSERT_TRUE(filter.complete());
    EXPECT_EQ(contents(filter), c.taken ? std::string(c.line) + "\n" : "") << c.line;
  }
}

// 20000 lines through one writer check that buffered output keeps its order.
TEST_F(FilterOnDisk, ManyLinesAreWrittenInOrderAcrossBlocks) {
  Filter filter = make("others", Others{});
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "1:0:1:1:1:" + std::to_string(i) + ":" + std::to_string(i + 1) + ":1";
    prv::TraceRecord record = parse(line);
    ASSERT_TRUE(filter.apply(record));
    expected += line + "\n";
  }
  ASSERT_TRUE(filter.complete());
  EXPECT_EQ(contents(filter), expected);
}

// create opens the device through the symlink, so writes go to /dev/full.
TEST_F(FilterOnDisk, WriteFailureSaysWrittingRecord) {
  // Every write to /dev/full fails with ENOSPC.
  fs::create_symlink("/dev/full", dir_ / "t.full.prv");
  Filter filter = make("full", Others{});
  prv::TraceRecord record = parse("1:0:1:1:1:0:1:1");
  support::Result<void> failed;
  // The writer buffers; the failure shows once a full buffer reaches the device.
  for (int i = 0; i < (1 << 22) && failed; ++i) {
    auto applied = filter.apply(record);
    if (!applied) failed = std::move(applied).error();
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "writting record");
  EXPECT_EQ(failed.error().root_os_code(), ENOSPC);
  // The line counted as taken even though its write failed, because write_taken clears empty_
  // before it writes.
  EXPECT_FALSE(filter.empty());
}

// A taken record makes the output non-empty, so finish_others copies in.pcf and in.row; they
// appear under the output's names once the transaction commits.
TEST_F(FilterOnDisk, FinishCopiesPcfAndRowOfANonEmptyOutput) {
  auto input = PathBuilder::create(dir_ / "in.prv");
  ASSERT_TRUE(input);
  { std::ofstream(input->pcf_path()) << "pcf"; }
  { std::ofstream(input->row_path()) << "row"; }
  Filter filter = make("others", Others{});
  prv::TraceRecord record = parse("1:0:1:1:1:0:1:1");
  ASSERT_TRUE(filter.apply(record));
  ASSERT_TRUE(filter.complete());
  {
    kelmotra_utils::FsTransaction transaction;
    ASSERT_TRUE(filter.finish_others(transaction, *input));
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_EQ(*support::read_file(dir_ / "t.others.pcf"), "pcf");
  EXPECT_EQ(*support::read_file(dir_ / "t.others.row"), "row");
  EXPECT_TRUE(fs::exists(dir_ / "t.others.prv"));
}

// An empty output's trace is removed through the transaction, and nothing is copied, so missing
// in.pcf and in.row are no error.
TEST_F(FilterOnDisk, FinishRemovesTheTraceOfAnEmptyOutputAndNeedsNoPcf) {
  auto input = PathBuilder::create(dir_ / "in.prv");  // no in.pcf, no in.row
  ASSERT_TRUE(input);
  Filter filter = make("lopwen", EventTypes{{{81000, 82000}}});
  ASSERT_TRUE(filter.complete());
  {
    kelmotra_utils::FsTransaction transaction;
    ASSERT_TRUE(filter.finish(transaction, *input));
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_FALSE(fs::exists(dir_ / "t.lopwen.prv"));
  EXPECT_FALSE(fs::exists(dir_ / "t.lopwen.prv.temp"));
  EXPECT_FALSE(fs::exists(dir_ / "t.lopwen.pcf"));
}

// The .pcf is copied before the .row, so its ENOENT ends finish before any row copy is made; the
// transaction is never committed.
TEST_F(FilterOnDisk, FinishFailsOnAMissingPcfBeforeCopyingTheRow) {
  auto input = PathBuilder::create(dir_ / "in.prv");
  ASSERT_TRUE(input);
  { std::ofstream(input->row_path()) << "row"; }
  Filter filter = make("others", Others{});
  prv::TraceRecord record = parse("1:0:1:1:1:0:1:1");
  ASSERT_TRUE(filter.apply(record));
  ASSERT_TRUE(filter.complete());
  kelmotra_utils::FsTransaction transaction;
  auto finished = filter.finish(transaction, *input);
  ASSERT_FALSE(finished);
  const auto* os = dynamic_cast<const support::OsError*>(&finished.error().cause());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code(), ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "t.others.row"));
}

}  // namespace
}  // namespace kelmotra_separar
