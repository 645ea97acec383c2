// Fuzzes the line scanner that every record reader reads through, with the record-field scan
// that runs in place on its buffer. The bytes come in blocks of sizes the input picks, and the
// stream may fail after a number of bytes the input picks. The lines must be exactly those of a
// plain split (at "\n", one "\r" before it stripped, a last unterminated line whole); after a
// failure, exactly the whole lines before it, then the failure. Each line is scanned in place
// by RecordFields, which reads around it: the scanner must keep that room readable. A stream
// that does not fail is also read from a file by RecordReader (locating a head of the fields
// only, as some tools ask) and RecordResults::next_bad, which must give each line's record or
// its error as the parser does.
//
// Input: byte 0 picks the block sizes, bytes 1-2 where the stream fails (0xFFFF: never); the
// rest is the stream.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/reader.h"
#include "libs/prv/record.h"
#include "libs/prv/trace_io.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

class TextReader final : public prv::ByteReader {
 public:
  TextReader(std::string_view text, std::vector<std::size_t> pattern, std::size_t fail_at)
      : text_(text), pattern_(std::move(pattern)), left_before_failure_(fail_at) {}
  support::Result<std::size_t> read(char* data, std::size_t size) override {
    if (left_before_failure_ == 0) return support::Error::os(EIO);
    std::size_t n = std::min({size, text_.size(), pattern_[turn_++ % pattern_.size()], left_before_failure_});
    std::copy_n(text_.data(), n, data);
    text_.remove_prefix(n);
    left_before_failure_ -= n;
    return n;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> pattern_;
  std::size_t turn_ = 0;
  std::size_t left_before_failure_;
};

std::vector<std::string> plain_lines(std::string_view text, bool whole_last) {
  std::vector<std::string> lines;
  for (;;) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      if (whole_last && !text.empty()) lines.emplace_back(text);
      return lines;
    }
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf + 1);
  }
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = [] {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kmt-fuzz-lines-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / "trace.prv";
  }();
  return path;
}

void check_readers(std::string_view text, const std::vector<std::string>& lines, std::size_t wanted) {
  {
    std::FILE* out = std::fopen(scratch_file().c_str(), "wb");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
      fail("writing the scratch file");
    }
  }
  auto paths = kelmotra_utils::PathBuilder::create(scratch_file());
  if (!paths) fail("PathBuilder");
  std::vector<std::string> bad;  // "error: line" of each line that does not parse
  std::vector<std::string> good;
  for (const std::string& line : lines) {
    auto parsed = prv::TraceRecord::parse(line);
    if (parsed) good.push_back(line);
    else bad.push_back(parsed.error().to_string() + ": " + line);
  }

  auto reader = prv::RecordReader::open(*paths);
  if (!reader) fail("RecordReader::open");
  reader->locate_only(wanted);
  std::size_t count = 0;
  while (reader->advance()) {
    if (count >= good.size() || reader->line() != good[count]) fail("RecordReader gave another line");
    auto parsed = prv::TraceRecord::parse(good[count]);
    if (const prv::RecordFields* fields = reader->fields()) {
      std::string printed;
      parsed->print(printed);
      if (printed != good[count] || fields->kind() != parsed->kind()) fail("RecordReader located a line that is not canonical");
      for (std::size_t i = 0; i < wanted && i < fields->size(); ++i) {
        if (fields->line().substr(fields->begin(i), fields->end(i) - fields->begin(i)) !=
            std::to_string(fields->value(i))) {
          fail("RecordReader located a field otherwise");
        }
      }
    }
    // Parsing on demand, twice: the second call gives the same record.
    if (!(reader->record() == *parsed) || !(reader->record() == *parsed)) fail("RecordReader parsed otherwise");
    ++count;
  }
  if (count != good.size()) fail("RecordReader lost records");
  if (reader->take_failure()) fail("RecordReader failed on a file");
  std::vector<std::string> reported;
  for (const prv::BadRecord& record : reader->bad_records()) {
    reported.push_back(record.error.to_string() + ": " + record.line);
  }
  // Only the first lines stay in memory; the others wait in a file for the report.
  const std::size_t kept = std::min(bad.size(), prv::BadRecords::kept);
  if (reader->bad_record_count() != bad.size() ||
      reported != std::vector<std::string>(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(kept))) {
    fail("RecordReader kept other bad records");
  }

  auto results = prv::RecordResults::open(*paths);
  if (!results) fail("RecordResults::open");
  reported.clear();
  while (const prv::BadRecord* record = results->next_bad()) {
    reported.push_back(record->error.to_string() + ": " + record->line);
  }
  if (reported != bad) fail("next_bad gave other bad records");
}

constexpr std::size_t block_sizes[] = {1, 3, 64, 100, 4095, 65536, 300000, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::vector<std::size_t> pattern;
  for (int bit = 0; bit < 8; bit += 3) pattern.push_back(block_sizes[(data[0] >> bit) & 7]);
  std::size_t fail_at = std::size_t{data[1]} | std::size_t{data[2]} << 8;
  std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  bool fails = fail_at != 0xFFFF && fail_at <= text.size();
  std::vector<std::string> expected =
      fails ? plain_lines(text.substr(0, fail_at), false) : plain_lines(text, true);

  prv::LineScanner scanner(std::make_unique<TextReader>(text, pattern, fails ? fail_at : SIZE_MAX), "t.prv");
  std::size_t count = 0;
  prv::RecordFields fields;
  while (auto line = scanner.next_line()) {
    if (count >= expected.size() || *line != expected[count]) fail("a line differs from the plain split");
    ++count;
    if (fields.scan(*line)) {
      auto parsed = prv::TraceRecord::parse(*line);
      if (!parsed || parsed->kind() != fields.kind()) fail("a located line does not parse");
      std::string printed;
      parsed->print(printed);
      if (printed != *line) fail("a located line prints otherwise");
      for (std::size_t i = 0; i < fields.size(); ++i) (void)fields.value(i);
    }
  }
  if (count != expected.size()) fail("lines missing");
  if (scanner.next_line()) fail("the end is not sticky");
  auto failure = scanner.take_failure();
  if (fails != failure.has_value()) fail(fails ? "a failure was lost" : "a failure out of nowhere");
  if (failure && failure->display() != "reading trace t.prv") fail("the failure has another context");
  if (!fails) check_readers(text, expected, data[1] % 16);
  return 0;
}
