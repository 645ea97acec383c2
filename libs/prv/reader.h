// Record readers: a trace's record file as a stream of TraceRecords. RecordReader keeps the
// unparsable lines aside and hands out good records only; RecordResults hands out each line's
// outcome. Both read in large blocks and hand out records that live until the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/record.h"
#include "libs/prv/trace_io.h"
#include "libs/support/result.h"

namespace prv {

/// An unparsable line (without its line end) and why.
struct BadRecord {
  std::string line;
  RecordError error;
};

/// Splits a byte stream into lines, stripping "\n" and then one "\r" before it; a last line
/// without "\n" is handed out whole (a final "\r" stays). Lines are bytes: nothing is checked
/// for UTF-8. Reads blocks of 256 KiB and hands out views into them, with the room around
/// each line that RecordFields::scan reads.
///
/// A read failure ends the lines and is kept as "reading trace <path>" over the cause; the
/// lines before it are delivered, the unfinished piece of line at the failure is not.
class LineScanner {
 public:
  LineScanner(ByteReaderPtr input, std::string path_text);
  /// The next line, valid until the next call; nullopt at the end or after a failure.
  std::optional<std::string_view> next_line();
  /// Takes the failure that ended the lines, if any.
  std::optional<support::Error> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  bool refill();

  ByteReaderPtr input_;
  std::string path_text_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // start of the next line
  std::size_t scan_ = 0;   // where the search for line ends goes on
  std::size_t end_ = 0;    // end of the bytes read
  std::uint64_t newlines_ = 0;  // line ends not handed out yet, bit i for buffer_[chunk_ + i]
  std::size_t chunk_ = 0;
  bool eof_ = false;
  std::optional<support::Error> failure_;
};

class RecordReader {
 public:
  /// Opens the trace's record file; the open failure is returned unchanged.
  static support::Result<RecordReader, TraceFilesError> open(const kelmotra_utils::PathBuilder& paths);

  /// The next record that parses, or nullptr at the end. The record lives until the next call
  /// and may be changed in place. Unparsable lines go to `bad_records`.
  TraceRecord* next();

  /// Moves to the next line that holds a record, as `next` does, without parsing it when it is
  /// canonical: `fields()` then locates its fields, and `record()` parses it on demand. Returns
  /// false at the end. Loops that copy most lines as they are go through here.
  bool advance();
  /// The current line, without its line end; valid until the next call.
  std::string_view line() const { return line_; }
  /// The current line's fields when it is canonical (see RecordFields), else nullptr.
  const RecordFields* fields() const { return located_ ? &fields_ : nullptr; }
  /// From now on `fields()` is sure to locate only the first `wanted` fields of a line, as
  /// RecordFields::scan: for loops that look at the head of records only.
  void locate_only(std::size_t wanted) { wanted_fields_ = wanted; }
  /// The current line's record, parsed on the first call; it may be changed in place.
  TraceRecord& record();

  const std::vector<BadRecord>& bad_records() const { return bad_records_; }

  /// The read failure that ended the trace early, if any: "reading trace <record path>" over the
  /// cause. Tools ask for it after their pass; nothing means the trace was read to its end.
  std::optional<support::Error> take_failure() { return lines_.take_failure(); }

  /// Reports the bad records met so far with `report_bad_records_into`, writing its text to
  /// stdout (support::out()). The list is kept.
  support::Result<void> report_bad_records() const;

 private:
  explicit RecordReader(LineScanner lines) : lines_(std::move(lines)) {}
  LineScanner lines_;
  std::string_view line_;
  bool located_ = false;  // fields_ holds the current line
  bool parsed_ = false;   // record_ holds the current line
  std::size_t wanted_fields_ = RecordFields::max_line;
  RecordFields fields_;
  TraceRecord record_;
  std::vector<BadRecord> bad_records_;
};

/// One line's outcome: a record, or a bad record.
class RecordResults {
 public:
  static support::Result<RecordResults, TraceFilesError> open(const kelmotra_utils::PathBuilder& paths);

  struct Item {
    const TraceRecord* record = nullptr;  // set when the line parsed
    const BadRecord* bad = nullptr;       // set when it did not
  };
  /// The next line's outcome, valid until the next call; nullopt at the end.
  std::optional<Item> next();
  /// Skips the lines that parse and returns the next one that does not, valid until the next
  /// call; nullptr at the end. Canonical lines cost no parse here.
  const BadRecord* next_bad();
  std::optional<support::Error> take_failure() { return lines_.take_failure(); }

 private:
  explicit RecordResults(LineScanner lines) : lines_(std::move(lines)) {}
  LineScanner lines_;
  TraceRecord record_;
  BadRecord bad_;
};

/// The report file's fixed name, in the current directory.
inline constexpr const char* bad_records_file = "kelmotra_bad_records.out";

/// Appends one report line for standard output: the error left-aligned in 15 columns, ": ",
/// the line, "\n".
void append_bad_record_line(std::string& out, const BadRecord& bad);

/// The bad-records report, with what goes to standard output appended to `out`. Nothing for no
/// records; up to ten: one `append_bad_record_line` each; more: the file "kelmotra_bad_records.out"
/// in the current directory is created (truncating, 0666 & ~umask), the bold yellow warning
/// naming it is appended, and the file gets "{error}: {line}\n" per record. Failures: "Opening
/// error file: kelmotra_bad_records.out" (nothing appended then) or "Writting record in
/// kelmotra_bad_records.out", over the OS error.
support::Result<void> report_bad_records_into(const std::vector<BadRecord>& bad, std::string& out);

}  // namespace prv
