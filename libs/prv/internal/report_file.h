// The bad-records report file, written in place under an exclusive lock. Runs side by side in
// one directory take turns on it, so the file always holds one run's list, never lines of two;
// and writing into the file (rather than replacing it) leaves the operating system to check the
// right to write it, and keeps its owner and mode.
#pragma once

#include <string>

#include "libs/prv/trace_io.h"
#include "libs/support/result.h"

namespace prv::internal {

class ReportFile {
 public:
  /// Opens `path` for writing, creating it (0666 & ~umask) when absent, waits for its exclusive
  /// lock and empties it. Fails with the OS error of the open or of the truncation; with EINTR
  /// when the process is asked to stop while it waits for another run to finish the file.
  static support::Result<ReportFile> open(std::string path);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  /// Closes the file, which releases the lock.
  ~ReportFile();

  /// A writer into the file from its start. It shares the lock, which stays held after the
  /// writer is finished, until this object goes.
  support::Result<ByteWriterPtr> writer() const;
  /// Takes back a report cut short, so that no partial list looks whole: removes the file when
  /// this run created it, else empties it.
  void undo();

 private:
  ReportFile(int fd, bool created, std::string path) : fd_(fd), created_(created), path_(std::move(path)) {}

  int fd_;
  bool created_;
  std::string path_;
};

}  // namespace prv::internal
