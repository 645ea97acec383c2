#include "libs/prv/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "libs/prv/file_stream.h"
#include "libs/prv/internal/lines.h"
#include "libs/support/terminal.h"

namespace prv {
namespace {

// Blocks well above a line's length, so a refill moves a short tail and reads a lot.
constexpr std::size_t block_size = 256 * 1024;
using internal::back_room;
using internal::front_room;
// A read never asks for less; a line longer than that grows the buffer.
constexpr std::size_t min_read = 64 * 1024;
constexpr std::size_t error_column_width = 15;

}  // namespace

LineScanner::LineScanner(ByteReaderPtr input, std::string path_text, std::size_t max_line)
    : input_(std::move(input)),
      path_text_(std::move(path_text)),
      max_line_(max_line),
      begin_(front_room),
      scan_(front_room),
      end_(front_room) {
  capacity_ = front_room + block_size + back_room;
  buffer_ = internal::allocate_padded(block_size);
  if (!buffer_) throw std::bad_alloc();
}

std::optional<std::string_view> LineScanner::next_line() {
  for (;;) {
    const char* data = buffer_.get();
    if (newlines_ != 0) {
      const std::size_t at = chunk_ + static_cast<std::size_t>(__builtin_ctzll(newlines_));
      newlines_ &= newlines_ - 1;
      std::string_view line(data + begin_, at - begin_);
      begin_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_line_) [[unlikely]] {
        fail_too_long();
        return std::nullopt;
      }
      ++lines_;
      return line;
    }
    if (scan_ < end_) {
      // Line ends are found 64 bytes at a time and handed out one by one: a call per line
      // to memchr cost more than the lines' own scan.
      const std::size_t left = end_ - scan_;
      newlines_ = internal::newline_bits(data + scan_) & internal::bits_below(left);
      chunk_ = scan_;
      scan_ += left < 64 ? left : 64;
      continue;
    }
    if (eof_) {
      if (begin_ == end_) return std::nullopt;
      std::string_view last(data + begin_, end_ - begin_);
      begin_ = end_;
      if (last.size() > max_line_) {
        fail_too_long();
        return std::nullopt;
      }
      ++lines_;
      return last;
    }
    if (!refill()) return std::nullopt;
  }
}

void LineScanner::fail_too_long() {
  fail(internal::line_too_long(lines_ + 1, max_line_));
}

void LineScanner::fail(support::Error cause) {
  failure_ = std::move(cause).context("reading trace " + path_text_);
  // The piece of line before the failure is no whole line; it is not handed out.
  begin_ = scan_ = end_ = front_room;
  newlines_ = 0;
  eof_ = true;
}

// Moves the unfinished line to the front and reads behind it; false after a failure.
bool LineScanner::refill() {
  const std::size_t tail = end_ - begin_;
  // The tail holds no line end; with a '\r' stripped it is still longer than a line may be.
  if (tail > max_line_ + 1) {
    fail_too_long();
    return false;
  }
  if (begin_ > front_room) {
    std::memmove(buffer_.get() + front_room, buffer_.get() + begin_, tail);
    begin_ = front_room;
    scan_ = end_ = front_room + tail;
  }
  if (capacity_ - back_room - end_ < min_read && !grow()) return false;
  auto read = input_->read(buffer_.get() + end_, capacity_ - back_room - end_);
  if (!read) {
    fail(std::move(read).error());
    return false;
  }
  if (*read == 0) eof_ = true;
  end_ += *read;
  return true;
}

// Grows the buffer by a quarter, up to the size that holds the longest line allowed plus a
// read. It grows in place (grow_padded): a long line never needs two buffers at once.
bool LineScanner::grow() {
  const std::size_t most = front_room + max_line_ + 1 + min_read + back_room;
  const std::size_t size = std::max(std::min(capacity_ + capacity_ / 4, most), end_ + min_read + back_room);
  if (!internal::grow_padded(buffer_, capacity_ - front_room - back_room, size - front_room - back_room)) {
    fail(support::Error::msg("out of memory"));
    return false;
  }
  capacity_ = size;
  return true;
}

namespace {

// An unnamed file in `dir`: gone with its descriptor, whatever ends the run. Falls back to a
// named one unlinked at once where O_TMPFILE is not supported.
support::Result<int> open_unnamed_file(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (dir / "kmt-bad-records-XXXXXX").native();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return support::Error::last_os_error();
  ::unlink(pattern.c_str());
  return fd;
}

// The unnamed file in the first temporary directory that takes one: TMPDIR's, then `fallback`.
// Their failures are dropped: memory and the report's own directory come next, and only the
// last place's failure says why the list was lost.
std::optional<int> open_in_temp_dirs(const std::filesystem::path& fallback) {
  std::error_code ec;
  const std::filesystem::path tmpdir = std::filesystem::temp_directory_path(ec);
  if (!ec) {
    if (auto fd = open_unnamed_file(tmpdir)) return *fd;
    if (tmpdir == fallback) return std::nullopt;
  }
  if (auto fd = open_unnamed_file(fallback)) return *fd;
  return std::nullopt;
}

constexpr std::size_t spill_buffer_size = 64 * 1024;
constexpr const char* spill_context = "keeping bad records in a temporary file";

}  // namespace

BadRecords::BadRecords(BadRecords&& other) noexcept
    : keep_(other.keep_),
      places_(std::move(other.places_)),
      count_(other.count_),
      first_(std::move(other.first_)),
      spill_fd_(std::exchange(other.spill_fd_, -1)),
      in_memory_(std::exchange(other.in_memory_, false)),
      spill_(std::move(other.spill_)),
      spill_failure_(std::move(other.spill_failure_)) {}

BadRecords& BadRecords::operator=(BadRecords&& other) noexcept {
  if (this != &other) {
    release();
    keep_ = other.keep_;
    places_ = std::move(other.places_);
    count_ = other.count_;
    first_ = std::move(other.first_);
    spill_fd_ = std::exchange(other.spill_fd_, -1);
    in_memory_ = std::exchange(other.in_memory_, false);
    spill_ = std::move(other.spill_);
    spill_failure_ = std::move(other.spill_failure_);
  }
  return *this;
}

BadRecords::~BadRecords() { release(); }

void BadRecords::release() {
  if (spill_fd_ >= 0) ::close(spill_fd_);
  spill_fd_ = -1;
}

void BadRecords::add(std::string_view line, const RecordError& error) {
  ++count_;
  if (!keep_) return;
  if (first_.size() < kept) {
    first_.push_back(BadRecord{std::string(line), error});
    return;
  }
  // After a failure the list is lost anyway; its report fails with that failure.
  if (spill_failure_.failed()) return;
  if (spill_fd_ < 0 && !in_memory_) start_spill();
  prefix_.clear();
  error.print(prefix_);
  prefix_ += ": ";
  if (in_memory_ && spill_.size() + prefix_.size() + line.size() + 1 > places_.memory_bound) move_beside_report();
  if (spill_failure_.failed()) return;
  if (in_memory_) {
    append_held(prefix_, line);
  } else {
    append_to_file(prefix_, line);
  }
}

// A temporary directory that names no directory, or one that takes no file, must not cost the
// report: the text waits in memory instead (see move_beside_report).
void BadRecords::start_spill() {
  if (auto fd = open_in_temp_dirs(places_.fallback_dir)) {
    spill_fd_ = *fd;
    spill_.reserve(spill_buffer_size);
  } else {
    in_memory_ = true;
  }
}

// The held text grows by doubling but never past the bound, so the bound is what it costs.
void BadRecords::append_held(std::string_view prefix, std::string_view line) {
  const std::size_t size = spill_.size() + prefix.size() + line.size() + 1;
  if (size > spill_.capacity()) spill_.reserve(std::min(std::max(spill_.capacity() * 2, size), places_.memory_bound));
  spill_ += prefix;
  spill_ += line;
  spill_ += '\n';
}

// Past the bound the text goes to an unnamed file where the report itself goes: only when
// that takes no file either is the list lost.
void BadRecords::move_beside_report() {
  auto fd = open_unnamed_file(".");
  if (!fd) {
    fail(fd.error());
    return;
  }
  spill_fd_ = *fd;
  in_memory_ = false;
  auto moved = spill(spill_);
  std::string().swap(spill_);
  if (!moved) {
    fail(moved.error());
    return;
  }
  spill_.reserve(spill_buffer_size);
}

void BadRecords::append_to_file(std::string_view prefix, std::string_view line) {
  std::string& buffer = spill_;
  buffer += prefix;
  support::Result<void> spilled = support::ok();
  if (buffer.size() + line.size() < spill_buffer_size) {
    buffer += line;
  } else {
    // A long line goes to the file straight from the reader's buffer, never through a copy.
    spilled = flush_spill();
    if (spilled) spilled = spill(line);
  }
  buffer += '\n';
  if (spilled && buffer.size() >= spill_buffer_size / 2) spilled = flush_spill();
  if (!spilled) fail(spilled.error());
}

void BadRecords::fail(const support::Error& error) {
  spill_failure_.set(error);
  // The lost list's text is no use to anyone.
  in_memory_ = false;
  std::string().swap(spill_);
}

support::Result<void> BadRecords::spill(std::string_view text) {
  return internal::write_fd(spill_fd_, text.data(), text.size());
}

support::Result<void> BadRecords::flush_spill() {
  auto written = spill(spill_);
  spill_.clear();
  return written;
}

support::Result<void> BadRecords::settle() {
  if (!spill_failure_.failed() && spill_fd_ >= 0 && !spill_.empty()) {
    if (auto flushed = flush_spill(); !flushed) fail(flushed.error());
  }
  if (spill_failure_.failed()) return spill_failure_.error().context(spill_context);
  return support::ok();
}

support::Result<void> BadRecords::write_report_lines(ByteWriter& out) {
  assert(!spill_failure_.failed() && (in_memory_ || spill_.empty()));
  std::string line;
  for (const BadRecord& record : first_) {
    line.clear();
    record.error.print(line);
    line += ": ";
    line += record.line;
    line += '\n';
    if (auto written = out.write_all(line); !written) return written;
  }
  if (in_memory_) return out.write_all(spill_);
  if (spill_fd_ < 0) return support::ok();
  std::string block(spill_buffer_size, '\0');
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(spill_fd_, block.data(), block.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Error::last_os_error().context(spill_context);
    }
    if (n == 0) break;
    at += n;
    if (auto written = out.write_all(std::string_view(block.data(), static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
  return support::ok();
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
    bad_records_.add(line_, *error);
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

support::Result<void> RecordReader::report_bad_records() { return prv::report_bad_records(bad_records_); }

support::Result<void> report_bad_records(BadRecords& bad) {
  std::string text;
  auto reported = report_bad_records_into(bad, text);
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
  // One growth for the whole line: a long one is not doubled again for its "\n".
  out.reserve(out.size() + error_column_width + 2 + bad.line.size() + 1);
  append_aligned(out, bad.error.to_string(), error_column_width, true);
  out += ": ";
  out += bad.line;
  out += '\n';
}

support::Result<void> report_bad_records_into(BadRecords& bad, std::string& out) {
  if (bad.size() <= BadRecords::kept) {
    for (const BadRecord& record : bad.first()) append_bad_record_line(out, record);
    return support::ok();
  }
  if (auto settled = bad.settle(); !settled) return settled;
  auto file = create_file_writer(bad_records_file, false);
  if (!file) return std::move(file).error().context(std::string("Opening error file: ") + bad_records_file);
  support::append_styled(out, "Warning: several records could not be processes.", support::Style::BoldYellow);
  out += ' ';
  support::append_styled(out, "You can find a list of this records in:", support::Style::BoldYellow);
  out += ' ';
  support::append_styled(out, bad_records_file, support::Style::BoldYellow);
  out += '\n';
  const std::string failed_write = std::string("Writting record in ") + bad_records_file;
  if (auto written = bad.write_report_lines(**file); !written) return std::move(written).error().context(failed_write);
  if (auto finished = (*file)->finish(); !finished) return std::move(finished).error().context(failed_write);
  return support::ok();
}

}  // namespace prv
