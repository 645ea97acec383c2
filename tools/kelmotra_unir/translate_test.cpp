#include "tools/kelmotra_unir/translate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "libs/prv/reader.h"
#include "libs/support/testing/temp_dir.h"

namespace kelmotra_unir {
namespace {

namespace fs = std::filesystem;
using kelmotra_utils::PathBuilder;

class TranslatorTest : public support::test::TempDirTest {
 protected:
  // Writes `records` as the trace `name` (gzip-compressed when the name ends in .gz).
  PathBuilder write_trace(const std::string& name, const std::string& records) {
    PathBuilder paths = *PathBuilder::create(dir_ / name);
    auto writer = prv::create_prv_writer(paths);
    EXPECT_TRUE(writer);
    EXPECT_TRUE((*writer)->write_all(records));
    EXPECT_TRUE((*writer)->finish());
    return paths;
  }
  static std::string read(const fs::path& path) { return support::test::file_contents(path); }
};

TEST_F(TranslatorTest, RenumbersOnlyThePairsInTheTable) {
  const std::string records =
      "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)\r\n"
      "2:0:1:1:1:5000:81000:3:82000:7\n"
      "2:0:1:1:1:6000:82000:3:81000:0\n"
      "1:1:1:1:1:0:1500:3\n"
      "2:0:1:1:1:bad\n"
      "3:1:1:1:1:10:10:1:1:1:1:20:20:3:3";
  PathBuilder input = write_trace("t.prv", records);
  PathBuilder output = input;
  output.with_sufix("juntar");
  TranslationTable table;
  table.insert(81000, 3, 1);
  table.insert(81000, 0, 9);  // never made by the unification, but honoured as any entry

  auto translator = Translator::create_hidden(input, output);
  ASSERT_TRUE(translator);
  ASSERT_TRUE(translator->translate(table));
  ASSERT_TRUE(translator->finish());
  const std::string expected =
      "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)\n"
      "2:0:1:1:1:5000:81000:1:82000:7\n"
      "2:0:1:1:1:6000:82000:3:81000:9\n"
      "1:1:1:1:1:0:1500:3\n"
      "3:1:1:1:1:10:10:1:1:1:1:20:20:3:3\n";
  EXPECT_EQ(read(output.prv_path()), expected);
  EXPECT_EQ(translator->bytes_written(), expected.size());
  EXPECT_TRUE(translator->progress().finished());
  EXPECT_EQ(translator->progress().total(), fs::file_size(input.prv_path()));
}

TEST_F(TranslatorTest, RewritesOnlyTheRenumberedValuesOfEachLine) {
  struct Case {
    std::string_view line, expected;
  };
  const Case cases[] = {
      // New values shorter, longer, of the largest width, and 0.
      {"2:0:1:1:1:5000:81000:12345:82000:7", "2:0:1:1:1:5000:81000:6:82000:7"},
      {"2:0:1:1:1:5000:81000:6", "2:0:1:1:1:5000:81000:12345"},
      {"2:0:1:1:1:5000:81000:7:81000:6", "2:0:1:1:1:5000:81000:18446744073709551615:81000:12345"},
      {"2:0:1:1:1:5000:81000:8", "2:0:1:1:1:5000:81000:0"},
      // Several pairs renumbered, with kept ones between them; a value of another type and a
      // type's value outside the table keep theirs.
      {"2:0:1:1:1:5000:81000:6:82000:6:81000:12345:81000:9:82000:12345",
       "2:0:1:1:1:5000:81000:12345:82000:1:81000:6:81000:9:82000:2"},
      {"2:0:1:1:1:5000:81001:6:6:81000", "2:0:1:1:1:5000:81001:6:6:81000"},
      {"2:0:1:1:1:5000", "2:0:1:1:1:5000"},
      // States and communications are never renumbered, whatever their numbers.
      {"1:81000:1:1:1:6:12345:81000", "1:81000:1:1:1:6:12345:81000"},
      {"3:1:1:1:1:81000:6:1:1:1:1:81000:6:81000:6", "3:1:1:1:1:81000:6:1:1:1:1:81000:6:81000:6"},
      // Lines that are not canonical are parsed and printed: plain numbers come out.
      {"2:0:1:1:1:05000:81000:+6:82000:7", "2:0:1:1:1:5000:81000:12345:82000:7"},
      {"2:0:1:1:1:5000:081000:6", "2:0:1:1:1:5000:81000:12345"},
      {"2:0:1:1:1:5000:81000:12345678901234567", "2:0:1:1:1:5000:81000:12345678901234567"},
      {"2:0:1:1:1:5000:81000:6\r", "2:0:1:1:1:5000:81000:12345"},
  };
  std::string records = "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)\n";
  std::string expected = records;
  for (const Case& c : cases) {
    records += std::string(c.line) + "\n";
    expected += std::string(c.expected) + "\n";
  }
  PathBuilder input = write_trace("t.prv", records);
  PathBuilder output = input;
  output.with_sufix("juntar");
  TranslationTable table;
  table.insert(81000, 12345, 6);
  table.insert(81000, 6, 12345);
  table.insert(81000, 7, 18446744073709551615u);
  table.insert(81000, 8, 0);
  table.insert(82000, 6, 1);
  table.insert(82000, 12345, 2);

  auto translator = Translator::create_hidden(input, output);
  ASSERT_TRUE(translator);
  ASSERT_TRUE(translator->translate(table));
  ASSERT_TRUE(translator->finish());
  std::istringstream got(read(output.prv_path()));
  std::istringstream want(expected);
  std::string got_line, want_line;
  while (std::getline(want, want_line)) {
    ASSERT_TRUE(std::getline(got, got_line)) << "missing " << want_line;
    EXPECT_EQ(got_line, want_line);
  }
  EXPECT_FALSE(std::getline(got, got_line)) << "extra " << got_line;
  EXPECT_EQ(translator->bytes_written(), expected.size());
}

TEST_F(TranslatorTest, CompressedInputScalesTheBarAndCountsPlainBytes) {
  std::string records;
  for (int i = 0; i < 2000; ++i) records += "2:0:1:1:1:" + std::to_string(i) + ":10:4\n";
  PathBuilder input = write_trace("t.prv.gz", records);
  PathBuilder output = input;
  output.with_sufix("juntar");
  const std::uint64_t size = fs::file_size(input.prv_path());

  auto translator = Translator::create_hidden(input, output);
  ASSERT_TRUE(translator);
  EXPECT_EQ(translator->progress().total(), size * 4 / 3);
  ASSERT_TRUE(translator->translate(TranslationTable()));
  ASSERT_TRUE(translator->finish());
  // The position counts uncompressed bytes and passes the estimate.
  EXPECT_EQ(translator->bytes_written(), records.size());
  EXPECT_EQ(translator->progress().last_position(), records.size());
  EXPECT_EQ(output.prv_path().filename(), "t.juntar.prv.gz");
}

TEST_F(TranslatorTest, OpeningFailuresNameTheirStep) {
  PathBuilder missing = *PathBuilder::create(dir_ / "gone.prv");
  PathBuilder output = missing;
  output.with_sufix("juntar");
  auto translator = Translator::create_hidden(missing, output);
  ASSERT_FALSE(translator);
  std::string text;
  translator.error().print_debug(text);
  EXPECT_EQ(text.rfind("getting size of " + missing.prv_path().string() + "\n\nCaused by:\n    No such file", 0), 0u)
      << text;
  EXPECT_FALSE(fs::exists(output.prv_path()));

  PathBuilder input = write_trace("t.prv", "2:0:1:1:1:1:10:4\n");
  PathBuilder blocked = input;
  blocked.with_sufix("juntar");
  fs::create_directory(blocked.prv_path());
  translator = Translator::create_hidden(input, blocked);
  ASSERT_FALSE(translator);
  text.clear();
  translator.error().print_debug(text);
  EXPECT_EQ(text.rfind("creating prv writer\n\nCaused by:\n    0: creating output prv file\n", 0), 0u) << text;
}

// A trace of many small blocks with every kind of line: canonical and non-canonical events with
// and without renumbered pairs, states and communications holding the table's numbers, CR LF
// ends, comments, empty and unparsable lines; the last line has no line end.
std::string many_blocks_trace() {
  std::string text = "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(4:1)\r\nc:1:1:2:1:2\n";
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const std::string t = std::to_string(i * 7 % 1000);
    const std::string v = std::to_string(i % 5);
    switch (i % 8) {
      case 0: text += "2:0:1:1:1:" + t + ":81000:" + v + ":82000:" + v + ":83000:1\n"; break;
      case 1: text += "1:1:1:1:1:" + t + ":81000:" + v + "\n"; break;
      case 2: text += "3:1:1:1:1:" + t + ":" + t + ":2:1:2:1:81000:81000:64:" + v + "\n"; break;
      case 3: text += "2:0:1:1:1:+0" + t + ":81000:" + v + "\r\n"; break;
      case 4: text += i % 3 == 0 ? "1:1:1:1:1:0:x\n" : i % 3 == 1 ? "2:1:1:1\n" : "# note " + t + "\n"; break;
      case 5: text += "2:0:1:1:1:" + t + ":82000:0" + v + ":81000:" + v + "\n"; break;
      case 6: text += "2:0:1:1:1:" + t + ":50000001:" + v + "\n"; break;
      default: text += "\n"; break;
    }
  }
  return text + "2:0:1:1:1:500:81000:3";
}

// Everything a translation leaves: its results, its counts and bar, and the output's bytes.
struct Outcome {
  std::string translated, finished, prv;
  std::uint64_t bytes = 0, position = 0;
  bool bar_finished = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "translated [" << o.translated << "] finished [" << o.finished << "] prv of " << o.prv.size()
              << " bytes, " << o.bytes << " bytes written, bar at " << o.position
              << (o.bar_finished ? " finished" : "");
  }
};

std::string failure_of(const support::Result<void>& result) { return result ? "success" : result.error().debug(); }

// The record text of a trace, decompressed when it is compressed, up to where it can be read.
std::string record_text(const PathBuilder& paths) {
  auto input = prv::open_prv_reader(paths);
  EXPECT_TRUE(input);
  if (!input) return "";
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    auto read = (*input)->read(buffer, sizeof buffer);
    if (!read || *read == 0) return text;
    text.append(buffer, *read);
  }
}

// The translation one parsed record at a time over the record reader, each pair in the table
// renumbered and the record printed: the text and failure that every worker count must give.
std::string translate_one_at_a_time(const PathBuilder& input, const TranslationTable& table) {
  auto reader = prv::RecordReader::open(input);
  EXPECT_TRUE(reader);
  if (!reader) return "";
  std::string text;
  while (prv::TraceRecord* record = reader->next()) {
    if (record->is_event()) {
      for (prv::EventPair& pair : record->event().pairs) {
        if (const std::uint64_t* renumbered = table.find(pair.type, pair.value)) pair.value = *renumbered;
      }
    }
    record->print(text);
    text += '\n';
  }
  auto failure = reader->take_failure();
  return text + "-> " + (failure ? failure->debug() : "success");
}

TEST_F(TranslatorTest, ManyWorkersWriteAndFailAsOneDoes) {
  const std::string text = many_blocks_trace();
  write_trace("t.prv", text);
  write_trace("t.prv.gz", text);
  // Cut short part-way: a read failure after about half the lines.
  PathBuilder cut = write_trace("cut.prv.gz", text);
  fs::resize_file(cut.prv_path(), fs::file_size(cut.prv_path()) / 2);
  TranslationTable table;
  for (std::uint64_t v = 0; v < 5; ++v) {
    table.insert(81000, v, 100 + v);
    table.insert(82000, v, 12345678901 * v);
  }

  auto translate = [&](const std::string& name, std::size_t workers) {
    PathBuilder input = *PathBuilder::create(dir_ / name);
    PathBuilder output = input;
    output.with_sufix("juntar");
    Outcome outcome;
    {
      auto translator = Translator::create_hidden(input, output, {workers, 4096, prv::max_line_length});
      EXPECT_TRUE(translator);
      if (!translator) return outcome;
      outcome.translated = failure_of(translator->translate(table));
      // A failed pass is left to the destructor, as the tool leaves it.
      if (outcome.translated == "success") outcome.finished = failure_of(translator->finish());
      outcome.bytes = translator->bytes_written();
      outcome.position = translator->progress().last_position();
      outcome.bar_finished = translator->progress().finished();
    }
    outcome.prv = read(output.prv_path());
    // What was written, failure or not, is what a record at a time writes.
    EXPECT_EQ(record_text(output) + "-> " + outcome.translated, translate_one_at_a_time(input, table))
        << name << ", " << workers << " workers";
    return outcome;
  };
  for (const std::string name : {"t.prv", "t.prv.gz", "cut.prv.gz"}) {
    const Outcome one = translate(name, 1);
    if (name == "cut.prv.gz") {
      EXPECT_NE(one.translated.find("reading trace "), std::string::npos) << one.translated;
      EXPECT_GT(one.bytes, 0u);
    } else {
      EXPECT_EQ(one.finished, "success") << name;
      if (name == "t.prv") {
        EXPECT_NE(one.prv.find(":81000:104:82000:49382715604"), std::string::npos) << "renumbered";
      }
    }
    for (std::size_t workers : {2, 8}) EXPECT_EQ(translate(name, workers), one) << name << ", " << workers << " workers";
  }
}

}  // namespace
}  // namespace kelmotra_unir
