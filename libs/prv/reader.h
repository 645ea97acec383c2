// Record readers: a trace's record file as a stream of TraceRecords. RecordReader keeps the
// unparsable lines aside and hands out good records only; RecordResults hands out each line's
// outcome. Both read in large blocks and hand out records that live until the next call.
#pragma once

#include <memory>
#include <optional>
#include <string>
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

/// Splits a byte stream into lines, stripping "\n" and then one "\r" before it. A read failure
/// ends the lines and is kept as "reading trace <path>" over the cause.
class LineScanner {
 public:
  LineScanner(ByteReaderPtr input, std::string path_text);
  /// The next line, valid until the next call; nullopt at the end or after a failure.
  std::optional<std::string_view> next_line();
  /// Takes the failure that ended the lines, if any.
  std::optional<support::Error> take_failure();

 private:
  ByteReaderPtr input_;
  std::string path_text_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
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

  const std::vector<BadRecord>& bad_records() const { return bad_records_; }

  /// The read failure that ended the trace early, if any: "reading trace <record path>" over the
  /// cause. Tools ask for it after their pass; nothing means the trace was read to its end.
  std::optional<support::Error> take_failure() { return lines_.take_failure(); }

  /// Up to ten bad records on stdout ("{error:<15}: {line}"); more go to
  /// "kelmotra_bad_records.out" in the current directory behind a bold yellow warning.
  support::Result<void> report_bad_records() const;

 private:
  explicit RecordReader(LineScanner lines) : lines_(std::move(lines)) {}
  LineScanner lines_;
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
  std::optional<support::Error> take_failure() { return lines_.take_failure(); }

 private:
  explicit RecordResults(LineScanner lines) : lines_(std::move(lines)) {}
  LineScanner lines_;
  TraceRecord record_;
  BadRecord bad_;
};

/// The report file's fixed name, in the current directory.
inline constexpr const char* bad_records_file = "kelmotra_bad_records.out";

}  // namespace prv
