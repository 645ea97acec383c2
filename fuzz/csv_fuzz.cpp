// Fuzzes the CSV reader of the translation tool. The same bytes are read twice: in one block,
// and in small blocks whose sizes the input picks, so that every buffer refill falls somewhere
// else. Both reads must give the same records, fields, positions and failures; positions only
// move forward; and every record written back by the CSV writer comes out as the same fields
// once the writer's quoting is undone.
//
// Input: byte 0 picks the small block sizes; the rest is the CSV text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/csv_translate/csv.h"

namespace {

using csv_translate::ByteSink;
using csv_translate::ByteSource;
using csv_translate::CsvReader;
using csv_translate::CsvWriter;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// Hands out the text in blocks of the sizes in `pattern`, in turn.
class TextSource final : public ByteSource {
 public:
  TextSource(std::string_view text, std::vector<std::size_t> pattern)
      : text_(text), pattern_(std::move(pattern)) {}
  support::Result<std::size_t> read(char* data, std::size_t size) override {
    std::size_t n = std::min({size, text_.size(), pattern_[turn_++ % pattern_.size()]});
    std::copy_n(text_.data(), n, data);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> pattern_;
  std::size_t turn_ = 0;
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  support::Result<void> write(std::string_view data) override {
    out_ += data;
    return support::ok();
  }
  support::Result<void> close() override { return support::ok(); }

 private:
  std::string& out_;
};

struct Record {
  std::vector<std::string> fields;
  std::uint64_t byte, line, number;
  std::string failure;  // the failure display, for a record whose count is wrong
  bool utf8 = true;
  bool operator==(const Record&) const = default;
};

struct Outcome {
  std::vector<Record> records;
  std::string failure;  // a failure that ended the input
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(std::string_view text, std::vector<std::size_t> pattern) {
  CsvReader reader(std::make_unique<TextSource>(text, std::move(pattern)));
  Outcome out;
  std::uint64_t last_byte = 0;
  std::uint64_t last_line = 1;
  for (std::size_t guard = 0;; ++guard) {
    if (guard > text.size() + 2) fail("more records than bytes");
    auto got = reader.read_record();
    Record record;
    if (!got) {
      // A wrong field count fails this record only; reading goes on.
      record.failure = got.error().display();
      if (record.failure.rfind("CSV error: record ", 0) != 0) {
        out.failure = record.failure;
        break;
      }
    } else if (!*got) {
      auto again = reader.read_record();
      if (!again || *again) fail("the end is not sticky");
      break;
    }
    const csv_translate::CsvPosition& at = reader.position();
    if (at.byte < last_byte || at.line < last_line || at.byte > text.size()) fail("position went back");
    if (at.record != out.records.size()) fail("record number skipped");
    last_byte = at.byte;
    last_line = at.line;
    record.byte = at.byte;
    record.line = at.line;
    record.number = at.record;
    for (std::size_t i = 0; i < reader.field_count(); ++i) record.fields.emplace_back(reader.field(i));
    record.utf8 = static_cast<bool>(reader.check_utf8());
    out.records.push_back(std::move(record));
  }
  return out;
}

// The fields of one record as the writer wrote it (commas between fields, quotes doubled
// inside quoted fields, LF at the end), read back by hand.
std::vector<std::string> unwrite(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

void check_writer(const Record& record) {
  std::string text;
  CsvWriter writer(std::make_unique<StringSink>(text));
  for (const std::string& field : record.fields) {
    if (!writer.write_field(field)) fail("writing a field failed");
  }
  if (!writer.end_record() || !writer.finish()) fail("ending a record failed");
  if (text.empty() || text.back() != '\n') fail("a written record does not end with LF");
  text.pop_back();
  if (unwrite(text) != record.fields) fail("a written record reads back as other fields");
}

constexpr std::size_t block_sizes[] = {1, 2, 3, 5, 8, 13, 4096, 8191};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::size_t> pattern;
  for (int bit = 0; bit < 8; bit += 3) pattern.push_back(block_sizes[(data[0] >> bit) & 7]);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = read_all(text, {CsvReader::kBufferSize});
  Outcome pieces = read_all(text, pattern);
  if (!(whole == pieces)) fail("reading in other blocks gives other records");
  for (const Record& record : whole.records) {
    if (record.failure.empty()) check_writer(record);
  }
  return 0;
}
