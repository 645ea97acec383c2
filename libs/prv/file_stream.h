// Plain record files, and the descriptor-level pieces every stream of libs/prv is built on: a
// descriptor that reports its close, whole reads and writes that ride out EINTR, and the
// failure a stream keeps returning. Private to libs/prv.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

#include "libs/prv/trace_io.h"
#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/result.h"

namespace prv::internal {

// Large blocks keep system calls and virtual calls far below one per record.
inline constexpr std::size_t write_buffer_size = 256 * 1024;

// Owns a file descriptor; closing explicitly reports the failure, the destructor does not.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    // Only reached without an explicit close: on error paths or for readers, where a close
    // failure changes nothing already read.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  support::Result<void> close() {
    int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is gone even when close fails, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0) return support::Error::last_os_error();
    return support::ok();
  }

 private:
  int fd_;
};

/// Writes all `size` bytes, again after EINTR; a failure is the OS error.
support::Result<void> write_fd(int fd, const void* bytes, std::size_t size);
/// Reads up to `size` bytes (0 at the end of the file), again after EINTR.
support::Result<std::size_t> read_fd(int fd, void* data, std::size_t size);

// A failure a stream keeps returning: an OS error code, or a message.
class StickyFailure {
 public:
  bool failed() const { return code_ != 0 || !message_.empty(); }
  support::Error error() const { return code_ != 0 ? support::Error::os(code_) : support::Error::msg(message_); }
  support::Error set(const support::Error& error) {
    code_ = error.root_os_code();
    if (code_ == 0) message_ = error.display();
    return this->error();
  }
  /// Fails with "out of memory", allocating nothing.
  void set_out_of_memory() noexcept {
    code_ = 0;
    // Short enough for std::string's inline buffer.
    message_ = support::out_of_memory_text;
  }

 private:
  int code_ = 0;
  std::string message_;
};

/// A reader of the plain file open at `fd`, which it owns.
ByteReaderPtr make_file_reader(int fd);
/// A writer into the plain file open at `fd`, which it owns, a large buffer at a time.
ByteWriterPtr make_file_writer(int fd);

}  // namespace prv::internal
