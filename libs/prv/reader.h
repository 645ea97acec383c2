// Record readers: a trace's record file as a stream of TraceRecords. RecordReader keeps the
// unparsable lines aside and hands out good records only; RecordResults hands out each line's
// outcome. Both read in large blocks and hand out records that live until the next call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/file_stream.h"
#include "libs/prv/internal/lines.h"
#include "libs/prv/record.h"
#include "libs/prv/trace_io.h"
#include "libs/support/result.h"

namespace prv {

/// An unparsable line (without its line end) and why.
struct BadRecord {
  std::string line;
  RecordError error;
};

/// The longest line (without its line end) a trace may hold: far beyond any real record, and
/// small enough that a file without line ends cannot fill the memory.
inline constexpr std::size_t max_line_length = 64 * 1024 * 1024;

/// Splits a byte stream into lines, stripping "\n" and then one "\r" before it; a last line
/// without "\n" is handed out whole (a final "\r" stays). Lines are bytes: nothing is checked
/// for UTF-8. Reads blocks of 256 KiB and hands out views into them, with the room around
/// each line that RecordFields::scan reads.
///
/// A read failure ends the lines and is kept as "reading trace <path>" over the cause; the
/// lines before it are delivered, the unfinished piece of line at the failure is not. A line
/// longer than `max_line` is such a failure too ("line N is longer than 64 MiB"), met before
/// the buffer grows much past it.
class LineScanner {
 public:
  LineScanner(ByteReaderPtr input, std::string path_text, std::size_t max_line = max_line_length);
  /// The next line, valid until the next call; nullopt at the end or after a failure.
  std::optional<std::string_view> next_line();
  /// Takes the failure that ended the lines, if any.
  std::optional<support::Error> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  bool refill();
  bool grow();
  void fail(support::Error cause);
  void fail_too_long();

  ByteReaderPtr input_;
  std::string path_text_;
  std::size_t max_line_;
  // Zeroed on allocation but only touched as far as it is read into, so a buffer grown for a
  // long line costs memory only for that line.
  internal::PaddedBuffer buffer_;
  std::size_t capacity_ = 0;
  std::uint64_t lines_ = 0;  // lines handed out
  std::size_t begin_ = 0;  // start of the next line
  std::size_t scan_ = 0;   // where the search for line ends goes on
  std::size_t end_ = 0;    // end of the bytes read
  std::uint64_t newlines_ = 0;  // line ends not handed out yet, bit i for buffer_[chunk_ + i]
  std::size_t chunk_ = 0;
  bool eof_ = false;
  std::optional<support::Error> failure_;
};

/// Where the bad lines past the tenth may wait for the report. Tests narrow it.
struct SpillPlaces {
  /// The directory tried when the system's temporary directory (TMPDIR) takes no file.
  std::filesystem::path fallback_dir = P_tmpdir;
  /// How much report text may wait in memory when neither directory takes a file.
  std::size_t memory_bound = 64 * 1024 * 1024;
  /// The bytes the file in TMPDIR takes before a write fails with ENOSPC, as on a full disk;
  /// tests narrow it.
  std::uint64_t tmpdir_room = UINT64_MAX;
  /// The bytes of memory the held text gets before an allocation fails, as under an
  /// address-space limit; tests narrow it.
  std::size_t memory_room = SIZE_MAX;
};

/// The bad lines of a trace, in line order. Only the first ten, all that a report on standard
/// output shows, stay in memory as they are; from the eleventh on, each line goes as it comes,
/// in its report-file form, to an unnamed temporary file (made when the eleventh comes, written
/// through a buffer), which the report copies from. The text waits in the first place that takes
/// it: a file in the system's temporary directory, then in `SpillPlaces::fallback_dir`, then
/// memory up to `SpillPlaces::memory_bound`, then a file in the current directory, beside the
/// report. A place that fails a write (a full disk), or memory that cannot be had (or only with
/// little left for the rest of the run), hands the text it holds on to the next place as one that
/// takes no file does, so nothing is lost while a later place takes it. A list that nobody
/// reports only counts its lines.
class BadRecords {
 public:
  /// How many lines stay in memory.
  static constexpr std::size_t kept = 10;

  /// `keep` false: lines are counted, nothing else is kept.
  explicit BadRecords(bool keep = true, SpillPlaces places = {}) : keep_(keep), places_(std::move(places)) {}
  BadRecords(BadRecords&& other) noexcept;
  BadRecords& operator=(BadRecords&& other) noexcept;
  BadRecords(const BadRecords&) = delete;
  BadRecords& operator=(const BadRecords&) = delete;
  ~BadRecords();

  void add(std::string_view line, const RecordError& error);
  /// As add, keeping `line` itself when it is one of the first lines instead of a copy.
  void add(std::string&& line, const RecordError& error);
  /// Every line met, the spilled ones included.
  std::size_t size() const { return count_; }
  /// The first `kept` lines.
  const std::vector<BadRecord>& first() const { return first_; }
  /// The bytes of report text waiting in memory for want of a file (never above the bound).
  std::size_t held_in_memory() const { return place_ == Place::memory ? held_size_ : 0; }

  /// Pushes the buffered lines into the temporary file; returns the failure that lost the lines
  /// past the tenth, if any: "keeping bad records in a temporary file" over the OS error of the
  /// last place tried (no place took the text).
  support::Result<void> settle();
  /// Writes every line's report-file text, "{error}: {line}\n", in order to `out`, once `settle`
  /// has succeeded (lines still buffered would be missing). Fails with the failure of a write,
  /// or with EINTR as soon as the process has been asked to stop (support/interrupt.h), so that a
  /// long report never holds up a stop request.
  support::Result<void> write_report_lines(ByteWriter& out);

 private:
  // Where the lines past the tenth wait, in the order the places are tried.
  enum class Place { unstarted, temp_dir, fallback_dir, memory, beside_report, lost };

  static Place following(Place place) { return static_cast<Place>(static_cast<int>(place) + 1); }
  std::optional<std::filesystem::path> dir_of(Place place) const;
  void start_spill();
  void put(std::string_view text);
  bool append_held(std::string_view text);
  bool grow_held(std::size_t size);
  template <class Take>
  support::Result<void> read_held(Take&& take) const;
  void drop_held();
  support::Result<void> write_spill(std::string_view text);
  bool flush_spill();
  bool write_file(std::string_view text);
  bool move_on(std::string_view pending, std::optional<support::Error> failure = std::nullopt);
  bool move_to_memory(std::string_view pending);
  support::Result<void> copy_into(int fd, std::string_view pending) const;
  void fail(const support::Error& error);
  void release();

  bool keep_;
  SpillPlaces places_;
  std::size_t count_ = 0;
  std::vector<BadRecord> first_;
  Place place_ = Place::unstarted;
  int spill_fd_ = -1;
  std::uint64_t spilled_ = 0;  // bytes the file holds, written whole
  std::string spill_;          // the file's write buffer
  // The text held in memory, in chunks filled in turn: it grows a chunk at a time, never by a
  // copy of itself that would need twice its size.
  std::vector<std::unique_ptr<char[], internal::FreeBytes>> held_;
  std::size_t held_size_ = 0;
  std::string prefix_;         // one line's "{error}: ", reused
  internal::StickyFailure spill_failure_;  // what lost the lines past the tenth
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

  /// The first bad lines, as `BadRecords::first`.
  const std::vector<BadRecord>& bad_records() const { return bad_records_.first(); }
  /// How many bad lines were met.
  std::size_t bad_record_count() const { return bad_records_.size(); }
  /// From now on bad lines are only counted: for passes that never report them.
  void discard_bad_records() { bad_records_ = BadRecords(false); }

  /// The read failure that ended the trace early, if any: "reading trace <record path>" over the
  /// cause. Tools ask for it after their pass; nothing means the trace was read to its end.
  std::optional<support::Error> take_failure() { return lines_.take_failure(); }

  /// Reports the bad records met so far with `report_bad_records_into`, writing its text to
  /// stdout (support::out()). The list is kept.
  support::Result<void> report_bad_records();

 private:
  explicit RecordReader(LineScanner lines) : lines_(std::move(lines)) {}
  LineScanner lines_;
  std::string_view line_;
  bool located_ = false;  // fields_ holds the current line
  bool parsed_ = false;   // record_ holds the current line
  std::size_t wanted_fields_ = RecordFields::max_line;
  RecordFields fields_;
  TraceRecord record_;
  BadRecords bad_records_;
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

/// What a report file whose writing fails keeps: the lines written so far, or nothing (it is
/// removed when the report made it, else emptied), for a tool that undoes its run.
enum class CutReport { keep_lines, undo };

/// The bad-records report, with what goes to standard output appended to `out`. Nothing for no
/// records; up to ten: one `append_bad_record_line` each; more: the file "kelmotra_bad_records.out"
/// in the current directory is opened for writing (created 0666 & ~umask when absent), locked
/// against other runs writing it at the same time and emptied, the bold yellow warning naming it
/// is appended, and the file gets "{error}: {line}\n" per record. Failures: "Opening error file:
/// kelmotra_bad_records.out" (nothing appended then) or "Writting record in
/// kelmotra_bad_records.out", over the OS error; `cut` says what the file keeps after the latter.
/// A failure of the list's temporary file comes before the report file is opened, nothing
/// appended then.
support::Result<void> report_bad_records_into(BadRecords& bad, std::string& out,
                                              CutReport cut = CutReport::keep_lines);

/// `report_bad_records_into` with its text written to stdout (support::out()); the warning is
/// printed even when writing the file fails afterwards.
support::Result<void> report_bad_records(BadRecords& bad, CutReport cut = CutReport::keep_lines);

}  // namespace prv
