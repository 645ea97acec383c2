#include "libs/prv/reader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "libs/prv/file_stream.h"
#include "libs/prv/internal/report_file.h"
#include "libs/prv/internal/lines.h"
#include "libs/support/interrupt.h"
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

constexpr std::size_t spill_buffer_size = 64 * 1024;
constexpr const char* spill_context = "keeping bad records in a temporary file";
// The held text's chunks: each is mapped on its own (M_MMAP_THRESHOLD), so the text goes back to
// the system whole once it moves on.
constexpr std::size_t held_chunk = 1024 * 1024;
static_assert(held_chunk % spill_buffer_size == 0);
// The room under an address-space limit that a chunk must leave for the text to take it. Held
// text that took the last of it would fail the rest of the run instead: the pass's blocks, which
// on many threads grow by tens of MiB after the text has, standard output, the report.
constexpr std::size_t held_headroom = 64 * 1024 * 1024;

// The first bytes of the small file `path` (a /proc one), as a C string in `buffer`; false when
// it cannot be read.
template <std::size_t N>
bool read_small_file(const char* path, char (&buffer)[N]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t size = 0;
  while (size < N - 1) {
    const ssize_t n = ::read(fd, buffer + size, N - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[size] = '\0';
  return size > 0;
}

// The bytes the process may still map under its address-space limit (`ulimit -v`), found without
// mapping any: a trial allocation would take that room from the other threads for its while.
// Nullopt without a limit, or where /proc does not tell what is mapped.
std::optional<std::uint64_t> address_space_room() {
  rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  char statm[256];
  if (!read_small_file("/proc/self/statm", statm)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t mapped = std::strtoull(statm, nullptr, 10) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
  return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

// Hands the first `size` bytes of the file `fd` to `take(std::string_view)`, a piece at a time;
// returns the first failure, a read's (in spill_context) or `take`'s.
template <class Take>
support::Result<void> read_back(int fd, std::uint64_t size, Take&& take) {
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(size, spill_buffer_size)), '\0');
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, block.size()));
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::Error::last_os_error().context(spill_context);
    // Shorter than what was written to it: the file system lost bytes.
    if (n == 0) return support::Error::os(EIO).context(spill_context);
    at += static_cast<std::uint64_t>(n);
    if (auto taken = take(std::string_view(block.data(), static_cast<std::size_t>(n))); !taken) return taken;
  }
  return support::ok();
}

}  // namespace

BadRecords::BadRecords(BadRecords&& other) noexcept
    : keep_(other.keep_),
      places_(std::move(other.places_)),
      count_(other.count_),
      first_(std::move(other.first_)),
      place_(std::exchange(other.place_, Place::unstarted)),
      spill_fd_(std::exchange(other.spill_fd_, -1)),
      spilled_(std::exchange(other.spilled_, 0)),
      spill_(std::move(other.spill_)),
      held_(std::move(other.held_)),
      held_size_(std::exchange(other.held_size_, 0)),
      spill_failure_(std::move(other.spill_failure_)) {}

BadRecords& BadRecords::operator=(BadRecords&& other) noexcept {
  if (this != &other) {
    release();
    keep_ = other.keep_;
    places_ = std::move(other.places_);
    count_ = other.count_;
    first_ = std::move(other.first_);
    place_ = std::exchange(other.place_, Place::unstarted);
    spill_fd_ = std::exchange(other.spill_fd_, -1);
    spilled_ = std::exchange(other.spilled_, 0);
    spill_ = std::move(other.spill_);
    held_ = std::move(other.held_);
    held_size_ = std::exchange(other.held_size_, 0);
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
  if (place_ == Place::lost) return;
  if (place_ == Place::unstarted) start_spill();
  prefix_.clear();
  error.print(prefix_);
  prefix_ += ": ";
  put(prefix_);
  put(line);
  put("\n");
}

void BadRecords::add(std::string&& line, const RecordError& error) {
  if (!keep_ || first_.size() >= kept) {
    add(std::string_view(line), error);
    return;
  }
  ++count_;
  first_.push_back(BadRecord{std::move(line), error});
}

// The directory of a place that is a file in a directory; none for another place, and none for
// a directory that is no use: TMPDIR naming no directory, or the fallback when it is TMPDIR's.
std::optional<std::filesystem::path> BadRecords::dir_of(Place place) const {
  std::error_code ec;
  const std::filesystem::path tmpdir = std::filesystem::temp_directory_path(ec);
  switch (place) {
    case Place::temp_dir:
      if (ec) return std::nullopt;
      return tmpdir;
    case Place::fallback_dir:
      if (!ec && tmpdir == places_.fallback_dir) return std::nullopt;
      return places_.fallback_dir;
    case Place::beside_report:
      return std::filesystem::path(".");
    default:
      return std::nullopt;
  }
}

// A temporary directory that names no directory, or one that takes no file, must not cost the
// report: the text waits in memory instead, and past its bound beside the report (move_on).
// Their failures are dropped: the last place is the one whose failure says why a list was lost.
void BadRecords::start_spill() {
  for (Place place : {Place::temp_dir, Place::fallback_dir}) {
    auto dir = dir_of(place);
    if (!dir) continue;
    auto fd = open_unnamed_file(*dir);
    if (!fd) continue;
    spill_fd_ = *fd;
    place_ = place;
    spill_.reserve(spill_buffer_size);
    return;
  }
  place_ = Place::memory;
}

// Adds `text` after the list's text in its place: held while memory takes it, else buffered for
// the file, a long text written straight from the caller's bytes, never through a copy.
void BadRecords::put(std::string_view text) {
  if (place_ == Place::memory) {
    // Past the bound, or where memory runs short, the text goes to a file beside the report,
    // where the report goes too.
    if (held_size_ + text.size() > places_.memory_bound || !append_held(text)) move_on(text);
    return;
  }
  if (place_ == Place::lost) return;
  if (spill_.size() + text.size() < spill_buffer_size) {
    spill_ += text;
    if (spill_.size() >= spill_buffer_size / 2) flush_spill();
    return;
  }
  if (!spill_.empty()) {
    // The buffer goes first; its failure may move the list to memory, where `text` goes too.
    if (flush_spill()) put(text);
    return;
  }
  write_file(text);
}

// Adds `text` after the held text; false, nothing added, when memory cannot be had for it.
bool BadRecords::append_held(std::string_view text) {
  if (!grow_held(text.size())) return false;
  while (!text.empty()) {
    const std::size_t at = held_size_ % held_chunk;
    const std::size_t n = std::min(text.size(), held_chunk - at);
    std::memcpy(held_[held_size_ / held_chunk].get() + at, text.data(), n);
    held_size_ += n;
    text.remove_prefix(n);
  }
  return true;
}

// Adds chunks until `size` more bytes fit; false when memory cannot be had for them, or only
// with less than the headroom left under the address-space limit (the chunks taken stay, for the
// caller to keep or drop).
bool BadRecords::grow_held(std::size_t size) {
  while (held_.size() * held_chunk - held_size_ < size) {
    if ((held_.size() + 1) * held_chunk > places_.memory_room) return false;
    if (auto room = address_space_room(); room && *room < held_chunk + held_headroom) return false;
    try {
      held_.emplace_back();
    } catch (const std::bad_alloc&) {
      return false;
    }
    char* bytes = static_cast<char*>(std::malloc(held_chunk));
    if (bytes == nullptr) {
      held_.pop_back();
      return false;
    }
    held_.back().reset(bytes);
  }
  return true;
}

// Hands the held text to `take(std::string_view)` in pieces of the spill buffer's size; returns
// the first failure of `take`.
template <class Take>
support::Result<void> BadRecords::read_held(Take&& take) const {
  for (std::size_t at = 0; at < held_size_;) {
    const std::size_t n = std::min(held_size_ - at, spill_buffer_size);
    if (auto taken = take(std::string_view(held_[at / held_chunk].get() + at % held_chunk, n)); !taken) return taken;
    at += n;
  }
  return support::ok();
}

void BadRecords::drop_held() {
  std::vector<std::unique_ptr<char[], internal::FreeBytes>>().swap(held_);
  held_size_ = 0;
}

support::Result<void> BadRecords::write_spill(std::string_view text) {
  if (place_ == Place::temp_dir && spilled_ + text.size() > places_.tmpdir_room) {
    // As a disk that fills up: what fits is written, then the write fails.
    const auto fits = static_cast<std::size_t>(places_.tmpdir_room - std::min(spilled_, places_.tmpdir_room));
    if (auto written = internal::write_fd(spill_fd_, text.data(), fits); !written) return written;
    return support::Error::os(ENOSPC);
  }
  return internal::write_fd(spill_fd_, text.data(), text.size());
}

// Writes the buffer; false when that lost the list.
bool BadRecords::flush_spill() {
  if (spill_.empty()) return true;
  auto written = write_spill(spill_);
  if (written) {
    spilled_ += spill_.size();
    spill_.clear();
    return true;
  }
  std::string pending;
  pending.swap(spill_);
  return move_on(pending, std::move(written).error());
}

// Writes `text` after the file's bytes; false when that lost the list.
bool BadRecords::write_file(std::string_view text) {
  auto written = write_spill(text);
  if (written) {
    spilled_ += text.size();
    return true;
  }
  return move_on(text, std::move(written).error());
}

// The list's place took no more (a full disk, or memory at its bound): its text so far and
// `pending` after it go whole to the first later place that takes them. A write cut short left
// bytes past `spilled_` in the file; they are not copied. False when no place does: the list is
// lost with the failure of the last place tried (`failure`, the current place's, when none is
// left to try).
bool BadRecords::move_on(std::string_view pending, std::optional<support::Error> failure) {
  assert(spill_.empty());
  for (Place next = following(place_); next != Place::lost; next = following(next)) {
    if (next == Place::memory) {
      if (move_to_memory(pending)) return true;
      continue;
    }
    auto dir = dir_of(next);
    if (!dir) continue;
    auto fd = open_unnamed_file(*dir);
    if (!fd) {
      failure = std::move(fd).error();
      continue;
    }
    if (auto copied = copy_into(*fd, pending); !copied) {
      ::close(*fd);
      failure = std::move(copied).error();
      continue;
    }
    spilled_ = (place_ == Place::memory ? held_size_ : spilled_) + pending.size();
    release();
    spill_fd_ = *fd;
    place_ = next;
    drop_held();
    spill_.reserve(spill_buffer_size);
    return true;
  }
  assert(failure);
  fail(*failure);
  return false;
}

// From a file: memory takes the text when it fits the bound whole and memory can be had for it
// all, else the next place does. A failure to read the file is dropped: the file beside the
// report, next, reads it too and fails with it.
bool BadRecords::move_to_memory(std::string_view pending) {
  const std::uint64_t size = spilled_ + pending.size();
  if (size > places_.memory_bound || !grow_held(static_cast<std::size_t>(size))) {
    drop_held();
    return false;
  }
  // The room is there: the appends cannot fail.
  auto read = read_back(spill_fd_, spilled_, [this](std::string_view piece) {
    append_held(piece);
    return support::ok();
  });
  if (!read) {
    drop_held();
    return false;
  }
  append_held(pending);
  release();
  spilled_ = 0;
  std::string().swap(spill_);
  place_ = Place::memory;
  return true;
}

// The list's text so far, then `pending`, into the new file `fd`.
support::Result<void> BadRecords::copy_into(int fd, std::string_view pending) const {
  auto write = [fd](std::string_view text) { return internal::write_fd(fd, text.data(), text.size()); };
  auto copied = place_ == Place::memory ? read_held(write) : read_back(spill_fd_, spilled_, write);
  if (!copied) return copied;
  return write(pending);
}

void BadRecords::fail(const support::Error& error) {
  spill_failure_.set(error);
  place_ = Place::lost;
  release();
  // The lost list's text is no use to anyone.
  std::string().swap(spill_);
  drop_held();
}

support::Result<void> BadRecords::settle() {
  // A failure that lost the list is kept in spill_failure_.
  if (place_ != Place::memory) flush_spill();
  if (spill_failure_.failed()) return spill_failure_.error().context(spill_context);
  return support::ok();
}

support::Result<void> BadRecords::write_report_lines(ByteWriter& out) {
  assert(!spill_failure_.failed() && spill_.empty());
  std::string line;
  for (const BadRecord& record : first_) {
    line.clear();
    record.error.print(line);
    line += ": ";
    line += record.line;
    line += '\n';
    if (auto written = out.write_all(line); !written) return written;
  }
  // A report of many lines takes seconds: a stop request is taken between its pieces.
  auto write_piece = [&out](std::string_view piece) -> support::Result<void> {
    if (support::interrupted()) return support::Error::os(EINTR);
    return out.write_all(piece);
  };
  if (place_ == Place::memory) return read_held(write_piece);
  if (spill_fd_ < 0) return support::ok();
  return read_back(spill_fd_, spilled_, write_piece);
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

support::Result<void> report_bad_records(BadRecords& bad, CutReport cut) {
  std::string text;
  auto reported = report_bad_records_into(bad, text, cut);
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

support::Result<void> report_bad_records_into(BadRecords& bad, std::string& out, CutReport cut) {
  if (bad.size() <= BadRecords::kept) {
    for (const BadRecord& record : bad.first()) append_bad_record_line(out, record);
    return support::ok();
  }
  if (auto settled = bad.settle(); !settled) return settled;
  const std::string failed_open = std::string("Opening error file: ") + bad_records_file;
  auto report = internal::ReportFile::open(bad_records_file);
  if (!report) return std::move(report).error().context(failed_open);
  auto file = report->writer();
  if (!file) return std::move(file).error().context(failed_open);
  support::append_styled(out, "Warning: several records could not be processes.", support::Style::BoldYellow);
  out += ' ';
  support::append_styled(out, "You can find a list of this records in:", support::Style::BoldYellow);
  out += ' ';
  support::append_styled(out, bad_records_file, support::Style::BoldYellow);
  out += '\n';
  const std::string failed_write = std::string("Writting record in ") + bad_records_file;
  auto written = bad.write_report_lines(**file);
  if (written) written = (*file)->finish();
  if (written) return support::ok();
  if (cut == CutReport::undo) {
    // Nothing more may reach the file once it is taken back.
    file->reset();
    report->undo();
  }
  return std::move(written).error().context(failed_write);
}

}  // namespace prv
