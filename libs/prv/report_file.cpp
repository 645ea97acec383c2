#include "libs/prv/internal/report_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "libs/prv/file_stream.h"
#include "libs/support/error.h"
#include "libs/support/interrupt.h"

namespace prv::internal {
namespace {

// How often a run waiting for another one's report looks again: the lock is polled so that a
// stop request is taken while waiting.
constexpr long lock_poll_ns = 10'000'000;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open at `fd`.
bool names(const std::string& path, int fd) {
  struct stat at_path {};
  struct stat open {};
  return ::stat(path.c_str(), &at_path) == 0 && ::fstat(fd, &open) == 0 && same_file(at_path, open);
}

// Opens the report, an existing one first: its directory may be one where the user may write
// the file but not create one, or a sticky one where creating over another user's file is
// refused. `created` tells whether this call made it.
support::Result<int> open_report(const std::string& path, bool& created) {
  constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) {
      if (fd < 0) return support::Error::last_os_error();
      created = false;
      return fd;
    }
    // A link to nowhere: creating through it is what opening for writing does.
    const int create = attempt < 3 ? O_CREAT | O_EXCL : O_CREAT;
    fd = ::open(path.c_str(), flags | create, 0666);
    if (fd >= 0) {
      created = (create & O_EXCL) != 0;
      return fd;
    }
    if (errno != EEXIST) return support::Error::last_os_error();
    // Made meanwhile by another run, or a dangling link: open what is there now.
  }
}

// Waits for the file's exclusive lock; a file system without locks writes without one.
support::Result<void> lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return support::ok();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return support::ok();
    if (support::interrupted()) return support::Error::os(EINTR);
    timespec pause{0, lock_poll_ns};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

support::Result<ReportFile> ReportFile::open(std::string path) {
  for (;;) {
    bool created = false;
    auto opened = open_report(path, created);
    if (!opened) return std::move(opened).error();
    ReportFile file(*opened, created, path);
    if (auto locked = lock(file.fd_); !locked) return std::move(locked).error();
    // The run that held the lock may have removed the file it had made, and another run made a
    // new one: the lock of a file no longer at the path keeps nobody out.
    if (!names(path, file.fd_)) continue;
    struct stat info {};
    if (::fstat(file.fd_, &info) != 0) return support::Error::last_os_error();
    // Only a regular file is emptied; a FIFO or a device takes the text as it comes.
    if (S_ISREG(info.st_mode) && ::ftruncate(file.fd_, 0) != 0) return support::Error::last_os_error();
    return file;
  }
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), created_(other.created_), path_(std::move(other.path_)) {}

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

support::Result<ByteWriterPtr> ReportFile::writer() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return support::Error::last_os_error();
  return make_file_writer(fd);
}

void ReportFile::undo() {
  // Still under the lock: a run waiting for it then finds that the path no longer names the file
  // it opened, and opens again.
  if (created_ && names(path_, fd_) && ::unlink(path_.c_str()) == 0) return;
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) static_cast<void>(::ftruncate(fd_, 0));
}

}  // namespace prv::internal
