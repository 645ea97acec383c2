#include "libs/prv/reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cassert>
#include <cstring>

#include "libs/support/terminal.h"

namespace prv {
namespace {

// Blocks well above a line's length, so a refill moves a short tail and reads a lot.
constexpr std::size_t block_size = 256 * 1024;
// Room kept before the first byte read and after the last, so that every line can be scanned
// in place (RecordFields reads a little around a line).
constexpr std::size_t front_room = 64;
constexpr std::size_t back_room = 64;
// The back room also lets the line-end search read 64 bytes from any place before the end.
static_assert(front_room >= RecordFields::padding_before && back_room >= RecordFields::padding_after);
static_assert(back_room >= 64);
// A read never asks for less; a line longer than that grows the buffer.
constexpr std::size_t min_read = 64 * 1024;
constexpr std::size_t max_lines_on_stdout = 10;
constexpr std::size_t error_column_width = 15;

// Bit i set when p[i] is '\n', for the 64 bytes at `p`.
std::uint64_t newline_bits(const char* p) {
  std::uint64_t bits = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto found = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
    bits |= std::uint64_t{found} << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) bits |= std::uint64_t{p[i] == '\n'} << i;
#endif
  return bits;
}

}  // namespace

LineScanner::LineScanner(ByteReaderPtr input, std::string path_text)
    : input_(std::move(input)),
      path_text_(std::move(path_text)),
      buffer_(front_room + block_size + back_room),
      begin_(front_room),
      scan_(front_room),
      end_(front_room) {}

std::optional<std::string_view> LineScanner::next_line() {
  for (;;) {
    const char* data = buffer_.data();
    if (newlines_ != 0) {
      const std::size_t at = chunk_ + static_cast<std::size_t>(__builtin_ctzll(newlines_));
      newlines_ &= newlines_ - 1;
      std::string_view line(data + begin_, at - begin_);
      begin_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (scan_ < end_) {
      // Line ends are found 64 bytes at a time and handed out one by one: a call per line
      // to memchr cost more than the lines' own scan.
      const std::size_t left = end_ - scan_;
      newlines_ = newline_bits(data + scan_) & (left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1);
      chunk_ = scan_;
      scan_ += left < 64 ? left : 64;
      continue;
    }
    if (eof_) {
      if (begin_ == end_) return std::nullopt;
      std::string_view last(data + begin_, end_ - begin_);
      begin_ = end_;
      return last;
    }
    if (!refill()) return std::nullopt;
  }
}

// Moves the unfinished line to the front and reads behind it; false after a failure.
bool LineScanner::refill() {
  std::size_t tail = end_ - begin_;
  if (begin_ > front_room) {
    std::memmove(buffer_.data() + front_room, buffer_.data() + begin_, tail);
    begin_ = front_room;
    scan_ = end_ = front_room + tail;
  }
  if (buffer_.size() - back_room - end_ < min_read) buffer_.resize(buffer_.size() * 2);
  auto read = input_->read(buffer_.data() + end_, buffer_.size() - back_room - end_);
  if (!read) {
    failure_ = std::move(read).error().context("reading trace " + path_text_);
    // The piece of line before the failure is no whole line; it is not handed out.
    begin_ = scan_ = end_ = front_room;
    eof_ = true;
    return false;
  }
  if (*read == 0) eof_ = true;
  end_ += *read;
  return true;
}

support::Result<RecordReader, TraceFilesError> RecordReader::open(const kelmotra_utils::PathBuilder& paths) {
  auto input = open_prv_reader(paths);
  if (!input) return std::move(input).error();
  return RecordReader(LineScanner(std::move(*input), kelmotra_utils::display_path(paths.prv_path())));
}

TraceRecord* RecordReader::next() { return advance() ? &record() : nullptr; }

bool RecordReader::advance() {
  while (auto line = lines_.next_line()) {
    line_ = *line;
    located_ = fields_.scan(line_, wanted_fields_);
    parsed_ = false;
    if (located_) return true;
    auto error = TraceRecord::parse_into(line_, record_);
    if (!error) {
      parsed_ = true;
      return true;
    }
    bad_records_.push_back(BadRecord{std::string(line_), *error});
  }
  located_ = parsed_ = false;
  return false;
}

TraceRecord& RecordReader::record() {
  if (!parsed_) {
    // A located line is canonical, so it parses.
    [[maybe_unused]] auto error = TraceRecord::parse_into(line_, record_);
    assert(!error);
    parsed_ = true;
  }
  return record_;
}

support::Result<void> RecordReader::report_bad_records() const {
  std::string text;
  auto reported = report_bad_records_into(bad_records_, text);
  // The warning is printed even when writing the file fails afterwards.
  support::out().write(text);
  return reported;
}

support::Result<RecordResults, TraceFilesError> RecordResults::open(const kelmotra_utils::PathBuilder& paths) {
  auto input = open_prv_reader(paths);
  if (!input) return std::move(input).error();
  return RecordResults(LineScanner(std::move(*input), kelmotra_utils::display_path(paths.prv_path())));
}

std::optional<RecordResults::Item> RecordResults::next() {
  auto line = lines_.next_line();
  if (!line) return std::nullopt;
  auto error = TraceRecord::parse_into(*line, record_);
  if (!error) return Item{&record_, nullptr};
  bad_.line.assign(*line);
  bad_.error = *error;
  return Item{nullptr, &bad_};
}

const BadRecord* RecordResults::next_bad() {
  while (auto line = lines_.next_line()) {
    if (RecordFields::takes(*line)) continue;
    auto error = TraceRecord::parse_into(*line, record_);
    if (!error) continue;
    bad_.line.assign(*line);
    bad_.error = *error;
    return &bad_;
  }
  return nullptr;
}

void append_bad_record_line(std::string& out, const BadRecord& bad) {
  append_aligned(out, bad.error.to_string(), error_column_width, true);
  out += ": ";
  out += bad.line;
  out += '\n';
}

support::Result<void> report_bad_records_into(const std::vector<BadRecord>& bad, std::string& out) {
  if (bad.size() <= max_lines_on_stdout) {
    for (const BadRecord& record : bad) append_bad_record_line(out, record);
    return support::ok();
  }
  auto file = create_file_writer(bad_records_file, false);
  if (!file) return std::move(file).error().context(std::string("Opening error file: ") + bad_records_file);
  support::append_styled(out, "Warning: several records could not be processes.", support::Style::BoldYellow);
  out += ' ';
  support::append_styled(out, "You can find a list of this records in:", support::Style::BoldYellow);
  out += ' ';
  support::append_styled(out, bad_records_file, support::Style::BoldYellow);
  out += '\n';
  const std::string failed_write = std::string("Writting record in ") + bad_records_file;
  std::string line;
  for (const BadRecord& record : bad) {
    line.clear();
    record.error.print(line);
    line += ": ";
    line += record.line;
    line += '\n';
    if (auto written = (*file)->write_all(line); !written) return std::move(written).error().context(failed_write);
  }
  if (auto finished = (*file)->finish(); !finished) return std::move(finished).error().context(failed_write);
  return support::ok();
}

}  // namespace prv
