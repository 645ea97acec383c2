#include "tools/kelmotra_sincronitzar/kelmotra_sincronitzar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/trace_io.h"
#include "libs/support/testing/temp_dir.h"

namespace kelmotra_sincronitzar {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

TEST(ParseRefEvent, FillsThePairOrLeavesItAbsent) {
  struct Case {
    std::optional<std::string> text;
    std::optional<RefEvent> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"50000003:31", RefEvent{50000003, 31}},
      {"+7:00", RefEvent{7, 0}},
      {"18446744073709551615:18446744073709551615", RefEvent{max_u64, max_u64}},
  };
  for (const Case& c : cases) {
    Args args;
    args.ref_event_str = c.text;
    auto parsed = parse_ref_event(args);
    ASSERT_TRUE(parsed) << c.text.value_or("(none)");
    EXPECT_EQ(args.ref_event, c.expected) << c.text.value_or("(none)");
  }
}

TEST(ParseRefEvent, SaysWhyATextIsNoEvent) {
  const std::string type = "building reference event\n\nCaused by:\n    0: expected a u64 when parsing event type\n    1: ";
  const std::string value = "building reference event\n\nCaused by:\n    0: expected a u64 when parsing event value\n    1: ";
  struct Case {
    std::string text, debug;
  };
  const Case cases[] = {
      {"50000003", "building reference event\n\nCaused by:\n    parsing value from event"},
      {"x", type + "invalid digit found in string"},
      {"", type + "cannot parse integer from empty string"},
      {"-1:2", type + "invalid digit found in string"},
      {" 1:2", type + "invalid digit found in string"},
      {"18446744073709551616:1", type + "number too large to fit in target type"},
      // The type is looked at before the value is known to be missing.
      {"x:", type + "invalid digit found in string"},
      {"1:", value + "cannot parse integer from empty string"},
      {"1:x", value + "invalid digit found in string"},
      {"1:2 ", value + "invalid digit found in string"},
      // A bad value wins over a third piece.
      {"1:x:3", value + "invalid digit found in string"},
      {"1:2:3", "building reference event\n\nCaused by:\n    event does not follow TYPE:VALUE format"},
      {"1:2:", "building reference event\n\nCaused by:\n    event does not follow TYPE:VALUE format"},
  };
  for (const Case& c : cases) {
    Args args;
    args.ref_event_str = c.text;
    auto parsed = parse_ref_event(args);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().debug(), c.debug) << c.text;
    EXPECT_FALSE(args.ref_event) << c.text;
  }
}

// A trace written to a temporary directory, read back through a RecordReader.
class FindReferenceEvent : public support::test::TempDirTest {
 protected:
  ReferenceSpans find(const std::vector<std::string_view>& lines, RefEvent ref = default_ref_event,
                      std::uint64_t occurence = 1) {
    const std::filesystem::path prv = dir_ / "t.prv";
    {
      std::ofstream out(prv, std::ios::binary | std::ios::trunc);
      out << "#Paraver (01/01/2024 at 00:00):1000_ns:0:1:2(1:1,1:1)\n";
      for (std::string_view line : lines) out << line << '\n';
    }
    auto paths = kelmotra_utils::PathBuilder::create(prv);
    EXPECT_TRUE(paths);
    auto reader = prv::open_prv_reader(*paths);
    EXPECT_TRUE(reader);
    auto spans = find_reference_event(prv::LineScanner(std::move(*reader), "t.prv"), ref, occurence);
    EXPECT_TRUE(spans) << spans.error().debug();
    return spans ? *spans : ReferenceSpans{};
  }
};

TEST_F(FindReferenceEvent, SpanRunsFromTheOccurrenceToTheNextValueZero) {
  const ReferenceSpans spans = find({
      "2:1:1:1:1:100:50000003:31",
      "1:1:1:1:1:0:50000003:2",            // a state is never looked at
      "2:2:1:2:1:120:40000000:31:50000003:31",
      "2:1:1:1:1:300:50000003:7",          // other values are ignored
      "2:1:1:1:1:500:50000003:0",
      "2:2:1:2:1:800:50000003:0",
      "2:1:1:3:1:900:50000003:0",          // a close without an open start
  });
  EXPECT_EQ(spans, (ReferenceSpans{{1, {100, 400}}, {2, {120, 680}}}));
}

TEST_F(FindReferenceEvent, MatchesNumbersNotTheirSpelling) {
  const ReferenceSpans spans = find({
      "2:1:1:1:1:100:+050000003:031",
      "2:1:1:1:1:50000003:1:0",          // the type's digits elsewhere: no pair of the type
      "2:1:1:1:1:400:0050000003:+0",
      "2:1:1:2:1:100:50000003:31",
      "2:1:1:2:1:300:50000003:0:5",      // unparsable: never seen
      "2:1:1:2:1:500:150000003:0",       // another type that holds the digits
      "2:1:1:2:1:600:500000031:0",
      "1:1:1:2:1:700:50000003:0",        // a state
      "2:1:1:2:1:900:50000003:00",
  });
  EXPECT_EQ(spans, (ReferenceSpans{{1, {100, 300}}, {2, {100, 800}}}));
  EXPECT_EQ(find({"2:1:1:1:1:5:0:7", "2:1:1:1:1:9:00:0"}, RefEvent{0, 7}), (ReferenceSpans{{1, {5, 4}}}));
}

TEST_F(FindReferenceEvent, CountsOccurrencesOverAllThreadsOfATask) {
  const ReferenceSpans spans = find(
      {
          "2:1:1:1:1:100:50000003:31",
          "2:1:1:1:1:150:50000003:0",  // before the counting occurrence: changes nothing
          "2:2:2:1:2:200:50000003:31",  // another thread, another application, the same task
          "2:1:1:1:1:250:50000003:31",  // a third occurrence does not move the start
          "2:1:1:1:1:400:50000003:0",
      },
      default_ref_event, 2);
  EXPECT_EQ(spans, (ReferenceSpans{{1, {200, 200}}}));
}

TEST_F(FindReferenceEvent, OneEventMayOpenAndCloseItsSpan) {
  EXPECT_EQ(find({"2:1:1:4:1:70:50000003:31:50000003:0"}), (ReferenceSpans{{4, {70, 0}}}));
  // The close comes first in the pairs, so it finds no open start.
  EXPECT_EQ(find({"2:1:1:4:1:70:50000003:0:50000003:31"}), ReferenceSpans{});
}

TEST_F(FindReferenceEvent, EventsAfterTheSpanAreNotLookedAt) {
  const ReferenceSpans spans = find({
      "2:1:1:1:1:100:50000003:31",
      "2:1:1:1:1:200:50000003:0",
      "2:1:1:1:1:300:50000003:31",
      "2:1:1:1:1:400:50000003:0",
  });
  EXPECT_EQ(spans, (ReferenceSpans{{1, {100, 100}}}));
}

TEST_F(FindReferenceEvent, DurationWrapsSoTheEndIsTheCloseTime) {
  const ReferenceSpans spans = find({"2:1:1:1:1:500:50000003:31", "2:1:1:1:1:100:50000003:0"});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans.at(1).duration, max_u64 - 399);
  EXPECT_EQ(spans.at(1).end(), 100u);
}

TEST_F(FindReferenceEvent, SomeSearchesNeverCompleteASpan) {
  const std::vector<std::string_view> lines = {
      "2:1:1:1:1:100:7:31", "2:1:1:1:1:200:7:0", "2:1:1:1:1:300:7:0",
      "2:1:1:2:1:100:7:31",  // task 2 never closes
  };
  EXPECT_EQ(find(lines, RefEvent{7, 31}, 0), ReferenceSpans{}) << "occurrence 0";
  EXPECT_EQ(find(lines, RefEvent{7, 0}, 1), ReferenceSpans{}) << "value 0 counts as occurrence";
  EXPECT_EQ(find(lines, RefEvent{7, 31}, 2), ReferenceSpans{}) << "fewer occurrences than N";
  EXPECT_EQ(find(lines, RefEvent{7, 31}, 1), (ReferenceSpans{{1, {100, 100}}}));
  // Bad lines are dropped: the unparsable close is never seen.
  EXPECT_EQ(find({"2:1:1:1:1:100:7:31", "2:1:1:1:1:200:7:0:9", "2:1:1:1:1:250:7:0"}, RefEvent{7, 31}),
            (ReferenceSpans{{1, {100, 150}}}));
}

TEST(MakeShiftMap, ShiftsEveryTaskToTheLatestEnd) {
  auto shifts = make_shift_map({{1, {100, 400}}, {2, {120, 680}}, {3, {0, 800}}});
  ASSERT_TRUE(shifts);
  EXPECT_EQ(*shifts, (ShiftMap{{1, 300}, {2, 0}, {3, 0}}));
  // Ends compare modulo 2^64: a wrapped duration still ends at its close time.
  auto wrapped = make_shift_map({{1, {500, max_u64 - 399}}, {2, {0, 150}}});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, (ShiftMap{{1, 50}, {2, 0}}));
}

TEST(MakeShiftMap, NoSpanIsAFailure) {
  auto shifts = make_shift_map({});
  ASSERT_FALSE(shifts);
  EXPECT_EQ(shifts.error().debug(), "finding earlier end time");
}

TEST(ShiftForTask, TakesTheNearestLowerTaskWithinTenLookups) {
  struct Case {
    ShiftMap shifts;
    std::uint64_t task;
    std::optional<std::uint64_t> expected;
  };
  const ShiftMap two = {{1, 300}, {2, 0}};
  const Case cases[] = {
      {two, 1, 300},
      {two, 3, 0},
      {two, 11, 0},  // the tenth lookup is task 2
      {two, 12, std::nullopt},
      {two, 20, std::nullopt},
      {{{0, 5}}, 9, 5},
      {{{0, 5}}, 10, std::nullopt},
      // Never below 0: task 0 is looked up ten times.
      {{{1, 5}}, 0, std::nullopt},
      {{}, 4, std::nullopt},
      {{{max_u64, 7}}, max_u64, 7},
  };
  for (const Case& c : cases) {
    auto shift = shift_for_task(c.task, c.shifts);
    if (c.expected) {
      ASSERT_TRUE(shift) << c.task;
      EXPECT_EQ(*shift, *c.expected) << c.task;
    } else {
      ASSERT_FALSE(shift) << c.task;
      EXPECT_EQ(shift.error().debug(), "error finding shift info for task: " + std::to_string(c.task));
    }
  }
}

TEST(ShiftTable, GivesWhatShiftForTaskGivesInsideTheTableAndBeyondIt) {
  struct Case {
    ShiftMap shifts;
    std::uint64_t tasks;
  };
  // Hits at the table's first and last entries, just past it, more than nine below a task,
  // and task 0, which is looked up ten times when it has no shift.
  const Case cases[] = {
      {{{1, 300}, {2, 0}}, 2},  {{{1, 300}, {2, 0}}, 16}, {{{1, 300}, {2, 0}}, 0},
      {{{0, 5}}, 4},            {{{0, 5}}, 9},            {{{1, 5}}, 3},
      {{{16, 4}, {3, 8}}, 16},  {{{17, 4}, {3, 8}}, 16},  {{{40, 6}}, 16},
      {{}, 8},
  };
  for (const Case& c : cases) {
    const ShiftTable table(c.shifts, c.tasks);
    for (std::uint64_t task = 0; task <= c.tasks + 60; ++task) {
      auto expected = shift_for_task(task, c.shifts);
      const std::uint64_t* found = table.find(task);
      ASSERT_EQ(found != nullptr, expected.has_value()) << "tasks " << c.tasks << ", task " << task;
      if (found != nullptr) {
        EXPECT_EQ(*found, *expected) << "tasks " << c.tasks << ", task " << task;
      }
    }
  }
}

TEST(ShiftTable, AnyNumberOfTasksKeepsTheTableSmall) {
  const std::uint64_t last = ShiftTable::max_table_tasks - 1;
  const ShiftMap shifts = {{last - 2, 3}, {max_u64, 7}};
  const ShiftTable table(shifts, max_u64);
  for (std::uint64_t task : {last - 2, last, last + 1, last + 7}) {
    const std::uint64_t* found = table.find(task);
    ASSERT_NE(found, nullptr) << task;
    EXPECT_EQ(*found, 3u) << task;
  }
  EXPECT_EQ(table.find(last + 8), nullptr);
  ASSERT_NE(table.find(max_u64), nullptr);
  EXPECT_EQ(*table.find(max_u64), 7u);
}

prv::TraceRecord parsed(std::string_view line) {
  auto record = prv::TraceRecord::parse(line);
  EXPECT_TRUE(record) << line;
  return record ? std::move(*record) : prv::TraceRecord();
}

std::string printed(const prv::TraceRecord& record) {
  std::string out;
  record.print(out);
  return out;
}

// A line located by prv::RecordFields, with the room around it that the scan reads.
class LocatedLine {
 public:
  explicit LocatedLine(std::string_view line)
      : text_(std::string(prv::RecordFields::padding_before, ' ') + std::string(line) +
              std::string(prv::RecordFields::padding_after, ' ')),
        taken_(fields_.scan(std::string_view(text_).substr(prv::RecordFields::padding_before, line.size()))) {}
  bool taken() const { return taken_; }
  const prv::RecordFields& fields() const { return fields_; }

 private:
  std::string text_;
  prv::RecordFields fields_;
  bool taken_;
};

TEST(RecordShifter, ShiftsTimesByTheirTask) {
  const ShiftMap shifts = {{1, 300}, {2, 0}};
  // Without a table, with one that reaches fewer tasks than the records use, and more.
  for (std::uint64_t tasks : {0, 2, 16}) {
    SCOPED_TRACE("tasks " + std::to_string(tasks));
    RecordShifter shifter(shifts, tasks);
    struct Case {
      std::string_view line, expected;
    };
    const Case cases[] = {
        {"1:1:1:1:1:10:20:3", "1:1:1:1:1:310:320:3"},
        {"2:1:1:1:2:600:50000003:31:5:6", "2:1:1:1:2:900:50000003:31:5:6"},
        {"3:1:1:1:1:600:600:2:1:2:1:650:650:64:9", "3:1:1:1:1:900:900:2:1:2:1:650:650:64:9"},
        {"3:2:1:2:1:600:601:1:1:1:1:650:651:64:9", "3:2:1:2:1:600:601:1:1:1:1:950:951:64:9"},
        {"2:1:1:3:1:5", "2:1:1:3:1:5"},  // task 3 takes task 2's shift
        {"#Paraver (x):1000_ns:0:1:2(1:1,1:1)", "#Paraver (x):1000_ns:0:1:2(1:1,1:1)"},
        {"c:1:1:2:1:2", "c:1:1:2:1:2"},
        {"1:1:1:1:1:10:18446744073709551315:3", "1:1:1:1:1:310:18446744073709551615:3"},
    };
    for (const Case& c : cases) {
      prv::TraceRecord record = parsed(c.line);
      auto shifted = shifter.shift(record);
      ASSERT_TRUE(shifted) << c.line << ": " << shifted.error().debug();
      EXPECT_EQ(printed(record), c.expected);
      // The same line located instead of parsed comes out the same.
      LocatedLine located(c.line);
      if (!located.taken()) continue;
      std::string out = "before ";
      auto patched = shifter.shift_line(located.fields(), out);
      ASSERT_TRUE(patched) << c.line << ": " << patched.error().debug();
      EXPECT_EQ(out, "before " + std::string(c.expected));
    }
  }
}

TEST(RecordShifter, RefusesMissingShiftsAndOverflows) {
  const ShiftMap shifts = {{1, 300}, {2, 0}};
  for (std::uint64_t tasks : {0, 2, 64}) {
    SCOPED_TRACE("tasks " + std::to_string(tasks));
    RecordShifter shifter(shifts, tasks);
    struct Case {
      std::string_view line;
      std::string error;
    };
    const std::string beyond = " goes beyond 18446744073709551615";
    const Case cases[] = {
        {"2:1:1:20:1:5", "error finding shift info for task: 20"},
        {"1:1:1:1:1:10:18446744073709551316:3", "shifting time 18446744073709551316 of task 1 by 300" + beyond},
        {"2:1:1:1:1:18446744073709551615", "shifting time 18446744073709551615 of task 1 by 300" + beyond},
        // The send side is looked up first; the receive side fails the record too.
        {"3:1:1:30:1:1:1:1:1:40:1:1:1:1:1", "error finding shift info for task: 30"},
        {"3:1:1:1:1:1:1:1:1:40:1:1:1:1:1", "error finding shift info for task: 40"},
        {"3:1:1:1:1:1:18446744073709551600:1:1:2:1:1:1:1:1",
         "shifting time 18446744073709551600 of task 1 by 300" + beyond},
    };
    for (const Case& c : cases) {
      prv::TraceRecord record = parsed(c.line);
      // A cached lookup of task 1 must not hide the next record's miss.
      prv::TraceRecord warm = parsed("2:1:1:1:1:0");
      ASSERT_TRUE(shifter.shift(warm));
      auto shifted = shifter.shift(record);
      ASSERT_FALSE(shifted) << c.line;
      EXPECT_EQ(shifted.error().debug(), c.error);
      EXPECT_EQ(printed(record), c.line) << "a refused record is left unchanged";
      LocatedLine located(c.line);
      if (!located.taken()) continue;
      ASSERT_TRUE(shifter.shift(warm));
      std::string out;
      auto patched = shifter.shift_line(located.fields(), out);
      ASSERT_FALSE(patched) << c.line;
      EXPECT_EQ(patched.error().debug(), c.error);
      EXPECT_EQ(out, "") << "nothing is written for a refused line";
    }
  }
}

// ---- The second pass on workers ----

// A trace of many small blocks: the reference span of four tasks (ending at different times,
// so that three are shifted), then every kind of line: canonical and non-canonical states,
// events and communications between shifted tasks, CR LF ends, comments, communicator lines,
// empty and unparsable lines. `bad` goes in about two thirds of the way; the last line has no
// line end.
std::string many_blocks_trace(std::string_view bad = "") {
  std::string text = "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:4(1:1,1:1,1:1,1:1)\r\nc:1:1:2:1:2\n";
  for (std::uint64_t task = 1; task <= 4; ++task) {
    const std::string t = std::to_string(task);
    text += "2:1:1:" + t + ":1:" + std::to_string(task * 10) + ":50000003:31\n";
    text += "2:1:1:" + t + ":1:" + std::to_string(task * 25) + ":50000003:0\n";
  }
  for (std::uint64_t i = 0; i < 3000; ++i) {
    if (i == 2000) text += std::string(bad) + "\n";
    const std::string task = std::to_string(i % 4 + 1);
    const std::string other = std::to_string((i + 1) % 4 + 1);
    const std::string t = std::to_string(i * 7 % 1000);
    const std::string later = std::to_string(i * 7 % 1000 + 150);
    switch (i % 8) {
      case 0: text += "2:1:1:" + task + ":1:" + t + ":50000001:" + std::to_string(i) + ":7:8\n"; break;
      case 1: text += "1:1:1:" + task + ":1:" + t + ":" + later + ":1\n"; break;
      case 2: text += "3:1:1:" + task + ":1:" + t + ":" + t + ":1:1:" + other + ":1:" + later + ":" + later + ":64:7\n"; break;
      case 3: text += "2:1:1:" + task + ":1:+0" + t + ":5:1:6:2\r\n"; break;
      case 4: text += "1:1:1:" + task + ":1:0" + t + ":" + later + ":2\n"; break;
      case 5: text += i % 3 == 0 ? "1:1:1:1:1:0:x\n" : i % 3 == 1 ? "2:1:1:1\n" : "# note " + t + "\n"; break;
      case 6: text += "3:1:1:" + task + ":1:" + t + ":0" + t + ":1:1:" + other + ":1:" + later + ":" + later + ":64:7\n"; break;
      default: text += "\n"; break;
    }
  }
  return text + "2:1:1:2:1:500:5:1";
}

// A trace of many small blocks whose reference events are spread all over it: tasks 1 to 6 take
// turns, one reference event every 10 lines, so that a task's occurrences are counted down in
// the same block and in different ones. The events vary with the task and the round: a plain occurrence, one written
// with signs and zeros after a pair of another type and a CR LF end, a close, an event holding an
// occurrence and then a close, and an unparsable close. Task 7 is opened early and closed by the
// last line, which has no line end; task 8 is opened and never closed. In between: states,
// events and communications of every task, lines holding the type's digits in other fields,
// comments, empty and unparsable lines.
std::string spread_reference_trace() {
  std::string text = "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:8(1:1,1:1,1:1,1:1,1:1,1:1,1:1,1:1)\n";
  for (std::uint64_t i = 0; i < 4000; ++i) {
    const std::string t = std::to_string(1000 + i * 10);
    const std::string task = std::to_string(i % 6 + 1);
    if (i % 10 == 0) {
      const std::uint64_t round = i / 10 / 6;
      const std::uint64_t ref_task = i / 10 % 6 + 1;
      const std::string k = std::to_string(ref_task);
      switch ((round + ref_task) % 5) {
        case 0: text += "2:1:1:" + k + ":1:" + t + ":50000003:31\n"; break;
        case 1: text += "2:1:1:" + k + ":1:+0" + t + ":40000000:31:050000003:+31\r\n"; break;
        case 2: text += "2:1:1:" + k + ":1:" + t + ":50000003:0\n"; break;
        case 3: text += "2:1:1:" + k + ":1:" + t + ":50000003:7:50000003:31:1:2:50000003:0\n"; break;
        default: text += "2:1:1:" + k + ":1:" + t + ":50000003:0:5\n"; break;
      }
      continue;
    }
    if (i % 1000 == 125) {
      for (const char* k : {"7", "8"}) text += std::string("2:1:1:") + k + ":1:" + t + ":50000003:31\n";
      continue;
    }
    switch (i % 9) {
      case 0: text += "2:1:1:" + task + ":1:" + t + ":50000001:" + std::to_string(i) + ":7:8\n"; break;
      case 1: text += "1:1:1:" + task + ":1:" + t + ":" + t + "5:1\n"; break;
      case 2: text += "3:1:1:" + task + ":1:" + t + ":" + t + ":1:1:" + std::to_string(i % 5 + 1) + ":1:" + t + ":" + t + ":64:7\n"; break;
      case 3: text += "2:1:1:" + task + ":1:" + t + ":1:50000003:50000003:1\n"; break;
      case 4: text += "2:1:1:" + task + ":1:" + t + ":150000003:31:500000030:0\r\n"; break;
      case 5: text += i % 2 == 0 ? "2:1:1:1\n" : "# 50000003:31 " + t + "\n"; break;
      case 6: text += "1:1:1:" + task + ":1:0" + t + ":" + t + "9:2\n"; break;
      case 7: text += "2:1:1:" + task + ":1:" + t + ":50000003\n"; break;
      default: text += "\n"; break;
    }
  }
  return text + "2:1:1:7:1:99999:50000003:0";
}

class SyncWorkers : public support::test::TempDirTest {
 protected:
  std::filesystem::path path(std::string_view name) const { return dir_ / name; }
  void write(std::string_view name, std::string_view text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write_trace(std::string_view name, std::string_view text, bool compressed) const {
    auto out = prv::create_file_writer(path(std::string(name) + (compressed ? ".prv.gz" : ".prv")), compressed, 0);
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->write_all(text));
    ASSERT_TRUE((*out)->finish());
    write(std::string(name) + ".pcf", "DEFAULT_OPTIONS\n");
    write(std::string(name) + ".row", "LEVEL THREAD SIZE 1\n");
  }

  // Everything a run leaves: its result, what it printed, and the files it wrote.
  struct Outcome {
    std::string result, stdout_text, prv, pcf;
    bool prv_exists = false;
    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
      return os << "result [" << o.result << "] stdout of " << o.stdout_text.size() << " bytes, prv of "
                << o.prv.size() << " bytes, pcf of " << o.pcf.size() << " bytes";
    }
  };

  // What `pass`, which syncs `trace` as run_with does, leaves.
  template <class Pass>
  Outcome outcome_of(const std::string& trace, const Args& args, const Pass& pass) {
    const std::string base = trace.substr(0, trace.find('.'));
    const std::string output = base + ".sync.prv" + (args.compress || trace.ends_with(".gz") ? ".gz" : "");
    std::filesystem::remove(path(output));
    std::filesystem::remove(path(base + ".sync.pcf"));
    ::testing::internal::CaptureStdout();
    support::ToolResult result = pass();
    Outcome outcome;
    outcome.result = result ? "success" : result.error()->debug();
    outcome.stdout_text = ::testing::internal::GetCapturedStdout();
    outcome.prv_exists = std::filesystem::exists(path(output));
    outcome.prv = read(output);
    outcome.pcf = read(base + ".sync.pcf");
    return outcome;
  }

  Outcome sync(const std::string& trace, const Args& args, std::size_t workers,
               std::size_t max_line = prv::max_line_length) {
    return outcome_of(trace, args, [&] { return run_with(args, {path(trace)}, {workers, 4096, max_line}); });
  }

  // The same run one line and one record at a time: the search over a LineScanner, the second
  // pass with shift_records over a RecordReader. What every worker count matches.
  Outcome sync_one_at_a_time(const std::string& trace, const Args& args,
                             std::size_t max_line = prv::max_line_length) {
    return outcome_of(trace, args, [&]() -> support::ToolResult {
      auto synced = [&]() -> support::Result<void> {
        auto input = kelmotra_utils::PathBuilder::create(path(trace));
        if (!input) return std::move(input).error();
        kelmotra_utils::PathBuilder output = *input;
        output.with_sufix(args.sufix);
        if (args.compress) output.set_compressed(true);
        auto bytes = prv::open_prv_reader(*input);
        if (!bytes) return std::move(bytes).error().into_context("creating prv reader for event finding");
        auto spans = find_reference_event(
            prv::LineScanner(std::move(*bytes), kelmotra_utils::display_path(input->prv_path()), max_line),
            default_ref_event, args.occurence);
        if (!spans) return std::move(spans).error();
        auto shifts = make_shift_map(*spans);
        if (!shifts) return std::move(shifts).error();
        auto reader = prv::RecordReader::open(*input);
        if (!reader) return std::move(reader).error().into_context("creating prv reader for event finding");
        reader->discard_bad_records();
        auto writer = prv::create_prv_writer(output);
        if (!writer) return std::move(writer).error().context("creating prv writer");
        if (auto pass = shift_records(*reader, *shifts, **writer); !pass) return pass;
        if (auto failure = reader->take_failure()) return std::move(*failure);
        if (auto finished = (*writer)->finish(); !finished) return std::move(finished).error().context("flushing prv file");
        std::filesystem::copy_file(input->pcf_path(), output.pcf_path());
        return support::ok();
      }();
      if (synced) return {};
      return support::BoxedError(std::make_unique<KmtSincronitzarError>(std::move(synced).error()));
    });
  }
};

TEST_F(SyncWorkers, ManyWorkersWriteAndFailAsOneDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t occurence;
    const char* failure;      // part of the result; nullptr for success
  };
  // The bad lines go about two thirds of the way.
  const Case cases[] = {
      {"plain", many_blocks_trace(), 1, nullptr},
      {"no_shift", many_blocks_trace("2:1:1:40:1:5:1:1"), 1, "error finding shift info for task: 40"},
      {"overflow", many_blocks_trace("1:1:1:1:1:18446744073709551610:18446744073709551615:1"), 1,
       "goes beyond 18446744073709551615"},
      {"receiver", many_blocks_trace("3:1:1:1:1:1:1:1:1:77:1:2:2:64:7"), 1, "error finding shift info for task: 77"},
      {"spread", spread_reference_trace(), 3, nullptr},
      {"spread_first", spread_reference_trace(), 1, nullptr},
  };
  for (const Case& c : cases) {
    for (bool compressed : {false, true}) {
      ASSERT_NO_FATAL_FAILURE(write_trace(c.name, c.text, compressed));
      const std::string trace = std::string(c.name) + (compressed ? ".prv.gz" : ".prv");
      for (bool compress : {false, true}) {
        Args args;
        args.compress = compress;
        args.occurence = c.occurence;
        const Outcome one = sync(trace, args, 1);
        EXPECT_EQ(one, sync_one_at_a_time(trace, args)) << trace << ", compress " << compress;
        if (c.failure == nullptr) {
          EXPECT_EQ(one.result, "success") << trace;
          EXPECT_NE(one.pcf, "") << trace;
        } else {
          EXPECT_NE(one.result.find(c.failure), std::string::npos) << trace << ": " << one.result;
          EXPECT_EQ(one.pcf, "") << "no copy beside a failed trace";
        }
        for (std::size_t workers : {2, 8}) {
          EXPECT_EQ(sync(trace, args, workers), one)
              << trace << ", compress " << compress << ", " << workers << " workers";
        }
      }
      std::filesystem::remove(path(trace));
    }
  }
}

TEST_F(SyncWorkers, ManyWorkersFindTheSpansOneFinds) {
  ASSERT_NO_FATAL_FAILURE(write_trace("spread", spread_reference_trace(), false));
  auto paths = kelmotra_utils::PathBuilder::create(path("spread.prv"));
  ASSERT_TRUE(paths);
  auto find = [&](std::uint64_t occurence, std::size_t workers) {
    auto input = prv::open_prv_reader(*paths);
    EXPECT_TRUE(input);
    auto spans = find_reference_event(std::move(*input), "spread.prv", default_ref_event, occurence,
                                      {workers, 4096, prv::max_line_length});
    EXPECT_TRUE(spans) << spans.error().debug();
    return spans ? *spans : ReferenceSpans{};
  };
  auto find_one_at_a_time = [&](std::uint64_t occurence) {
    auto input = prv::open_prv_reader(*paths);
    EXPECT_TRUE(input);
    auto spans = find_reference_event(prv::LineScanner(std::move(*input), "spread.prv"), default_ref_event, occurence);
    EXPECT_TRUE(spans) << spans.error().debug();
    return spans ? *spans : ReferenceSpans{};
  };
  for (std::uint64_t occurence : {1, 2, 3, 4}) {
    const ReferenceSpans one = find(occurence, 1);
    EXPECT_EQ(one, find_one_at_a_time(occurence)) << "occurrence " << occurence;
    // Task 7 closes on the last line, without line end; task 8 never closes.
    ASSERT_EQ(one.count(7), 1u) << "occurrence " << occurence;
    EXPECT_EQ(one.at(7).end(), 99999u) << "occurrence " << occurence;
    EXPECT_EQ(one.count(8), 0u) << "occurrence " << occurence;
    EXPECT_GE(one.size(), 4u) << "occurrence " << occurence;
    for (std::size_t workers : {2, 8}) {
      EXPECT_EQ(find(occurence, workers), one) << "occurrence " << occurence << ", " << workers << " workers";
    }
  }
}

TEST_F(SyncWorkers, AFailureInTheFirstPassLeavesNoOutput) {
  struct Case {
    const char* name;
    bool cut_in_half;      // a compressed trace that ends half-way
    std::size_t max_line;  // a line of the trace is longer than this
    const char* failure;
  };
  const Case cases[] = {
      {"cut", true, prv::max_line_length, "reading trace"},
      {"long", false, 300, "is longer than 300 bytes"},
  };
  for (const Case& c : cases) {
    std::string text = spread_reference_trace();
    if (!c.cut_in_half) text.insert(text.size() / 2, "\n# " + std::string(400, 'x') + "\n");
    ASSERT_NO_FATAL_FAILURE(write_trace(c.name, text, c.cut_in_half));
    const std::string trace = std::string(c.name) + (c.cut_in_half ? ".prv.gz" : ".prv");
    if (c.cut_in_half) {
      const std::string whole = read(trace);
      write(trace, whole.substr(0, whole.size() / 2));
    }
    Args args;
    args.occurence = 3;
    const Outcome one = sync(trace, args, 1, c.max_line);
    EXPECT_EQ(one, sync_one_at_a_time(trace, args, c.max_line)) << c.name;
    EXPECT_NE(one.result.find(c.failure), std::string::npos) << c.name << ": " << one.result;
    EXPECT_FALSE(one.prv_exists) << c.name;
    EXPECT_EQ(one.pcf, "") << c.name;
    for (std::size_t workers : {2, 8}) {
      EXPECT_EQ(sync(trace, args, workers, c.max_line), one) << c.name << ", " << workers << " workers";
    }
  }
}

}  // namespace
}  // namespace kelmotra_sincronitzar
