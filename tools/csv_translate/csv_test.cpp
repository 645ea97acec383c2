#include "tools/csv_translate/csv.h"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace csv_translate {
namespace {

// Hands out `text` in pieces of at most `chunk` bytes; fails with `error` (an errno) once the
// text is used up, when set.
class TextSource final : public ByteSource {
 public:
  TextSource(std::string text, std::size_t chunk, int error = 0)
      : text_(std::move(text)), chunk_(chunk), error_(error) {}
  support::Result<std::size_t> read(char* data, std::size_t size) override {
    if (offset_ == text_.size() && error_ != 0) return support::Error::os(error_);
    const std::size_t n = std::min({size, chunk_, text_.size() - offset_});
    text_.copy(data, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  int error_;
  std::size_t offset_ = 0;
};

// One record as read, or the failure that ended the reading.
struct Read {
  std::vector<std::string> fields;
  CsvPosition at;
};

// Reads every record; the failure, if any, lands in `failure`.
std::vector<Read> read_all(std::string_view text, std::size_t chunk, std::string* failure = nullptr) {
  CsvReader reader(std::make_unique<TextSource>(std::string(text), chunk));
  std::vector<Read> records;
  for (;;) {
    auto more = reader.read_record();
    if (!more) {
      if (failure != nullptr) *failure = more.error().display();
      return records;
    }
    if (!*more) return records;
    Read read;
    for (std::size_t i = 0; i < reader.field_count(); ++i) read.fields.emplace_back(reader.field(i));
    read.at = reader.position();
    records.push_back(std::move(read));
  }
}

std::string describe(const std::vector<Read>& records) {
  std::string out;
  for (const Read& r : records) {
    out += '@';
    out += std::to_string(r.at.record);
    out += '/';
    out += std::to_string(r.at.line);
    out += '/';
    out += std::to_string(r.at.byte);
    out += '[';
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      if (i != 0) out += '|';
      out += r.fields[i];
    }
    out += ']';
  }
  return out;
}

TEST(CsvReader, SplitsRecordsAndCountsPositionsAsItReads) {
  // Each record is shown as @record/line/byte[fields separated by |].
  struct Case {
    std::string_view input, expect;
  };
  const Case cases[] = {
      {"", ""},
      {"\n\r\n\r", ""},
      {"a\tb\nc\td\n", "@0/1/0[a|b]@1/2/4[c|d]"},
      // The last record needs no terminator; a trailing tab still ends a field.
      {"a\tb\nc\td", "@0/1/0[a|b]@1/2/4[c|d]"},
      {"a\t", "@0/1/0[a|]"},
      {"\t\n", "@0/1/0[|]"},
      // CR LF: the LF is taken when the next record is read, so it counts towards that one.
      {"a\tb\r\nc\td\r\n", "@0/1/0[a|b]@1/1/4[c|d]"},
      // A lone CR ends a record too; lines count LF bytes only.
      {"a\rb\rc", "@0/1/0[a]@1/1/2[b]@2/1/4[c]"},
      // Blank lines are no record; they count towards the record after them.
      {"\n\na\n\r\n\nb\n\n", "@0/1/0[a]@1/4/4[b]"},
      // Quotes: tabs, line ends and doubled quotes inside; text after the closing quote joins the
      // field; an unclosed quote runs to the end of the input.
      {"\"a\tb\"\t\"x\"\"y\"\n", "@0/1/0[a\tb|x\"y]"},
      {"\"a\nb\"\tc\nd\te\n", "@0/1/0[a\nb|c]@1/3/8[d|e]"},
      {"\"ab\"cd\tx\"y\"\n", "@0/1/0[abcd|x\"y\"]"},
      {"\"\"\n", "@0/1/0[]"},
      {"\"ab\n", "@0/1/0[ab\n]"},
      // Fields are not trimmed.
      {" a \t b\n", "@0/1/0[ a | b]"},
      // A byte-order mark at the very start is skipped but counted; anywhere else it is data.
      {"\xEF\xBB\xBF" "a\tb\nc\td\n", "@0/1/0[a|b]@1/2/7[c|d]"},
      {"a\n\xEF\xBB\xBF" "b\n", "@0/1/0[a]@1/2/2[\xEF\xBB\xBF" "b]"},
      {"\xEF\xBB\xBF", ""},
  };
  for (const Case& c : cases) {
    // Any block size gives the same records: state carries over between blocks.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, CsvReader::kBufferSize}) {
      std::string failure;
      EXPECT_EQ(describe(read_all(c.input, chunk, &failure)), c.expect) << c.input << " chunk " << chunk;
      EXPECT_EQ(failure, "") << c.input;
    }
  }
}

TEST(CsvReader, RefusesARecordWhoseFieldCountDiffersFromTheFirst) {
  struct Case {
    std::string_view input, failure;
  };
  const Case cases[] = {
      {"a\tb\nc\n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 fields"},
      {"a\tb\nc\td\n\ne\tf\tg\n",
       "CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record has 2 fields"},
      // A quoted tab is no delimiter; a quoted line end is no terminator.
      {"a\tb\n\"c\td\"\n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 fields"},
  };
  for (const Case& c : cases) {
    std::string failure;
    read_all(c.input, CsvReader::kBufferSize, &failure);
    EXPECT_EQ(failure, c.failure) << c.input;
  }
}

TEST(CsvReader, ReadsRecordsLongerThanItsBuffer) {
  const std::string field(3 * CsvReader::kBufferSize + 7, 'x');
  const auto records = read_all(field + "\t\"" + field + "\"\n1\t2\n", CsvReader::kBufferSize);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields, (std::vector<std::string>{field, field}));
  EXPECT_EQ(records[1].at.byte, 2 * field.size() + 4);
}

TEST(CsvReader, AReadFailureEndsTheInput) {
  CsvReader reader(std::make_unique<TextSource>("a\tb\nc", 64, EIO));
  auto first = reader.read_record();
  ASSERT_TRUE(first && *first);
  auto second = reader.read_record();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Input/output error (os error 5)");
  auto after = reader.read_record();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(CsvReader, ASourceWithoutLineEndsFailsAtTheRecordLimit) {
  auto zeros = open_file_source("/dev/zero");
  ASSERT_TRUE(zeros);
  CsvReader reader(std::move(*zeros));
  auto endless = reader.read_record();
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().display(), "CSV error: record 0 (line: 1, byte: 0): record longer than 64 MiB");
  auto after = reader.read_record();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "the failure ends the input";
}

TEST(CsvReader, ChecksUtf8FieldByFieldAndSaysWhere) {
  CsvReader reader(std::make_unique<TextSource>("h\th\th\n\xC3\xA9\tok\tx\n1\tab\xFF\tc\n", 64));
  ASSERT_TRUE(*reader.read_record());
  ASSERT_TRUE(*reader.read_record());
  EXPECT_TRUE(reader.check_utf8());
  ASSERT_TRUE(*reader.read_record());
  auto checked = reader.check_utf8();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(),
            "CSV parse error: record 2 (line 3, field: 1, byte: 14): invalid utf-8: invalid UTF-8 in "
            "field 1 near byte index 2");
}

TEST(Utf8ValidUpTo, StopsAtTheFirstBadSequence) {
  struct Case {
    std::string_view text;
    std::size_t valid;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"\xC3\xA9t\xC3\xA9", 5},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},
      {"a\xFF", 1},
      {"ab\xC3", 2},            // truncated
      {"\xC3" "a", 0},          // missing continuation
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"x\xF4\x90\x80\x80", 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_valid_up_to(c.text), c.valid) << testing::PrintToString(c.text);
}

// Keeps every block written; fails writes (or the close) with an errno when asked.
struct SinkLog {
  std::vector<std::string> writes;
  bool closed = false;
  int write_error = 0;
  int close_error = 0;
};

class LogSink final : public ByteSink {
 public:
  explicit LogSink(SinkLog& log) : log_(log) {}
  support::Result<void> write(std::string_view data) override {
    if (log_.write_error != 0) return support::Error::os(log_.write_error);
    log_.writes.emplace_back(data);
    return support::ok();
  }
  support::Result<void> close() override {
    log_.closed = true;
    if (log_.close_error != 0) return support::Error::os(log_.close_error);
    return support::ok();
  }

 private:
  SinkLog& log_;
};

std::string joined(const SinkLog& log) {
  std::string out;
  for (const std::string& w : log.writes) out += w;
  return out;
}

support::Result<void> write_record(CsvWriter& writer, const std::vector<std::string_view>& fields) {
  for (std::string_view f : fields) {
    if (auto written = writer.write_field(f); !written) return written;
  }
  return writer.end_record();
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string_view line;
  };
  const Case cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"a,b", "c"}, "\"a,b\",c\n"},
      {{"say \"hi\"", "x"}, "\"say \"\"hi\"\"\",x\n"},
      {{"\"", "x"}, "\"\"\"\",x\n"},
      {{"a\nb", "a\rb"}, "\"a\nb\",\"a\rb\"\n"},
      // A tab, blanks and a lone empty field among others need no quotes.
      {{"a\tb", " c "}, "a\tb, c \n"},
      {{"", ""}, ",\n"},
  };
  for (const Case& c : cases) {
    SinkLog log;
    {
      CsvWriter writer(std::make_unique<LogSink>(log));
      ASSERT_TRUE(write_record(writer, c.fields));
      ASSERT_TRUE(writer.finish());
    }
    EXPECT_EQ(joined(log), c.line) << c.line;
    EXPECT_TRUE(log.closed);
  }
}

TEST(CsvWriter, WritesARecordOfOneEmptyFieldAsTwoQuotes) {
  SinkLog log;
  CsvWriter writer(std::make_unique<LogSink>(log));
  ASSERT_TRUE(write_record(writer, {""}));
  ASSERT_TRUE(write_record(writer, {"x"}));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(joined(log), "\"\"\nx\n");
}

TEST(CsvWriter, RefusesARecordWhoseFieldCountDiffersFromTheFirst) {
  SinkLog log;
  CsvWriter writer(std::make_unique<LogSink>(log));
  ASSERT_TRUE(write_record(writer, {"a", "b"}));
  auto wider = write_record(writer, {"a", "b", "c"});
  ASSERT_FALSE(wider);
  EXPECT_EQ(wider.error().display(), "CSV error: found record with 3 fields, but the previous record has 2 fields");
}

TEST(CsvWriter, HandsOutWholeBuffersAndTheRestOnFinish) {
  SinkLog log;
  CsvWriter writer(std::make_unique<LogSink>(log));
  const std::string field(1000, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_record(writer, {field}));
  // 20 * 1001 bytes: two full buffers so far, the rest only on finish.
  ASSERT_EQ(log.writes.size(), 2u);
  EXPECT_EQ(log.writes[0].size(), CsvWriter::kBufferSize);
  EXPECT_EQ(log.writes[1].size(), CsvWriter::kBufferSize);
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(joined(log).size(), 20u * 1001u);
}

TEST(CsvWriter, ReportsTheLastBufferAndTheCloseOnFinish) {
  {
    SinkLog log;
    CsvWriter writer(std::make_unique<LogSink>(log));
    ASSERT_TRUE(write_record(writer, {"a"}));
    log.write_error = ENOSPC;
    auto finished = writer.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().display(), "No space left on device (os error 28)");
    EXPECT_TRUE(log.closed);
  }
  {
    SinkLog log;
    log.close_error = EIO;
    CsvWriter writer(std::make_unique<LogSink>(log));
    ASSERT_TRUE(write_record(writer, {"a"}));
    auto finished = writer.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().display(), "Input/output error (os error 5)");
    EXPECT_EQ(joined(log), "a\n");
  }
}

TEST(CsvWriter, AFailedWriteIsStickyAndNothingIsWrittenTwice) {
  SinkLog log;
  CsvWriter writer(std::make_unique<LogSink>(log));
  const std::string field(CsvWriter::kBufferSize, 'x');
  log.write_error = ENOSPC;
  auto failed = write_record(writer, {field});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "No space left on device (os error 28)");
  log.write_error = 0;
  auto later = write_record(writer, {"y"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), "No space left on device (os error 28)");
  writer.release();
  EXPECT_TRUE(log.writes.empty());
  EXPECT_TRUE(log.closed);
}

TEST(CsvWriter, ReleaseKeepsWhatWasWrittenBeforeAFailure) {
  SinkLog log;
  {
    CsvWriter writer(std::make_unique<LogSink>(log));
    ASSERT_TRUE(write_record(writer, {"h1", "h2"}));
    ASSERT_TRUE(write_record(writer, {"1", "a"}));
    // Dropped without finish, as on a failure path.
  }
  EXPECT_EQ(joined(log), "h1,h2\n1,a\n");
  EXPECT_TRUE(log.closed);
}

}  // namespace
}  // namespace csv_translate
