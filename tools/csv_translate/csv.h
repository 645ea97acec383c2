// The CSV reader and writer of the translation tool: tab-separated records in, comma-separated
// records out, each through an 8 KiB buffer. Only the settings the tool uses are offered.
//
// Reader: fields separated by tabs; a field may be enclosed in double quotes and then holds tabs
// and line ends, two double quotes inside standing for one; a record ends at CR, LF or CR LF;
// blank lines are no record; a UTF-8 byte-order mark at the very start is skipped; every record
// must have as many fields as the first one; fields are never trimmed.
//
// Writer: fields separated by commas, enclosed in double quotes only when they hold a comma, a
// double quote, CR or LF (the quote then doubled); records end with LF; a record that would
// otherwise be empty is written as "" so that it is no blank line; every record must have as
// many fields as the first one written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/support/error.h"
#include "libs/support/result.h"

namespace csv_translate {

/// Where a record starts, as the reader counts: the byte offset and the line (from 1, counting
/// LF bytes only) where the reader stood when it began the record, and the record's number (the
/// first record is 0). A record's count of bytes includes the terminator that ends it, except
/// the LF of a CR LF, which is taken when the next record is read; so skipped blank lines and
/// that LF count as the start of the next record, and a byte-order mark is counted in bytes.
struct CsvPosition {
  std::uint64_t byte = 0;
  std::uint64_t line = 1;
  std::uint64_t record = 0;
};

/// A failure of the CSV reader or writer that is no operating-system error; its display text is
/// the full message ("CSV error: record 2 (line: 3, byte: 9): found record with ...").
class CsvError final : public support::ErrorValue {
 public:
  explicit CsvError(std::string message) : message_(std::move(message)) {}
  void print(std::string& out) const override { out += message_; }
  void print_debug(std::string& out) const override;

  /// As a one-link error chain.
  static support::Error make(std::string message);

 private:
  std::string message_;
};

/// Where the reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `size` bytes: at least one, or 0 at the end. Failures are the OS error.
  virtual support::Result<std::size_t> read(char* data, std::size_t size) = 0;
};

/// Where the writer puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes all of `data` or returns the OS error (some of it may then have been written).
  virtual support::Result<void> write(std::string_view data) = 0;
  /// Ends the output (closes the file) and reports its failure.
  virtual support::Result<void> close() = 0;
};

/// Opens `path` for reading; fails with the OS error.
support::Result<std::unique_ptr<ByteSource>> open_file_source(const std::filesystem::path& path);
/// Creates or truncates `path` for writing, mode 0666 under the umask; fails with the OS error.
support::Result<std::unique_ptr<ByteSink>> create_file_sink(const std::filesystem::path& path);

/// Reads records one at a time; the fields of the last record read are views into the reader,
/// valid until the next read.
class CsvReader {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;
  /// The longest record read (its bytes in the file, counted in whole buffers): a file without
  /// line ends, or a device that never ends, fails there instead of filling the memory.
  static constexpr std::uint64_t max_record_bytes = 64 * 1024 * 1024;

  explicit CsvReader(std::unique_ptr<ByteSource> source);

  /// Reads the next record: true when one is ready, false at the end of the input (and on every
  /// later call). Fails with the source's error, which also ends the input, or with "CSV error:
  /// record R (line: L, byte: B): found record with N fields, but the previous record has M
  /// fields" for a record whose count differs from the first record's. Reading goes on after
  /// such a record. A record longer than `max_record_bytes` fails with "CSV error: record R
  /// (line: L, byte: B): record longer than 64 MiB", which ends the input.
  support::Result<bool> read_record();

  std::size_t field_count() const { return ends_.size(); }
  std::string_view field(std::size_t index) const;
  /// Where the last record read started.
  const CsvPosition& position() const { return position_; }

  /// Checks that every field of the last record is UTF-8; otherwise fails with "CSV parse
  /// error: record R (line L, field: F, byte: B): invalid utf-8: invalid UTF-8 in field F near
  /// byte index I", I being the length of the field's valid prefix.
  support::Result<void> check_utf8() const;

 private:
  enum class State : std::uint8_t {
    StartRecord,     // before a record; CR and LF are skipped here
    AfterDelimiter,  // a field just ended at a tab; the next one starts
    InField,
    InQuotedField,
    QuoteInQuotedField,  // a quote inside quotes: a doubled quote or the field's closing quote
    EndRecord,           // a record just ended at LF or at a lone terminator byte
    EndRecordCr,         // a record just ended at CR; an LF right after belongs to it
    End,                 // nothing more
  };

  support::Result<bool> fill();
  // Moves past one byte of the current record; returns true when the record ended there.
  bool step(char c);
  support::Result<bool> complete_record();

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool started_ = false;
  State state_ = State::StartRecord;
  CsvPosition cursor_;
  CsvPosition position_;
  std::string fields_;
  std::vector<std::size_t> ends_;
  std::size_t expected_fields_ = 0;  // 0 until the first record
};

/// Writes records through an 8 KiB buffer that goes to the sink whenever it is full. The first
/// sink failure is sticky: every later call returns the same OS error and nothing more is
/// written, so no byte reaches the file twice.
class CsvWriter {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  explicit CsvWriter(std::unique_ptr<ByteSink> sink);
  /// Destroying an unfinished writer calls `release`.
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  /// Appends one field of the current record, quoted when it needs it.
  support::Result<void> write_field(std::string_view field);
  /// Ends the current record. A record whose field count differs from the first record's fails
  /// with "CSV error: found record with N fields, but the previous record has M fields".
  support::Result<void> end_record();
  /// Writes out the buffer and closes the sink, reporting the first failure.
  support::Result<void> finish();
  /// The failure path: writes out what is buffered and closes, ignoring failures, since the run
  /// already reports the failure that ended it.
  void release();

 private:
  support::Result<void> put(std::string_view bytes);
  support::Result<void> put_byte(char c);
  support::Result<void> drain();

  std::unique_ptr<ByteSink> sink_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t fields_ = 0;        // fields of the current record
  std::size_t record_bytes_ = 0;  // bytes of the current record so far
  std::size_t expected_fields_ = 0;
  bool have_first_record_ = false;
  bool done_ = false;
  int failure_ = 0;  // the errno of the first sink failure, or 0
};

/// The length of the longest valid UTF-8 prefix of `text` (its size when all of it is valid).
std::size_t utf8_valid_up_to(std::string_view text);

}  // namespace csv_translate
