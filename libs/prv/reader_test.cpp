/*
 * Tests the record readers, the line scanner and the bad-records report from end to end. Traces
 * are stored in a scratch directory through create_prv_writer and read back through RecordReader
 * or RecordResults. The good records, printed back, are compared with the input, and the bad lines
 * with their errors. LineScanner is driven directly through test::PieceReader to check line ends,
 * the length limit and how far reading goes. The report tests run in a scratch current directory,
 * because the report file's name is fixed there, and they steer where spilled lines wait by
 * setting TMPDIR and narrowing SpillPlaces.
 */
#include "libs/prv/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "libs/prv/testing/piece_reader.h"
#include "libs/support/terminal.h"
#include "libs/support/testing/temp_dir.h"

namespace prv {
namespace {

namespace fs = std::filesystem;
using kelmotra_utils::PathBuilder;

using support::test::file_contents;

// What a reader gave: each good record printed back with "\n", and the bad lines.
struct Pass {
  std::string records;
  std::vector<BadRecord> bad;
  // The failure is taken once the pass is done; nullopt means the trace was read to its end.
  std::optional<support::Error> failure;
};

// Drains the reader with next(), which skips unparsable lines, then copies the kept bad lines and
// takes the failure; take_failure empties it, so it is called exactly once here.
Pass read_trace(RecordReader& reader) {
  Pass pass;
  // The record lives only until the next call, so it is printed before the loop asks again.
  while (TraceRecord* record = reader.next()) {
    record->print(pass.records);
    pass.records += '\n';
  }
  pass.bad = reader.bad_records();
  pass.failure = reader.take_failure();
  return pass;
}

class RecordReading : public support::test::TempDirTest {
 protected:
  // Stores `text` as the trace's record file, compressed when the name says so.
  PathBuilder write_trace(std::string_view typed, std::string_view text) {
    // The typed name decides the record file's name and whether it is stored compressed: "t.gz"
    // stands for "t.prv.gz", as OpenFailureIsPassedOnUnchanged shows.
    PathBuilder paths = *PathBuilder::create(dir_ / typed);
    auto writer = create_prv_writer(paths);
    // EXPECT rather than ASSERT, since this helper returns a value; a failed write shows as a
    // failed expectation, and the read that follows sees what was stored.
    EXPECT_TRUE(writer && (*writer)->write_all(text) && (*writer)->finish());
    return paths;
  }

  Pass read(std::string_view typed, std::string_view text) {
    PathBuilder paths = write_trace(typed, text);
    auto reader = RecordReader::open(paths);
    EXPECT_TRUE(reader);
    return read_trace(*reader);
  }
};

TEST_F(RecordReading, CrLfLinesReadLikeLfLines) {
  // A comment, a good record, an empty line, a record one value short, and one with a non-numeric
  // value, each ending in "\n".
  const std::string lf = "#Paraver header\n1:1:1:1:1:0:1500:2\n\n2:1:1:1:1:100:5\n1:1:1:1:1:0:x\n";
  std::string crlf;
  // Every "\n", the last one included, becomes "\r\n", so each line ends in CR LF.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Pass plain = read("lf.prv", lf);
  Pass dos = read("crlf.prv", crlf);
  EXPECT_EQ(dos.records, plain.records);
  // The empty line counts as a record and prints back empty; the two bad lines are left out.
  EXPECT_EQ(plain.records, "#Paraver header\n1:1:1:1:1:0:1500:2\n\n");
  ASSERT_EQ(dos.bad.size(), 2u);
  EXPECT_EQ(dos.bad[0].line, "2:1:1:1:1:100:5");
  // The argument is how many values are missing: this type-2 line lacks one, while "2:1:1:1"
  // elsewhere lacks four.
  EXPECT_EQ(dos.bad[0].error, RecordError::missing(1));
  EXPECT_EQ(dos.bad[1].line, "1:1:1:1:1:0:x");
  EXPECT_EQ(dos.bad[1].error, RecordError::non_int());
  EXPECT_FALSE(dos.failure);
}

TEST_F(RecordReading, LastLineWithoutLineEndIsRead) {
  Pass ends = read("t.prv", "#h\n2:1:1:1:1:100");
  EXPECT_EQ(ends.records, "#h\n2:1:1:1:1:100\n");
  EXPECT_TRUE(ends.bad.empty());
  // Only a '\r' before '\n' is a line end; a last one without '\n' stays in the line.
  Pass cr = read("cr.prv", "#h\r\n1:1:1:1:1:0:1500:2\r");
  EXPECT_EQ(cr.records, "#h\n");
  ASSERT_EQ(cr.bad.size(), 1u);
  EXPECT_EQ(cr.bad[0].line, "1:1:1:1:1:0:1500:2\r");
  // An empty file gives no lines and no failure.
  Pass blank = read("e.prv", "");
  EXPECT_EQ(blank.records, "");
  EXPECT_FALSE(blank.failure);
}

TEST_F(RecordReading, LinesAreBytesNotText) {
  // Bytes that are not UTF-8 pass through a comment untouched; a stray "\xc3" after the last value
  // makes that value non-numeric, and the line is kept byte for byte.
  Pass pass = read("t.prv", "#\xff\xfe comment\n2:1:1:1:1:100:5:\xc3\n1:1:1:1:1:0:1500:2\n");
  EXPECT_EQ(pass.records, "#\xff\xfe comment\n1:1:1:1:1:0:1500:2\n");
  ASSERT_EQ(pass.bad.size(), 1u);
  EXPECT_EQ(pass.bad[0].line, "2:1:1:1:1:100:5:\xc3");
  EXPECT_EQ(pass.bad[0].error, RecordError::non_int());
  EXPECT_FALSE(pass.failure);
}

TEST_F(RecordReading, LinesAcrossBlocksComeOutWhole) {
  // Many lines, one far longer than a block, so refills cut lines at every kind of place.
  std::string text = "#Paraver header\n";
  // 150000 lines of about 30 bytes make roughly 4.5 MB, many 256 KiB blocks; the 1 MiB comment at
  // i == 70000 spans several blocks and forces the buffer to grow.
  for (int i = 0; i < 150000; ++i) {
    text += "2:1:1:" + std::to_string(i) + ":1:" + std::to_string(i * 3) + ":50000001:" + std::to_string(i % 9) + "\n";
    if (i == 70000) text += "# " + std::string(1 << 20, 'x') + "\n";
  }
  // The plain and the gzip-compressed store must give the same lines.
  for (std::string_view typed : {"big.prv", "big.prv.gz"}) {
    Pass pass = read(typed, text);
    // EXPECT_TRUE on == keeps a failure from printing two multi-megabyte strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(pass.records == text) << typed;
    EXPECT_TRUE(pass.bad.empty()) << typed;
    EXPECT_FALSE(pass.failure) << typed;
  }
}

TEST_F(RecordReading, ReadFailureComesAfterTheGoodLines) {
  std::string text;
  // 40000 lines, so the compressed file is long enough to be cut in the middle of its data.
  for (int i = 0; i < 40000; ++i) text += "1:1:1:1:1:" + std::to_string(i) + ":" + std::to_string(i + 1) + ":2\n";
  PathBuilder paths = write_trace("t.prv.gz", text);
  std::string stored = file_contents(paths.prv_path());
  // Keeps only the first two thirds of the stored gzip file, so decompression ends early part-way
  // through the text.
  std::ofstream(paths.prv_path(), std::ios::binary) << stored.substr(0, stored.size() * 2 / 3);

  auto reader = RecordReader::open(paths);
  ASSERT_TRUE(reader);
  Pass pass = read_trace(*reader);
  EXPECT_FALSE(pass.records.empty());
  EXPECT_LT(pass.records.size(), text.size());
  // What came out must be a prefix of the text; since each record is printed with "\n", that
  // prefix ends on a whole line.
  EXPECT_EQ(text.compare(0, pass.records.size(), pass.records), 0) << "only whole lines before the damage";
  EXPECT_TRUE(pass.bad.empty()) << "the cut piece of line is no bad record";
  ASSERT_TRUE(pass.failure);
  EXPECT_EQ(pass.failure->debug(),
            "reading trace " + paths.prv_path().native() + "\n\nCaused by:\n    unexpected end of file");
  // The failure is handed out once, and next() keeps returning nullptr after the end.
  EXPECT_FALSE(reader->take_failure()) << "the failure is handed out once";
  EXPECT_EQ(reader->next(), nullptr);
}

TEST_F(RecordReading, UnreadableRecordFilesFailInsteadOfReadingEmpty) {
  // open() succeeds on a directory and on a ".gz" file holding plain text; both failures appear
  // only when reading starts.
  fs::create_directory(dir_ / "d.prv");
  std::ofstream(dir_ / "p.prv.gz") << "1:1:1:1:1:0:1500:2\n";
  struct Case { std::string_view typed, cause; };
  const Case cases[] = {
      {"d.prv", "Is a directory (os error 21)"},
      {"p.prv.gz", "invalid gzip header"},
  };
  for (const Case& c : cases) {
    PathBuilder paths = *PathBuilder::create(dir_ / c.typed);
    auto reader = RecordReader::open(paths);
    ASSERT_TRUE(reader) << c.typed;
    Pass pass = read_trace(*reader);
    EXPECT_EQ(pass.records, "") << c.typed;
    ASSERT_TRUE(pass.failure) << c.typed;
    EXPECT_EQ(pass.failure->display(), "reading trace " + paths.prv_path().native()) << c.typed;
    ASSERT_NE(pass.failure->source(), nullptr);
    EXPECT_EQ(pass.failure->source()->display(), c.cause) << c.typed;
  }
}

TEST(LineScannerLimit, LinesUpToTheLimitPassAndALongerOneEndsTheTraceNamingIt) {
  // Every case uses a limit of 100, so this line is exactly at it.
  const std::string at_limit(100, 'a');
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::string> lines;  // handed out before the end
    std::string failure;             // the cause, empty for none
  };
  const Case cases[] = {
      {"at the limit", "#h\n" + at_limit + "\n" + at_limit + "\r\n" + at_limit, {"#h", at_limit, at_limit, at_limit}, ""},
      {"one byte over", "#h\n" + at_limit + "\n" + at_limit + "b\n#t\n", {"#h", at_limit}, "line 3 is longer than 100 bytes"},
      {"over, with a carriage return", at_limit + "b\r\n", {}, "line 1 is longer than 100 bytes"},
      {"last line over", "#h\n" + at_limit + "b", {"#h"}, "line 2 is longer than 100 bytes"},
  };
  for (const Case& c : cases) {
    // Pieces of 7 bytes cut lines and "\r\n" pairs across reads; 1 MiB pieces hand over the whole
    // text in one read.
    for (std::size_t piece : {std::size_t{7}, std::size_t{1} << 20}) {
      LineScanner scanner(std::make_unique<test::PieceReader>(c.text, piece), "t.prv", 100);
      std::vector<std::string> lines;
      while (auto line = scanner.next_line()) lines.emplace_back(*line);
      EXPECT_EQ(lines, c.lines) << c.name << ", pieces of " << piece;
      // After the end or a failure, next_line keeps returning nullopt.
      EXPECT_FALSE(scanner.next_line()) << "the end stays the end";
      auto failure = scanner.take_failure();
      ASSERT_EQ(failure.has_value(), !c.failure.empty()) << c.name;
      if (!failure) continue;
      EXPECT_EQ(failure->display(), "reading trace t.prv") << c.name;
      ASSERT_NE(failure->source(), nullptr);
      EXPECT_EQ(failure->source()->display(), c.failure) << c.name;
    }
  }
}

TEST(LineScannerLimit, EndlessLineStopsSoonAfterTheLimit) {
  // The narrowed limit of 100 and the real 64 MiB limit, whose message names MiB instead of bytes.
  for (std::size_t limit : {std::size_t{100}, max_line_length}) {
    std::size_t given = 0;
    // `given` collects how many bytes the reader handed out; the bound checked below is measured
    // from it.
    auto input = std::make_unique<test::PieceReader>("#h\n", std::size_t{1} << 20, std::string::npos, true, &given);
    LineScanner scanner(std::move(input), "t.prv", limit);
    EXPECT_EQ(scanner.next_line(), "#h");
    EXPECT_FALSE(scanner.next_line());
    auto failure = scanner.take_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->source()->display(),
              limit == max_line_length ? "line 2 is longer than 64 MiB" : "line 2 is longer than 100 bytes");
    // Reading stops within a read or two of the limit: the buffer never grew much past it.
    EXPECT_LE(given, std::max(limit, std::size_t{256} << 10) + (std::size_t{1} << 20)) << limit;
  }
}

TEST_F(RecordReading, OpenFailureIsPassedOnUnchanged) {
  // "t.gz" names "t.prv.gz", which is absent; open returns FileNotFound with that path, unchanged.
  auto reader = RecordReader::open(*PathBuilder::create(dir_ / "t.gz"));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().debug(), "FileNotFound(\"" + (dir_ / "t.prv.gz").native() + "\")");
  // RecordResults::open passes on the same kind of error.
  auto results = RecordResults::open(*PathBuilder::create(dir_ / "t.prv"));
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind(), TraceFilesError::Kind::FileNotFound);
}

TEST_F(RecordReading, ResultsHandOutEachLinesOutcomeInOrder) {
  // The last line, "\r\n", is empty once stripped and comes out as an empty record; "2:1:1:1:1:7"
  // parses.
  PathBuilder paths = write_trace("t.prv", "#h\n1:1:1:1:1:0:1500:2\n2:1:1:1\n2:1:1:1:1:7\n\r\n");
  auto results = RecordResults::open(paths);
  ASSERT_TRUE(results);
  std::vector<std::string> seen;
  while (auto item = results->next()) {
    // Each item has exactly one of record and bad set.
    ASSERT_NE(item->record == nullptr, item->bad == nullptr);
    std::string text;
    if (item->record != nullptr) {
      item->record->print(text);
    } else {
      text = "bad " + item->bad->error.to_string() + ": " + item->bad->line;
    }
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"#h", "1:1:1:1:1:0:1500:2", "bad 4 value missing: 2:1:1:1", "2:1:1:1:1:7", ""}));
  EXPECT_FALSE(results->take_failure());
}

TEST_F(RecordReading, AdvanceLocatesCanonicalLinesAndParsesTheOthers) {
  // "+1" and "05" make a line that still parses but is not located, and it prints back as "1" and
  // "5". A line ending in "\r\n" is still located. The last line has one extra value, and "#h" is
  // parsed rather than located.
  PathBuilder paths = write_trace("t.prv",
                                  "#h\n1:1:1:1:1:0:1500:2\n2:1:1:+1:1:7:5:05\n2:1:1:1\n"
                                  "2:1:1:1:1:7:50000001:3\r\n3:1:1:1:1:1:2:1:1:1:1:3:4:5:6\n1:1:1:1:1:0:1500:2:9");
  auto reader = RecordReader::open(paths);
  ASSERT_TRUE(reader);
  // Each line as "located|parsed: <line> -> <printed record>".
  std::vector<std::string> seen;
  while (reader->advance()) {
    const RecordFields* fields = reader->fields();
    if (fields != nullptr) {
      // A located line's fields refer to the same text that line() returns.
      EXPECT_EQ(fields->line(), reader->line());
    }
    std::string text = std::string(fields != nullptr ? "located: " : "parsed: ") + std::string(reader->line()) + " -> ";
    // record() works for located lines too, parsing on demand, and prints back the same text.
    reader->record().print(text);
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "parsed: #h -> #h",
                      "located: 1:1:1:1:1:0:1500:2 -> 1:1:1:1:1:0:1500:2",
                      "parsed: 2:1:1:+1:1:7:5:05 -> 2:1:1:1:1:7:5:5",
                      "located: 2:1:1:1:1:7:50000001:3 -> 2:1:1:1:1:7:50000001:3",
                      "located: 3:1:1:1:1:1:2:1:1:1:1:3:4:5:6 -> 3:1:1:1:1:1:2:1:1:1:1:3:4:5:6",
                  }));
  ASSERT_EQ(reader->bad_records().size(), 2u);
  EXPECT_EQ(reader->bad_records()[0].line, "2:1:1:1");
  // The second bad line is the last one, which has one value too many.
  EXPECT_EQ(reader->bad_records()[1].error, RecordError::extra(1));
  EXPECT_FALSE(reader->advance()) << "the end stays the end";
}

TEST_F(RecordReading, NextBadHandsOutOnlyTheBadLines) {
  // "1:+1:1:1:1:0:1:2" parses, so next_bad skips it although it is not written canonically.
  PathBuilder paths = write_trace("t.prv.gz", "#h\n1:1:1:1:1:0:1500:2\n2:1:1:1\n1:+1:1:1:1:0:1:2\n2:1:1:1:1:7:x\n");
  auto results = RecordResults::open(paths);
  ASSERT_TRUE(results);
  std::vector<std::string> seen;
  while (const BadRecord* bad = results->next_bad()) seen.push_back(bad->error.to_string() + ": " + bad->line);
  EXPECT_EQ(seen, (std::vector<std::string>{"4 value missing: 2:1:1:1", "non int value: 2:1:1:1:1:7:x"}));
  EXPECT_FALSE(results->take_failure());
}

// The report writes into the current directory, so these tests run inside a scratch one.
class BadRecordsReport : public RecordReading {
 protected:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE stops here when the base setup failed, before the working directory
    // changes.
    ASSERT_NO_FATAL_FAILURE(RecordReading::SetUp());
    old_cwd_ = fs::current_path();
    // The report is written into the working directory, so this makes it the test's scratch
    // directory.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Restores the old directory before the base TearDown removes the scratch one.
    fs::current_path(old_cwd_);
    RecordReading::TearDown();
  }
  // Line i of a list: "1 value missing" for even i, "non int value" for odd.
  static void add_bad_line(BadRecords& bad, std::size_t i) {
    // Even lines are type-1 records one value short; odd ones have a non-numeric value.
    if (i % 2 == 0) bad.add("1:1:1:1:1:0:" + std::to_string(i), RecordError::missing(1));
    else bad.add("2:1:x" + std::to_string(i), RecordError::non_int());
  }
  static BadRecords bad_lines(std::size_t n, SpillPlaces places = {}) {
    BadRecords bad(true, std::move(places));
    for (std::size_t i = 0; i < n; ++i) add_bad_line(bad, i);
    return bad;
  }
  // The report file's text for `bad_lines(n)`.
  static std::string report_text(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += i % 2 == 0 ? "1 value missing: 1:1:1:1:1:0:" + std::to_string(i) + "\n"
                         : "non int value: 2:1:x" + std::to_string(i) + "\n";
    }
    return text;
  }
  // Three bold yellow pieces joined by spaces, spelled as report_bad_records_into writes them.
  static std::string warning() {
    using support::Style;
    return support::styled("Warning: several records could not be processes.", Style::BoldYellow) + " " +
           support::styled("You can find a list of this records in:", Style::BoldYellow) + " " +
           support::styled("kelmotra_bad_records.out", Style::BoldYellow) + "\n";
  }
  fs::path old_cwd_;
};

// With ten lines, everything goes to the output. "1 value missing" is 15 characters and gets no
// padding, while "non int value" is 13 and gets two spaces before ":".
TEST_F(BadRecordsReport, TenLinesGoToStdoutAligned) {
  std::string out;
  BadRecords ten = bad_lines(10);
  ASSERT_TRUE(report_bad_records_into(ten, out));
  std::string expected;
  for (std::size_t i = 0; i < 10; ++i) {
    expected += i % 2 == 0 ? "1 value missing: 1:1:1:1:1:0:" + std::to_string(i) + "\n"
                           : "non int value  : 2:1:x" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(out, expected);
  // Ten lines never create the report file.
  EXPECT_FALSE(fs::exists(bad_records_file));

  std::string none;
  BadRecords empty;
  ASSERT_TRUE(report_bad_records_into(empty, none));
  EXPECT_EQ(none, "");
  std::string wide;
  // An error longer than 15 columns, here 16, is written in full, not cut.
  append_bad_record_line(wide, {"2:1", RecordError::missing(10)});
  EXPECT_EQ(wide, "10 value missing: 2:1\n");
}

TEST_F(BadRecordsReport, ElevenLinesGoToTheFileReplacingAnOlderOne) {
  // An older file of 5001 bytes, longer than the new report, must be emptied and not just
  // overwritten from its start.
  std::ofstream(bad_records_file) << std::string(5000, 'o') << "\n";
  std::string out;
  BadRecords eleven = bad_lines(11);
  ASSERT_TRUE(report_bad_records_into(eleven, out));
  EXPECT_EQ(out, warning());
  EXPECT_EQ(file_contents(bad_records_file), report_text(11));
}

TEST_F(BadRecordsReport, FileFailuresEndTheReport) {
  // A directory in the file's place makes the open fail with EISDIR; nothing is appended then.
  fs::create_directory(bad_records_file);
  std::string out;
  BadRecords unopened = bad_lines(11);
  auto opened = report_bad_records_into(unopened, out);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "Opening error file: kelmotra_bad_records.out");
  EXPECT_EQ(opened.error().root_os_code(), EISDIR);
  EXPECT_EQ(out, "") << "nothing is printed when the file cannot be opened";

  fs::remove(bad_records_file);
  // /dev/full opens but fails every write with ENOSPC, so the warning is already appended when the
  // failure comes.
  fs::create_symlink("/dev/full", bad_records_file);
  BadRecords unwritten = bad_lines(11);
  auto written = report_bad_records_into(unwritten, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "Writting record in kelmotra_bad_records.out");
  EXPECT_EQ(written.error().root_os_code(), ENOSPC);
  EXPECT_EQ(out, warning());
}

// Bad lines past the tenth wait in a temporary file; the report comes out as from a list held
// whole: every line, in trace order, a long one included.
TEST_F(BadRecordsReport, ManyBadLinesReportInTraceOrder) {
  std::string text = "#h\n";
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    text += "1:1:1:1:1:0:" + std::to_string(i) + ":2\n";
    const std::string bad = i == 17 ? "2:1:1:1:1:5:" + std::string(300000, '7') + "x" : "2:1:x" + std::to_string(i);
    text += bad + "\n";
    expected += "non int value: " + bad + "\n";
  }
  PathBuilder paths = write_trace("t.prv.gz", text);
  auto reader = RecordReader::open(paths);
  ASSERT_TRUE(reader);
  std::size_t records = 0;
  while (reader->next() != nullptr) ++records;
  // The header plus the 30 good lines.
  EXPECT_EQ(records, 31u);
  EXPECT_EQ(reader->bad_record_count(), 30u);
  ASSERT_EQ(reader->bad_records().size(), BadRecords::kept) << "only the first lines stay in memory";
  EXPECT_EQ(reader->bad_records()[9].line, "2:1:x9");

  ASSERT_TRUE(reader->report_bad_records());
  EXPECT_EQ(file_contents(bad_records_file), expected);
  // A second report gives the same file.
  fs::remove(bad_records_file);
  ASSERT_TRUE(reader->report_bad_records());
  EXPECT_EQ(file_contents(bad_records_file), expected);
}

TEST_F(BadRecordsReport, DiscardedListOnlyCounts) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "2:1:x" + std::to_string(i) + "\n1:1:1:1:1:0:1500:2\n";
  PathBuilder paths = write_trace("t.prv", text);
  auto reader = RecordReader::open(paths);
  ASSERT_TRUE(reader);
  // Called before reading, so every bad line is only counted and first() stays empty.
  reader->discard_bad_records();
  while (reader->next() != nullptr) {
  }
  EXPECT_EQ(reader->bad_record_count(), 25u);
  EXPECT_TRUE(reader->bad_records().empty());
}

// TMPDIR for the length of a scope.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    // A TMPDIR that was set is saved and restored; one that was unset is unset again.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Temporary directories that take no file, for root too: none at all, a path through a regular
// file, and a directory whose file system makes no files.
std::vector<fs::path> unusable_temp_dirs(const fs::path& scratch) {
  // A regular file, so a path through it fails with ENOTDIR.
  std::ofstream(scratch / "file") << "x";
  // /proc accepts no new files, even for root.
  return {"/nonexistent-kmt-tmp", scratch / "file" / "x", "/proc"};
}

TEST_F(BadRecordsReport, UnusableTemporaryDirectoryCostsNoReport) {
  for (const fs::path& tmpdir : unusable_temp_dirs(dir_)) {
    ScopedTmpdir scoped(tmpdir);
    // The system's default directory takes the file; where that takes none either, memory does.
    for (bool fallback_works : {true, false}) {
      BadRecords list = fallback_works ? bad_lines(25) : bad_lines(25, SpillPlaces{tmpdir});
      EXPECT_EQ(list.held_in_memory() > 0, !fallback_works) << tmpdir;
      std::string out;
      ASSERT_TRUE(report_bad_records_into(list, out)) << tmpdir;
      EXPECT_EQ(out, warning()) << tmpdir;
      EXPECT_EQ(file_contents(bad_records_file), report_text(25)) << tmpdir;
    }
  }
}

// With no temporary directory, memory holds the text up to its bound (exactly the bound
// included) and past it the text moves beside the report, a line longer than the bound too.
TEST_F(BadRecordsReport, HeldTextStaysWithinItsBoundThenMovesBesideTheReport) {
  const fs::path nowhere = "/nonexistent-kmt-tmp";
  ScopedTmpdir scoped(nowhere);
  const std::size_t past_kept = report_text(40).size() - report_text(BadRecords::kept).size();
  struct Case {
    std::size_t bound;
    bool long_line;  // one line longer than the bound among the others
    bool moved;
  };
  // A bound exactly equal to the text keeps it in memory; one byte less moves it beside the
  // report. A bound of 100 with a 1000-byte line moves it too.
  const Case cases[] = {{past_kept, false, false}, {past_kept - 1, false, true}, {100, true, true}};
  for (const Case& c : cases) {
    BadRecords list(true, SpillPlaces{nowhere, c.bound});
    std::string expected;
    std::size_t most_held = 0;
    for (std::size_t i = 0; i < 40; ++i) {
      add_bad_line(list, i);
      // Adds line i's report text: the difference between report_text(i + 1) and report_text(i).
      expected += report_text(i + 1).substr(report_text(i).size());
      if (c.long_line && i == 20) {
        const std::string line = "2:1:" + std::string(1000, '9') + "x";
        list.add(line, RecordError::non_int());
        expected += "non int value: " + line + "\n";
      }
      most_held = std::max(most_held, list.held_in_memory());
      ASSERT_LE(list.held_in_memory(), c.bound) << c.bound << ", line " << i;
    }
    EXPECT_GT(most_held, 0u) << c.bound;
    // When nothing moved, memory holds exactly the bound, since the text fills it to the byte.
    EXPECT_EQ(list.held_in_memory(), c.moved ? 0 : c.bound) << c.bound;
    std::string out;
    ASSERT_TRUE(report_bad_records_into(list, out)) << c.bound;
    EXPECT_EQ(out, warning()) << c.bound;
    EXPECT_EQ(file_contents(bad_records_file), expected) << c.bound;
    // The directory holds only the report file, so the file beside it left no name behind.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1)
        << "the file beside the report has no name";
  }
}

TEST_F(BadRecordsReport, NoPlaceAtAllFailsTheReportBeforeItStarts) {
  const fs::path nowhere = "/nonexistent-kmt-tmp";
  ScopedTmpdir scoped(nowhere);
  // A current directory that is gone takes no file, whoever runs this.
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  // The roughly 700 bytes past the tenth line exceed the 100-byte bound, so memory gives up as
  // well and no place is left.
  BadRecords list = bad_lines(40, SpillPlaces{nowhere, 100});
  EXPECT_EQ(list.size(), 40u);
  EXPECT_EQ(list.held_in_memory(), 0u) << "a lost list holds nothing";
  std::string out;
  auto reported = report_bad_records_into(list, out);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().display(), "keeping bad records in a temporary file");
  // ENOENT comes from the working directory that is gone, which is the last place tried.
  EXPECT_EQ(reported.error().root_os_code(), ENOENT);
  EXPECT_EQ(out, "") << "no report is started for a list that was lost";
}

// A TMPDIR that takes the file but fills up, at once or after some of the text, costs nothing:
// the text so far and the rest go to the next place that takes them (the fallback directory,
// memory, beside the report), and the report comes out as from a list held whole. The room is
// no multiple of the writes, so the last write to TMPDIR is cut short; its piece is not kept.
TEST_F(BadRecordsReport, FullTemporaryDirectoryHandsTheTextOnToTheNextPlace) {
  const fs::path tmpdir = dir_ / "tmp", fallback = dir_ / "fallback";
  fs::create_directories(tmpdir);
  fs::create_directories(fallback);
  ScopedTmpdir scoped(tmpdir);
  const fs::path nowhere = "/nonexistent-kmt-tmp";
  constexpr std::size_t n = 20000;  // about 480 KB of report text
  const std::string long_line = "2:1:" + std::string(100000, '9') + "x";
  struct Case {
    const char* name;
    std::uint64_t room;
    fs::path fallback;
    std::size_t bound;
    bool held_at_end;   // memory holds the text at the end
    bool held_on_the_way;
  };
  // Room 0 fails TMPDIR's first write, while 100001 bytes fail it part-way. The last field is the
  // bound on memory: 50000 is too small for the roughly 480 KB of text, and 300000 is large enough
  // to hold part of it before it moves beside the report.
  const Case cases[] = {
      {"full at once, the fallback takes it", 0, fallback, 1 << 20, false, false},
      {"full part-way, the fallback takes it", 100001, fallback, 1 << 20, false, false},
      {"full part-way, no fallback: memory", 100001, nowhere, 1 << 20, true, true},
      {"full part-way, the fallback is TMPDIR: memory", 100001, tmpdir, 1 << 20, true, true},
      {"full part-way, memory too small: beside the report", 100001, nowhere, 50000, false, false},
      {"full at once, memory then beside the report", 0, nowhere, 300000, false, true},
  };
  // A line longer than the write buffer, written from the caller's bytes, half-way.
  const std::string before_long = report_text(n / 2 + 1);
  const std::string expected =
      before_long + "non int value: " + long_line + "\n" + report_text(n).substr(before_long.size());
  for (const Case& c : cases) {
    // Aggregate order: fallback_dir, memory_bound, tmpdir_room; memory_room keeps its default.
    BadRecords list(true, SpillPlaces{c.fallback, c.bound, c.room});
    bool held = false;
    for (std::size_t i = 0; i < n; ++i) {
      add_bad_line(list, i);
      if (i == n / 2) list.add(long_line, RecordError::non_int());
      held = held || list.held_in_memory() > 0;
    }
    EXPECT_EQ(held, c.held_on_the_way) << c.name;
    std::string out;
    ASSERT_TRUE(report_bad_records_into(list, out)) << c.name;
    EXPECT_EQ(list.held_in_memory() > 0, c.held_at_end) << c.name;
    EXPECT_EQ(out, warning()) << c.name;
    // Where the texts part, rather than both in full.
    const std::string report = file_contents(bad_records_file);
    // The offset of the first differing byte must equal the expected length; this points to where
    // the texts part and keeps a failure's message short.
    const auto parted = std::mismatch(report.begin(), report.end(), expected.begin(), expected.end());
    EXPECT_EQ(parted.first - report.begin(), static_cast<std::ptrdiff_t>(expected.size())) << c.name;
    EXPECT_EQ(report.size(), expected.size()) << c.name;
  }
}

// Memory that cannot be had for the held text, at once or part-way (a short piece or a line
// longer than a chunk pending), costs nothing either: the text goes beside the report, as from a
// full disk, and so does the text of a full TMPDIR that memory has no room for. The list never
// holds more than memory gave it, and a list moved while it holds text reports it all.
TEST_F(BadRecordsReport, MemoryThatRunsShortHandsTheTextOnBesideTheReport) {
  const fs::path tmpdir = dir_ / "tmp";
  fs::create_directories(tmpdir);
  const fs::path nowhere = "/nonexistent-kmt-tmp";
  // A 1.5 MiB line added half-way is larger than a memory chunk, so a chunk cannot hold it whole.
  constexpr std::size_t n = 150000;  // about 4.5 MB of report text: a few chunks of memory
  constexpr std::size_t mib = 1024 * 1024;
  const std::string long_line = "2:1:" + std::string(3 * mib / 2, '9') + "x";
  std::string expected;
  for (std::size_t i = 0; i < n; ++i) {
    expected += i % 2 == 0 ? "1 value missing: 1:1:1:1:1:0:" + std::to_string(i) + "\n"
                           : "non int value: 2:1:x" + std::to_string(i) + "\n";
    if (i == n / 2) expected += "non int value: " + long_line + "\n";
  }
  struct Case {
    const char* name;
    bool full_tmpdir;  // a TMPDIR that fills up after 100001 bytes, else one that names nothing
    std::size_t memory_room;
    bool held_at_end;
  };
  const Case cases[] = {
      {"no memory at all", false, 0, false},
      {"memory runs short before the long line", false, 2 * mib, false},
      {"memory runs short at the long line", false, 3 * mib, false},
      {"memory for all of it", false, SIZE_MAX, true},
      {"a full TMPDIR, no memory for its text", true, 0, false},
      {"a full TMPDIR, memory runs short later", true, 2 * mib, false},
  };
  for (const Case& c : cases) {
    ScopedTmpdir scoped(c.full_tmpdir ? tmpdir : nowhere);
    // The fallback names nothing and memory_bound keeps 64 MiB, so memory_room alone limits
    // memory.
    SpillPlaces places{nowhere};
    places.tmpdir_room = c.full_tmpdir ? 100001 : UINT64_MAX;
    places.memory_room = c.memory_room;
    BadRecords list(true, places);
    std::size_t most_held = 0;
    for (std::size_t i = 0; i < n; ++i) {
      add_bad_line(list, i);
      if (i == n / 2) list.add(long_line, RecordError::non_int());
      most_held = std::max(most_held, list.held_in_memory());
    }
    // The list never holds more than memory gave it.
    EXPECT_LE(most_held, c.memory_room) << c.name;
    EXPECT_EQ(most_held > 0, c.memory_room > 0) << c.name;
    // The list is reported after a move, so held text must travel with it.
    BadRecords moved = std::move(list);
    std::string out;
    ASSERT_TRUE(report_bad_records_into(moved, out)) << c.name;
    EXPECT_EQ(moved.held_in_memory() > 0, c.held_at_end) << c.name;
    EXPECT_EQ(out, warning()) << c.name;
    const std::string report = file_contents(bad_records_file);
    const auto parted = std::mismatch(report.begin(), report.end(), expected.begin(), expected.end());
    EXPECT_EQ(parted.first - report.begin(), static_cast<std::ptrdiff_t>(expected.size())) << c.name;
    EXPECT_EQ(report.size(), expected.size()) << c.name;
    // Only the report file and "tmp" remain: the file beside the report has no name.
    for (const auto& entry : fs::directory_iterator(".")) {
      EXPECT_TRUE(entry.path().filename() == bad_records_file || entry.path().filename() == "tmp")
          << c.name << ": " << entry.path();
    }
    // The file in TMPDIR left no entry there.
    EXPECT_TRUE(fs::is_empty(tmpdir)) << c.name;
  }
}

TEST_F(BadRecordsReport, FullTemporaryDirectoryAndNoOtherPlaceFailsTheReportBeforeItStarts) {
  const fs::path tmpdir = dir_ / "tmp";
  fs::create_directories(tmpdir);
  ScopedTmpdir scoped(tmpdir);
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  // Fallback is TMPDIR itself, memory is bounded to 100 bytes, and TMPDIR takes 200 bytes; the
  // roughly 700 bytes past the tenth line fit nowhere, and the working directory is gone.
  BadRecords list = bad_lines(40, SpillPlaces{tmpdir, 100, 200});
  std::string out;
  auto reported = report_bad_records_into(list, out);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().display(), "keeping bad records in a temporary file");
  EXPECT_EQ(reported.error().root_os_code(), ENOENT) << "the failure of the last place tried";
  EXPECT_EQ(out, "");
}

TEST_F(BadRecordsReport, ReaderReportsItsBadLinesOnStdoutInTraceOrder) {
  PathBuilder paths = write_trace("t.prv", "#h\n1:1:1:1:1:0:1500\n1:1:1:1:1:0:1500:2\n3:1:1\n2:1:1:1:1:-1\n");
  auto reader = RecordReader::open(paths);
  ASSERT_TRUE(reader);
  while (reader->next() != nullptr) {
  }

  // Catch fd 1 in a file for the length of the report.
  ASSERT_TRUE(support::out().flush());
  // The real fd 1 is kept to be put back after the report.
  int saved = dup(STDOUT_FILENO);
  int capture = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(capture, 0);
  dup2(capture, STDOUT_FILENO);
  auto reported = reader->report_bad_records();
  // The report's text is flushed into the capture before fd 1 is restored.
  bool flushed = support::out().flush();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(capture);

  ASSERT_TRUE(reported);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(file_contents("stdout.txt"),
            "1 value missing: 1:1:1:1:1:0:1500\n12 value missing: 3:1:1\nnon int value  : 2:1:1:1:1:-1\n");
  EXPECT_EQ(reader->bad_records().size(), 3u) << "reporting keeps the list";
}

}  // namespace
}  // namespace prv
