/*
 * Reads tab-separated records with optional double-quoted fields from a file descriptor and writes
 * comma-separated records to another, each through its own fixed buffer. CsvReader::read_record
 * refills its buffer with fill, which also skips a leading three-byte mark. It feeds the bytes
 * through the per-byte state machine step, and at each line end complete_record requires the field
 * count of the first record. The fields are kept in one string with a table of end offsets.
 * CsvWriter::write_field and end_record append into a buffer that drain hands to the sink, and the
 * first sink failure is remembered so later calls fail the same way. finish, or the destructor's
 * release, closes the sink once.
 */
#include "tools/csv_translate/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace csv_translate {
namespace {

// A file descriptor read in blocks.
class FdSource final : public ByteSource {
 public:
  // Owns fd: the destructor closes it.
  explicit FdSource(int fd) : fd_(fd) {}
  ~FdSource() override { ::close(fd_); }
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  // Retries reads interrupted by a signal. A result of 0 means end of input, which fill treats as
  // no more bytes.
  support::Result<std::size_t> read(char* data, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return support::Error::last_os_error();
    }
  }

 private:
  int fd_;
};

// A file descriptor written in whole blocks.
class FdSink final : public ByteSink {
 public:
  // Owns fd until close() or destruction, whichever comes first.
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // A write may take only part of the data, so the loop continues from the rest until everything
  // is written or a non-EINTR error occurs.
  support::Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return support::Error::last_os_error();
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return support::ok();
  }

  support::Result<void> close() override {
    // fd_ becomes -1 first, so a second close and the destructor do nothing.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return support::Error::last_os_error();
    return support::ok();
  }

 private:
  int fd_;
};

void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// "(line: L, byte: B)" prefix shared by the reader's messages: "record R (line: L, byte: B): ".
void append_position(std::string& out, const CsvPosition& at) {
  out += "record ";
  append_number(out, at.record);
  out += " (line: ";
  append_number(out, at.line);
  out += ", byte: ";
  append_number(out, at.byte);
  out += "): ";
}

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void CsvError::print_debug(std::string& out) const {
  out += "CsvError(";
  // The message is quoted by append_debug_quoted, so the debug form is the type name wrapped
  // around a quoted message.
  support::append_debug_quoted(message_, out);
  out += ')';
}

support::Error CsvError::make(std::string message) {
  return support::Error::from(std::make_unique<CsvError>(std::move(message)));
}

support::Result<std::unique_ptr<ByteSource>> open_file_source(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing to child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Error::last_os_error();
  return std::unique_ptr<ByteSource>(std::make_unique<FdSource>(fd));
}

support::Result<std::unique_ptr<ByteSink>> create_file_sink(const std::filesystem::path& path) {
  // An existing file is truncated; the mode 0666 is reduced by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return support::Error::last_os_error();
  return std::unique_ptr<ByteSink>(std::make_unique<FdSink>(fd));
}

// --- Reader -------------------------------------------------------------------------------

CsvReader::CsvReader(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

// ends_ holds each field's end offset in fields_, so a field runs from the previous end to its
// own. For example, fields "ab", "", "c" give fields_ "abc" and ends_ {2, 2, 3}, so field(2) is
// substr(2, 1).
std::string_view CsvReader::field(std::size_t index) const {
  const std::size_t start = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(fields_).substr(start, ends_[index] - start);
}

// Returns false only when the source reports end of input. The buffer is refilled from its start
// each time, so fill is called only after every byte in it has been consumed.
support::Result<bool> CsvReader::fill() {
  auto n = source_->read(buffer_.get(), kBufferSize);
  if (!n) return std::move(n).error();
  begin_ = 0;
  end_ = *n;
  if (!started_) {
    started_ = true;
    // A pipe may hand out fewer bytes than the mark has; it is looked for in the first three.
    while (end_ > 0 && end_ < 3) {
      auto more = source_->read(buffer_.get() + end_, kBufferSize - end_);
      if (!more) return std::move(more).error();
      // If the input ends before three bytes, fewer than three stay and no mark is looked for.
      if (*more == 0) break;
      end_ += *more;
    }
    // The mark is skipped but still counted: byte offsets stay offsets into the file.
    if (end_ >= 3 && std::memcmp(buffer_.get(), "\xEF\xBB\xBF", 3) == 0) {
      begin_ = 3;
      cursor_.byte += 3;
    }
  }
  return end_ > 0;
}

// Returns true when c ends a record. StartRecord and EndRecord skip CR and LF, so blank lines form
// no record, and EndRecordCr swallows the LF of a CR LF pair. A quote opens a quoted field only at
// a field's start; anywhere else it is ordinary text.
bool CsvReader::step(char c) {
  switch (state_) {
    case State::EndRecordCr:
      if (c == '\n') {
        state_ = State::StartRecord;
        return false;
      }
      [[fallthrough]];
    case State::EndRecord:
    case State::StartRecord:
      if (c == '\r' || c == '\n') {
        state_ = State::StartRecord;
        return false;
      }
      [[fallthrough]];
    case State::AfterDelimiter:
      if (c == '"') {
        state_ = State::InQuotedField;
        return false;
      }
      break;
    case State::InField:
      break;
    case State::InQuotedField:
      if (c == '"') {
        state_ = State::QuoteInQuotedField;
      } else {
        // Tabs, CR and LF inside quotes stay part of the field.
        fields_ += c;
      }
      return false;
    case State::QuoteInQuotedField:
      // A doubled quote inside quotes gives one literal quote: "a""b" reads as a"b.
      if (c == '"') {
        fields_ += '"';
        state_ = State::InQuotedField;
        return false;
      }
      // Text after the closing quote continues the field unquoted.
      break;
    case State::End:
      return false;
  }
  // Tab is the delimiter; each field's end offset goes into ends_.
  if (c == '\t') {
    ends_.push_back(fields_.size());
    state_ = State::AfterDelimiter;
    return false;
  }
  if (c == '\r' || c == '\n') {
    ends_.push_back(fields_.size());
    state_ = c == '\r' ? State::EndRecordCr : State::EndRecord;
    return true;
  }
  fields_ += c;
  state_ = State::InField;
  return false;
}

// Returns true with the record in fields_ and ends_, or false once the input is used up. After an
// error or the end, state End makes every later call return false.
support::Result<bool> CsvReader::read_record() {
  // position_ is the cursor before the record; every error message for this record reports it.
  position_ = cursor_;
  if (state_ == State::End) return false;
  fields_.clear();
  ends_.clear();
  std::uint64_t record_from = cursor_.byte;  // before it, only blank lines were met
  for (;;) {
    if (begin_ == end_) {
      // While still between records the start point restarts, so skipped blank lines do not count
      // toward the record's length.
      if (state_ == State::StartRecord) record_from = cursor_.byte;
      // The length is checked each time the buffer runs empty, so it is measured in buffer-sized
      // steps.
      if (cursor_.byte - record_from > max_record_bytes) {
        state_ = State::End;
        std::string message = "CSV error: ";
        append_position(message, position_);
        // max_record_bytes is shown in whole MiB.
        message += "record longer than " + std::to_string(max_record_bytes / (1024 * 1024)) + " MiB";
        return CsvError::make(std::move(message));
      }
      auto filled = fill();
      if (!filled) {
        state_ = State::End;
        return std::move(filled).error();
      }
      if (!*filled) {
        const bool between_records = state_ == State::StartRecord || state_ == State::EndRecord ||
                                     state_ == State::EndRecordCr;
        state_ = State::End;
        // End of input right after a line end, or after blank lines only, means there is no
        // further record.
        if (between_records) return false;
        // The input ended inside a record: its last field ends here.
        ends_.push_back(fields_.size());
        // For example, "a\tb" with no line end gives ends_ {1, 2}: two fields, checked like any
        // other record.
        return complete_record();
      }
    }
    while (begin_ < end_) {
      if (state_ == State::InField) {
        // Copy the rest of an unquoted field at once; it holds no tab, CR or LF.
        const char* from = buffer_.get() + begin_;
        const char* to = std::find_if(from, static_cast<const char*>(buffer_.get() + end_),
                                      [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
        fields_.append(from, static_cast<std::size_t>(to - from));
        cursor_.byte += static_cast<std::uint64_t>(to - from);
        begin_ += static_cast<std::size_t>(to - from);
        // When the run reaches the buffer's end, the outer loop refills and the field continues.
        if (begin_ == end_) break;
      }
      const char c = buffer_[begin_++];
      ++cursor_.byte;
      // Only LF advances the line count, so a CR LF pair counts once.
      if (c == '\n') ++cursor_.line;
      if (step(c)) return complete_record();
    }
  }
}

support::Result<bool> CsvReader::complete_record() {
  // The record counter advances even when the count check below fails.
  ++cursor_.record;
  // The first record fixes the count. Every record has at least one field, so once set the count
  // is never 0 again.
  if (expected_fields_ == 0) {
    expected_fields_ = ends_.size();
    return true;
  }
  if (ends_.size() == expected_fields_) return true;
  std::string message = "CSV error: ";
  append_position(message, position_);
  message += "found record with ";
  append_number(message, ends_.size());
  message += " fields, but the previous record has ";
  append_number(message, expected_fields_);
  message += " fields";
  return CsvError::make(std::move(message));
}

// Reports the first field with invalid UTF-8: its index, the record's starting line and byte, and
// the offset within the field where the valid prefix ends.
support::Result<void> CsvReader::check_utf8() const {
  for (std::size_t i = 0; i < field_count(); ++i) {
    const std::string_view text = field(i);
    const std::size_t valid = utf8_valid_up_to(text);
    if (valid == text.size()) continue;
    std::string message = "CSV parse error: record ";
    append_number(message, position_.record);
    message += " (line ";
    append_number(message, position_.line);
    message += ", field: ";
    append_number(message, i);
    message += ", byte: ";
    append_number(message, position_.byte);
    message += "): invalid utf-8: invalid UTF-8 in field ";
    append_number(message, i);
    message += " near byte index ";
    append_number(message, valid);
    return CsvError::make(std::move(message));
  }
  return support::ok();
}

// Returns the length of the longest valid UTF-8 prefix, so a result equal to the size means the
// text is valid. For example, with 'a' followed by a lone 0xC3, the lead byte needs a second byte
// past the end, so 1 is returned.
std::size_t utf8_valid_up_to(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // Continuation bytes used as leads, 0xC0, 0xC1 and leads above 0xF4 all end the valid prefix
      // here.
      return i;
    }
    if (i + 1 >= size || bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= size || !is_continuation(bytes[i + k])) return i;
    }
    i += length;
  }
  return size;
}

// --- Writer -------------------------------------------------------------------------------

CsvWriter::CsvWriter(std::unique_ptr<ByteSink> sink)
    : sink_(std::move(sink)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

CsvWriter::~CsvWriter() { release(); }

// Sends the buffered bytes to the sink. On failure it stores the root OS code, or EIO when there
// is none, and every later drain or put returns that code without calling the sink.
support::Result<void> CsvWriter::drain() {
  if (failure_ != 0) return support::Error::os(failure_);
  if (used_ == 0) return support::ok();
  auto written = sink_->write(std::string_view(buffer_.get(), used_));
  if (!written) {
    failure_ = written.error().root_os_code();
    if (failure_ == 0) failure_ = EIO;
    return std::move(written).error();
  }
  used_ = 0;
  return support::ok();
}

// Copies into the buffer and drains it whenever it is full. record_bytes_ counts every byte of the
// record, separators and quotes included.
support::Result<void> CsvWriter::put(std::string_view bytes) {
  if (failure_ != 0) return support::Error::os(failure_);
  record_bytes_ += bytes.size();
  while (!bytes.empty()) {
    if (used_ == kBufferSize) {
      if (auto drained = drain(); !drained) return drained;
    }
    const std::size_t n = std::min(bytes.size(), kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
  }
  return support::ok();
}

support::Result<void> CsvWriter::put_byte(char c) { return put(std::string_view(&c, 1)); }

support::Result<void> CsvWriter::write_field(std::string_view field) {
  // A comma goes before every field but the first of its record.
  if (fields_ > 0) {
    if (auto put_comma = put_byte(','); !put_comma) return put_comma;
  }
  ++fields_;
  // Only comma, quote, CR and LF force quoting, so tabs are written bare. For example, a field a"b
  // is written as "a""b".
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return put(field);
  if (auto opened = put_byte('"'); !opened) return opened;
  for (;;) {
    const std::size_t quote = field.find('"');
    if (quote == std::string_view::npos) break;
    // Writes up to and including the quote, then a second quote to double it.
    if (auto part = put(field.substr(0, quote + 1)); !part) return part;
    if (auto doubled = put_byte('"'); !doubled) return doubled;
    field.remove_prefix(quote + 1);
  }
  if (auto rest = put(field); !rest) return rest;
  return put_byte('"');
}

support::Result<void> CsvWriter::end_record() {
  // The first record fixes the field count for all later ones.
  if (!have_first_record_) {
    have_first_record_ = true;
    expected_fields_ = fields_;
  } else if (fields_ != expected_fields_) {
    // On a count mismatch this returns before the counters reset and before the line end is
    // written.
    return CsvError::make("CSV error: found record with " + std::to_string(fields_) +
                          " fields, but the previous record has " +
                          std::to_string(expected_fields_) + " fields");
  }
  // A lone empty field would read back as a blank line, which is no record.
  if (record_bytes_ == 0) {
    // A record of two empty fields already counts its comma, so only a record of one empty field
    // gets "", written as "" and a line end.
    if (auto quotes = put("\"\""); !quotes) return quotes;
  }
  fields_ = 0;
  record_bytes_ = 0;
  return put_byte('\n');
}

support::Result<void> CsvWriter::finish() {
  // done_ is set first, so release() does nothing after finish, whatever its result.
  done_ = true;
  auto drained = drain();
  // The sink is closed even when draining failed; the drain error takes precedence over the close
  // error.
  auto closed = sink_->close();
  if (!drained) return drained;
  return closed;
}

// Runs from the destructor when finish was never called.
void CsvWriter::release() {
  if (done_) return;
  done_ = true;
  // Failures are dropped on purpose: this path runs after the failure that is reported.
  (void)drain();
  (void)sink_->close();
}

}  // namespace csv_translate
