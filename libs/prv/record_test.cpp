#include "libs/prv/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prv {
namespace {

std::string print(const TraceRecord& record) {
  std::string out;
  record.print(out);
  return out;
}

TEST(TraceRecordParse, PrintsGoodLinesBackUnchanged) {
  const std::string_view lines[] = {
      "1:1:1:1:1:0:1500:2",
      "2:1:1:1:1:100",
      "2:1:1:1:1:100:5:1:6:2",
      "3:1:1:1:1:100:110:2:1:2:1:120:130:64:7",
      // The largest value of every field width comes back digit for digit.
      "1:18446744073709551615:0:9:10:99:100:18446744073709551615",
      // Lines that are no record pass through verbatim, whatever their bytes.
      "#Paraver (01/01/2024 at 10:00):1500_ns:1(4):1:1(4:1)",
      "c:1:1:2:1:2",
      "",
      "12:1:1:1:1:0:1500:2",
      " 1:1:1:1:1:0:1500:2",
      ":1:1:1:1:0:1500:2",
      "0:1:1:1:1:0:1500:2",
      "4:1:1:1:1:0:1500:2",
      "1x:1:1:1:1:0:1500:2",
      "+1:1:1:1:1:0:1500:2",
      "\xff\xfe not \xc3 UTF-8 \x80",
      "# with a carriage return\r",
  };
  for (std::string_view line : lines) {
    auto parsed = TraceRecord::parse(line);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error().to_string();
    EXPECT_EQ(print(*parsed), line);
  }
}

TEST(TraceRecordParse, WritesPlusAndLeadingZerosBackInPlainDecimal) {
  struct Case { std::string_view line, printed; };
  const Case cases[] = {
      {"1:+1:01:1:1:0:1500:2", "1:1:1:1:1:0:1500:2"},
      {"2:0001:1:1:1:+0:+05:00", "2:1:1:1:1:0:5:0"},
      // Leading zeros beyond 20 digits still give a value that fits.
      {"1:1:1:1:1:0:0000000000000000000000042:+00018446744073709551615", "1:1:1:1:1:0:42:18446744073709551615"},
      {"3:+1:1:1:1:0:0:1:1:1:1:0:0:000:+18446744073709551615",
       "3:1:1:1:1:0:0:1:1:1:1:0:0:0:18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto parsed = TraceRecord::parse(c.line);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(print(*parsed), c.printed) << c.line;
  }
}

TEST(TraceRecordParse, SaysWhyALineIsBad) {
  struct Case { std::string_view line, why; };
  const Case cases[] = {
      // Wrong counts by kind.
      {"1:1:1:1:1:0:1500", "1 value missing"},
      {"1:1:1:1:1:0:1500:2:7", "1 value extra"},
      {"1", "7 value missing"},
      {"2:1:1:1:1", "3 value missing"},
      {"2", "7 value missing"},
      {"2:1:1:1:1:100:5", "1 value missing"},
      {"2:1:1:1:1:100:5:1:6", "1 value missing"},
      {"3:1:1:1:1:100:110:2:1:2:1:120:130:64", "1 value missing"},
      {"3:1:1:1:1:100:110:2:1:2:1:120:130:64:7:8", "1 value extra"},
      {"3:1:1:1:1:100:110:2:1:2:1:120:130:64:7:8:9:10", "3 value extra"},
      {"3", "14 value missing"},
      // A bad field wins over a wrong count.
      {"1:1:1:1:1:0:x", "non int value"},
      {"1:1:1:1:1:0:1500:2:x", "non int value"},
      {"2:1:1:1:1:100:5:x", "non int value"},
      {"3:x", "non int value"},
      // Empty fields, signs, blanks, junk, one past the largest value.
      {"1:1:1:1:1:0:1500:2:", "non int value"},
      {"1:", "non int value"},
      {"1:1:1:1::0:1500:2", "non int value"},
      {"1:1:1:1:1:0:-5:2", "non int value"},
      {"1:1:1:1:1:0: 5:2", "non int value"},
      {"1:1:1:1:1:0:5 :2", "non int value"},
      {"1:1:1:1:1:0:+:2", "non int value"},
      {"1:1:1:1:1:0:++5:2", "non int value"},
      {"1:1:1:1:1:0:0x10:2", "non int value"},
      {"1:1:1:1:1:0:1500:2\r", "non int value"},
      {"1:1:1:1:1:0:18446744073709551616:2", "non int value"},
      {"1:1:1:1:1:0:99999999999999999999:2", "non int value"},
      {"2:1:1:1:1:100:5:\xff", "non int value"},
  };
  for (const Case& c : cases) {
    auto parsed = TraceRecord::parse(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().to_string(), c.why) << c.line;
  }
}

TEST(TraceRecordParse, FillsFieldsInLineOrder) {
  auto state = TraceRecord::parse("1:2:3:4:5:6:7:8");
  ASSERT_TRUE(state && state->is_state());
  EXPECT_EQ(state->state(), (State{{2, 3, 4, 5}, 6, 7, 8}));

  auto event = TraceRecord::parse("2:1:2:3:4:100:5:1:6:2");
  ASSERT_TRUE(event && event->is_event());
  EXPECT_EQ(event->event().object, (ObjectId{1, 2, 3, 4}));
  EXPECT_EQ(event->event().time, 100u);
  EXPECT_EQ(event->event().pairs, (std::vector<EventPair>{{5, 1}, {6, 2}}));

  auto comm = TraceRecord::parse("3:1:2:3:4:5:6:7:8:9:10:11:12:13:14");
  ASSERT_TRUE(comm && comm->is_communication());
  EXPECT_EQ(comm->communication(), (Communication{{1, 2, 3, 4}, 5, 6, {7, 8, 9, 10}, 11, 12, 13, 14}));

  auto other = TraceRecord::parse("c:1");
  ASSERT_TRUE(other && other->is_other());
  EXPECT_EQ(other->other().line, "c:1");
}

TEST(TraceRecordParse, HonoursTheViewLength) {
  // Garbage right after the view must not be read as part of the last field.
  const std::string buffer = "1:1:1:1:1:0:1500:2:99\n2:1";
  auto state = TraceRecord::parse(std::string_view(buffer).substr(0, 18));
  ASSERT_TRUE(state);
  EXPECT_EQ(print(*state), "1:1:1:1:1:0:1500:2");
  auto type_only = TraceRecord::parse(std::string_view(buffer).substr(0, 1));
  ASSERT_FALSE(type_only);
  EXPECT_EQ(type_only.error(), RecordError::missing(7));
}

TEST(TraceRecordParseInto, ReusesTheRecordAcrossKindsAndErrors) {
  TraceRecord record;
  ASSERT_FALSE(TraceRecord::parse_into("2:1:1:1:1:10:1:1:2:2:3:3", record));
  const EventPair* storage = record.event().pairs.data();
  EXPECT_GE(record.event().pairs.capacity(), 8u);

  ASSERT_FALSE(TraceRecord::parse_into("1:1:1:1:1:0:1500:2", record));
  EXPECT_EQ(print(record), "1:1:1:1:1:0:1500:2");
  EXPECT_EQ(TraceRecord::parse_into("2:1:1:1:1:10:1", record), RecordError::missing(1));
  ASSERT_FALSE(TraceRecord::parse_into("#header", record));
  EXPECT_EQ(print(record), "#header");

  ASSERT_FALSE(TraceRecord::parse_into("2:1:1:1:1:20:7:7", record));
  EXPECT_EQ(print(record), "2:1:1:1:1:20:7:7");
  EXPECT_EQ(record.event().pairs.data(), storage) << "the pair list was reallocated";
}

TEST(TraceRecordPrint, LongEventsSpanSeveralChunks) {
  Event event{{UINT64_MAX, 2, 3, 4}, UINT64_MAX, {}};
  std::string expected = "2:18446744073709551615:2:3:4:18446744073709551615";
  for (std::uint64_t i = 0; i < 100; ++i) {
    event.pairs.push_back({UINT64_MAX - i, i});
    expected += ':';
    expected += std::to_string(UINT64_MAX - i);
    expected += ':';
    expected += std::to_string(i);
  }
  std::string out = "prefix ";
  TraceRecord(event).print(out);
  EXPECT_EQ(out, "prefix " + expected);
  auto back = TraceRecord::parse(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, TraceRecord(event));
}

TEST(TraceRecordPrint, ResetEventKeepsHeaderAndDropsPairs) {
  TraceRecord record = *TraceRecord::parse("1:1:1:1:1:0:1500:2");
  Event& event = record.reset_event({4, 3, 2, 1}, 77);
  event.pairs.push_back({50000001, 3});
  EXPECT_EQ(print(record), "2:4:3:2:1:77:50000001:3");
  record.reset_event({1, 1, 1, 1}, 5);
  EXPECT_EQ(print(record), "2:1:1:1:1:5");
}

// A long event's pieces, printed one after another, give what parse_into and print give; a bad
// line gives parse_into's error before any piece.
TEST(ParseEventPieces, AgreesWithTheWholeRecord) {
  // Leading zeros and signs print as plain decimal, as in the whole record.
  std::string exact = "2:1:1:1:1:+0050";
  for (std::size_t i = 0; i < 2 * pairs_per_piece; ++i) {
    exact += ':';
    exact += std::to_string(i % 7);
    exact += ":0";
    exact += std::to_string(i);
  }
  const std::string many = exact + ":1:1:2:2:3:3";
  struct Case {
    std::string line;
    std::size_t pieces;  // 0 for a bad line
  };
  const Case cases[] = {
      {many, 3},
      // Exactly two pieces' worth: no empty third one.
      {exact, 2},
      {"2:1:1:1:1:50", 1},
      {many + ":9", 0},
      {many + ":x:1", 0},
      {"2:1:1:1", 0},
  };
  for (const Case& c : cases) {
    auto whole = TraceRecord::parse(c.line);
    Event piece;
    std::string printed;
    std::size_t pieces = 0;
    auto error = parse_event_pieces(c.line, piece, [&](Event& next) {
      EXPECT_LE(next.pairs.size(), pairs_per_piece);
      if (pieces++ == 0) {
        next.print(printed);
      } else {
        print_pairs(next.pairs, printed);
      }
    });
    EXPECT_EQ(pieces, c.pieces) << c.line.substr(0, 40);
    if (c.pieces == 0) {
      ASSERT_FALSE(whole);
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, whole.error()) << c.line.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(whole);
    EXPECT_FALSE(error);
    EXPECT_EQ(printed, print(*whole));
    EXPECT_EQ(printed.size(), whole->event().printed_size());
  }
}

TEST(AppendU64, MatchesDecimalAtEveryDigitBoundary) {
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    for (std::uint64_t value : {power - 1, power, power + 1}) {
      std::string out = "x";
      append_u64(out, value);
      std::string want = "x";
      want += std::to_string(value);
      EXPECT_EQ(out, want);
    }
    if (digits < 20) power *= 10;
  }
  std::string max;
  append_u64(max, UINT64_MAX);
  EXPECT_EQ(max, "18446744073709551615");
  // Values of every length with every digit in every place.
  std::uint64_t x = 88172645463325252u;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::uint64_t value = x >> (i % 64);
    std::string out;
    append_u64(out, value);
    ASSERT_EQ(out, std::to_string(value));
  }
}

// A line with the padding RecordFields may read around it, filled with bytes that would
// change the outcome if they were taken for part of the line.
class PaddedLine {
 public:
  explicit PaddedLine(std::string_view line)
      : text_(std::string(RecordFields::padding_before, '9') + std::string(line) +
              std::string(RecordFields::padding_after, '7')) {}
  std::string_view view() const {
    return std::string_view(text_).substr(RecordFields::padding_before,
                                          text_.size() - RecordFields::padding_before - RecordFields::padding_after);
  }

 private:
  std::string text_;
};

// Every field of a taken line, with where it lies, against the record that parse gives.
void expect_fields_match_record(const RecordFields& fields, std::string_view line) {
  auto record = TraceRecord::parse(line);
  ASSERT_TRUE(record) << line;
  EXPECT_EQ(print(*record), line);
  EXPECT_EQ(fields.kind(), record->kind()) << line;
  std::vector<std::uint64_t> values;
  if (record->is_state()) {
    const State& s = record->state();
    values = {s.object.cpu, s.object.appl, s.object.task, s.object.thread, s.begin, s.end, s.state};
  } else if (record->is_event()) {
    const Event& e = record->event();
    values = {e.object.cpu, e.object.appl, e.object.task, e.object.thread, e.time};
    for (const EventPair& pair : e.pairs) {
      values.push_back(pair.type);
      values.push_back(pair.value);
    }
  } else {
    const Communication& c = record->communication();
    values = {c.send.cpu, c.send.appl, c.send.task, c.send.thread, c.lsend, c.psend, c.recv.cpu,
              c.recv.appl, c.recv.task, c.recv.thread, c.lrecv, c.precv, c.size, c.tag};
  }
  ASSERT_EQ(fields.size(), values.size()) << line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(fields.value(i), values[i]) << line << " field " << i;
    EXPECT_EQ(line.substr(fields.begin(i), fields.end(i) - fields.begin(i)), std::to_string(values[i]))
        << line << " field " << i;
  }
}

TEST(RecordFieldsScan, LocatesEveryFieldOfCanonicalLines) {
  std::string long_event = "2:1:1:1:1:100";
  for (int i = 0; i < 40; ++i) long_event += ":4200005" + std::to_string(i % 10) + ":" + std::to_string(1000003 * i);
  const std::string lines[] = {
      "1:1:1:1:1:0:1500:2",
      "2:1:1:1:1:100",
      "2:15:1:4:3:91409262:60000018:0:42000050:1022711879:42000051:172608615",
      "3:1:1:1:1:100:110:2:1:2:1:120:130:64:7",
      // Every length from 1 to 16 digits, a field at each edge of the 8- and 16-byte loads.
      "1:9:98:987:9876:98765:987654:9876543",
      "1:98765432:987654321:9876543210:98765432109:987654321098:9876543210987:98765432109876",
      "2:1:1:1:1:999999999999999:1000000000000000:9999999999999999:10:10000000",
      // Fields on both sides of every 64-byte block edge, in a line of several blocks.
      long_event,
  };
  for (const std::string& line : lines) {
    PaddedLine padded(line);
    RecordFields fields;
    ASSERT_TRUE(fields.scan(padded.view())) << line;
    expect_fields_match_record(fields, line);
    // Asking for the head only locates at least that much and still counts every field.
    RecordFields head;
    ASSERT_TRUE(head.scan(padded.view(), 5)) << line;
    EXPECT_EQ(head.size(), fields.size()) << line;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(head.end(i), fields.end(i)) << line;
      EXPECT_EQ(head.value(i), fields.value(i)) << line;
    }
  }
}

TEST(RecordFieldsScan, LeavesEveryOtherLineToTheParser) {
  const std::string_view lines[] = {
      // Not records, or bad ones.
      "#Paraver (01/01/2024 at 10:00):1500_ns:1(4):1:1(4:1)", "", "c:1:1:2:1:2", "1", "1:", "4:1:1:1:1:0:1500:2",
      "1:1:1:1:1:0:1500", "1:1:1:1:1:0:1500:2:7", "2:1:1:1:1", "2:1:1:1:1:100:5",
      "3:1:1:1:1:100:110:2:1:2:1:120:130:64", "1:1:1:1::0:1500:2", "1:1:1:1:1:0:1500:2:", "1:1:1:1:1:0:1500:2\r",
      "1:1:1:1:1:0:15 0:2", "2:1:1:1:1:100:5:\xff", "1:1:1:1:1:0:1500:/",
      // Good lines that print otherwise, or whose fields are longer than 16 digits.
      "1:+1:1:1:1:0:1500:2", "1:01:1:1:1:0:1500:2", "1:1:1:1:1:0:1500:00", "1:1:1:1:1:0:12345678901234567:2",
      "1:18446744073709551615:0:9:10:99:100:1",
  };
  for (std::string_view line : lines) {
    PaddedLine padded(line);
    RecordFields fields;
    EXPECT_FALSE(fields.scan(padded.view())) << line;
  }
  // Too long a line, though canonical.
  std::string long_event = "2:1:1:1:1:100";
  while (long_event.size() <= RecordFields::max_line) long_event += ":50000001:1";
  PaddedLine padded(long_event);
  RecordFields fields;
  EXPECT_FALSE(fields.scan(padded.view()));
  EXPECT_TRUE(TraceRecord::parse(long_event));
}

TEST(RecordFieldsScan, TakesOnlyLinesThatPrintBackAsTheyAre) {
  // Lines made of short random pieces: digits, zeros, ':' and a few other bytes. Whenever a
  // line is taken, parse must accept it, print it back and agree on every field.
  std::uint64_t x = 88172645463325252u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const char pieces[] = {'0', '1', '5', '9', ':', ':', '+', 'x'};
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line = next() % 2 == 0 ? "1:" : next() % 2 == 0 ? "2:" : "3:";
    const std::size_t size = 12 + next() % 40;
    for (std::size_t j = 0; j < size; ++j) {
      // Two statements: the operands of one expression may be evaluated in either order, and
      // the lines must not change with the compiler or its optimisation level.
      const std::size_t choices = next() % 4 == 0 ? 8 : 6;
      line += pieces[next() % choices];
    }
    PaddedLine padded(line);
    RecordFields fields;
    if (!fields.scan(padded.view())) continue;
    ++taken;
    expect_fields_match_record(fields, line);
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(taken, 50);
}

TEST(RecordErrorPrint, PadsToTheAskedWidth) {
  struct Case { RecordError error; std::size_t width; bool left; std::string_view text; };
  const Case cases[] = {
      {RecordError::missing(1), 20, false, "     1 value missing"},
      {RecordError::missing(1), 15, true, "1 value missing"},
      {RecordError::missing(10), 15, true, "10 value missing"},
      {RecordError::non_int(), 15, true, "non int value  "},
      {RecordError::extra(3), 15, true, "3 value extra  "},
      {RecordError::extra(18446744073709551615u), 20, false, "18446744073709551615 value extra"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_aligned(out, c.error.to_string(), c.width, c.left);
    EXPECT_EQ(out, c.text) << c.error.to_string();
  }
}

}  // namespace
}  // namespace prv
