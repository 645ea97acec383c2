#include "libs/kelmotra_utils/fs.h"

#include "libs/support/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/interrupt.h"
#include "libs/support/log.h"

namespace kelmotra_utils {
namespace fs = std::filesystem;
using support::OsError;
using support::log::Level;

namespace {

constexpr std::size_t copy_buffer_size = 128 * 1024;

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);  // error path only: the failure already being returned wins
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

OsError last_os_error() { return OsError(errno); }

FsResult<void> check(int rc) {
  if (rc != 0) return last_os_error();
  return {};
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The rollback's records go to the facade's target "kelmotra_utils::fs::rollback"; the facade
// takes no target, so only level and text travel. Built only when a sink listens. A record that
// cannot be built for want of memory is dropped: it changes nothing on disk, and the rollback
// that makes it runs in a destructor, where the failure would end the process half-way.
void record(Level level, std::string_view before, const fs::path& path,
            std::string_view after = {}) noexcept {
  if (!support::log::enabled()) return;
  try {
    std::string message(before);
    message += support::lossy_utf8(path.native());
    message += after;
    support::log::write(level, message);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// Directories nested deeper than this are not removed: the transaction makes one level.
constexpr int max_tree_depth = 64;

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Removes the entry `name` of the directory `dir_fd`: a file or link at once, a directory with
// everything in it.
std::error_code remove_entry(int dir_fd, const char* name, int depth) noexcept;

// Empties the directory `dir_fd`. Reads its entries with a buffer on the stack and no
// allocation, since the rollback that calls it often runs because memory ran out (a
// std::filesystem walk allocates for each directory and entry). Entries removed while the
// directory is read may hide others from that reading, so it is read again until empty.
std::error_code remove_contents(int dir_fd, int depth) noexcept {
  alignas(8) char entries[4096];
  for (;;) {
    if (::lseek(dir_fd, 0, SEEK_SET) < 0) return errno_code();
    bool removed = false;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_code();
      if (n == 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (std::error_code ec = remove_entry(dir_fd, name, depth); ec) return ec;
        removed = true;
      }
    }
    if (!removed) return {};
  }
}

std::error_code remove_entry(int dir_fd, const char* name, int depth) noexcept {
  if (::unlinkat(dir_fd, name, 0) == 0) return {};
  // Linux says EISDIR for a directory; POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return errno_code();
  if (depth >= max_tree_depth) return std::make_error_code(std::errc::filename_too_long);
  const int inner = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return errno_code();
  std::error_code ec = remove_contents(inner, depth + 1);
  ::close(inner);
  if (ec) return ec;
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return errno_code();
  return {};
}

// Removes a directory with everything in it (a link at `path` itself, not what it points to),
// without allocating.
std::error_code remove_tree(const fs::path& path) noexcept { return remove_entry(AT_FDCWD, path.c_str(), 0); }

}  // namespace

fs::path temp_path_of(const fs::path& path) {
  // "dir/" names the directory "dir": its moved-aside path is "dir.temp", not "dir/.temp".
  fs::path result = path.has_filename() || !path.has_parent_path() ? path : path.parent_path();
  result += ".temp";
  return result;
}

FsResult<StagedFile> StagedFile::create(const fs::path& target, mode_t mode) {
  std::string path;
  const int fd = support::create_temporary(target.native(), mode, path);
  if (fd < 0) return last_os_error();
  return StagedFile(fd, std::move(path), target);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), target_(std::move(other.target_)) {
  other.path_.clear();
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);  // release without commit: the contents are discarded anyway
  if (!path_.empty()) support::remove_temporary(path_);
}

FsResult<void> StagedFile::write_all(std::string_view data) {
  if (!kelmotra_utils::write_all(fd_, data.data(), data.size())) return last_os_error();
  return {};
}

FsResult<void> StagedFile::commit() {
  if (::close(std::exchange(fd_, -1)) != 0) return last_os_error();
  if (!support::rename_temporary(path_, target_.native())) return last_os_error();
  path_.clear();
  return {};
}

std::optional<std::string_view> special_file_kind(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return support::special_file_kind(info.st_mode);
}

FsResult<std::uint64_t> copy_regular_file(const fs::path& from, const fs::path& to) {
  // Non-blocking, so that a FIFO at `from` is refused instead of waited on for a writer.
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return last_os_error();
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return last_os_error();
  if (!S_ISREG(source.st_mode)) return OsError(EINVAL);
  struct stat existing {};
  if (::stat(to.c_str(), &existing) == 0) {
    // The rename would leave the source intact, but a copy onto itself is a mistake of the
    // caller's paths, never what was meant.
    if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) return OsError(EINVAL);
    if (S_ISDIR(existing.st_mode)) return OsError(EISDIR);
  }
  const mode_t mode = source.st_mode & 07777;
  auto staged = StagedFile::create(to, 0600);
  if (!staged) return staged.error();
  // The copy takes the source's bits whatever the umask.
  if (::fchmod(staged->fd(), mode) != 0) return last_os_error();

  std::string buffer(copy_buffer_size, '\0');
  std::uint64_t copied = 0;
  for (;;) {
    // Checked per block: a process that defers its interruption must not finish a large copy.
    if (support::interrupted()) return OsError(EINTR);
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    auto written = staged->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) return written.error();
    copied += static_cast<std::uint64_t>(n);
  }
  auto committed = staged->commit();
  if (!committed) return committed.error();
  return copied;
}

support::Result<std::uint64_t> copy_beside(const fs::path& from, const fs::path& to) {
  // A source that is no regular file is refused by the copy; it is named here rather than by
  // the OS's EINVAL.
  if (auto regular = support::refuse_special_file(from); !regular) return std::move(regular).error();
  if (auto kind = special_file_kind(to)) {
    return support::Error::msg(display_path(to) + " " + std::string(*kind));
  }
  auto copied = copy_regular_file(from, to);
  if (!copied) return support::Error::os(copied.error().code());
  return *copied;
}

// ---------------------------------------------------------------------------------------------

FsTransaction::FsTransaction(FsTransaction&& other) noexcept
    : dirs_(std::move(other.dirs_)),
      staged_(std::move(other.staged_)),
      created_(std::move(other.created_)),
      backups_(std::move(other.backups_)),
      committed_(other.committed_) {
  other.committed_ = true;
}

FsTransaction::~FsTransaction() {
  if (!committed_) rollback();
}

FsResult<void> FsTransaction::create_dir(const fs::path& path) {
  // Listed before the attempt, so the rollback also meets requests that failed.
  dirs_.push_back(DirEntry{path, false});
  if (::mkdir(path.c_str(), 0777) != 0) return last_os_error();
  dirs_.back().made = true;
  return {};
}

FsResult<void> FsTransaction::remove_file(const fs::path& path) {
  if (created_.erase(path) > 0) return check(::unlink(path.c_str()));
  if (auto it = staged_.find(path); it != staged_.end()) {
    // Cancels the pending replacement: the target keeps its contents.
    fs::path staged = std::move(it->second);
    staged_.erase(it);
    return check(::unlink(staged.c_str()));
  }
  fs::path aside = temp_path_of(path);
  Backup& backup = record_backup(path, aside);
  if (::rename(path.c_str(), aside.c_str()) != 0) return last_os_error();
  backup.state = Backup::State::moved;
  return {};
}

FsResult<std::uint64_t> FsTransaction::copy(const fs::path& from, const fs::path& to) {
  struct stat target {};
  bool exists = ::stat(to.c_str(), &target) == 0;  // any failure counts as absence
  // Refused before anything is recorded: the commit's rename could never replace it.
  if (exists && S_ISDIR(target.st_mode)) return OsError(EISDIR);
  if (exists && !created_.contains(to)) {
    fs::path staged = temp_path_of(to);
    staged_.insert_or_assign(to, staged);
    return copy_regular_file(from, staged);
  }
  created_.insert(to);
  return copy_regular_file(from, to);
}

FsResult<void> FsTransaction::claim(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !created_.contains(path)) {
    // Only a regular file is the caller's earlier output; anything else is written through or
    // refused by the creation, as without a transaction.
    if (!S_ISREG(info.st_mode)) return {};
    auto moved = remove_file(path);
    if (!moved) return moved;
  }
  created_.insert(path);
  return {};
}

FsResult<void> FsTransaction::commit() {
  // Committed from the start: a commit that fails part-way is not undone by the release.
  committed_ = true;
  for (const auto& [target, staged] : staged_) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return last_os_error();
  }
  for (const auto& [path, backup] : backups_) {
    if (backup.state == Backup::State::moved && ::unlink(backup.aside.c_str()) != 0) return last_os_error();
  }
  return {};
}

FsTransaction::Backup& FsTransaction::record_backup(const fs::path& path, const fs::path& aside) {
  // An earlier move of the same path stays marked as done until the commit or the rollback.
  return backups_.try_emplace(path, Backup{aside}).first->second;
}

void FsTransaction::restore_backup(const fs::path& path, Backup& backup) noexcept {
  // Nothing was moved, so what lies at the ".temp" path is not the file that stood at `path`.
  if (backup.state != Backup::State::moved || ::rename(backup.aside.c_str(), path.c_str()) != 0) {
    record(Level::Error, "Rollback: Could not recover ", path, " during rollabck");
    return;
  }
  backup.state = Backup::State::back;
  record(Level::Debug, "Rollback: Recovered file ", path);
}

void FsTransaction::rollback() noexcept {
  support::log::info("Rollback: starting filesystem recovery");

  for (const auto& [target, staged] : staged_) {
    if (::unlink(staged.c_str()) != 0) {
      record(Level::Error, "Rollback: Could not recover ", target, " during rollback");
    } else {
      record(Level::Debug, "Rollback: Discarded changes in ", target);
    }
  }

  // Created files go before moved-aside files come back: a file created where another was
  // moved aside must not delete the one brought back.
  for (const fs::path& path : created_) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      record(Level::Error, "Rollback: Could not remove file ", path, " during rollback");
    } else {
      record(Level::Debug, "Rollback: Discarded file ", path);
    }
  }

  // A file moved aside to make room for a directory of this transaction comes back with the
  // removal of that directory; every other one comes back now.
  for (auto& [path, backup] : backups_) {
    if (!made_dir(path)) restore_backup(path, backup);
  }
  remove_dirs();

  support::log::info("Rollback: finalized");
}

bool FsTransaction::made_dir(const fs::path& path) const {
  return std::any_of(dirs_.begin(), dirs_.end(), [&path](const DirEntry& dir) { return dir.made && dir.path == path; });
}

void FsTransaction::remove_dirs() noexcept {
  // Newest first. Consecutive requests for one directory are one entry; it was made if any
  // request made it.
  for (std::size_t end = dirs_.size(); end > 0;) {
    std::size_t first = end - 1;
    bool made = dirs_[first].made;
    while (first > 0 && dirs_[first - 1].path == dirs_[first].path) made = dirs_[--first].made || made;
    end = first;
    const fs::path& path = dirs_[first].path;
    if (made) {
      remove_made_dir(path);
    } else if (struct stat info {}; ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      // Whatever stands at a path whose creation failed is not ours: it is never removed.
      record(Level::Debug, "Rollback: Deleted directory ", path);
    }
  }
}

void FsTransaction::remove_made_dir(const fs::path& path) noexcept {
  const fs::path* doomed = &path;
  Backup* backup = nullptr;
  if (auto it = backups_.find(path); it != backups_.end()) backup = &it->second;
  // The path was made twice, and the file is back since the later one was removed.
  if (backup != nullptr && backup->state == Backup::State::back) return;
  // The file moved aside for the directory and the directory swap names in one step: the file is
  // back at once, whatever becomes of the removal. File systems that cannot (EINVAL) get the file
  // back once the directory is gone.
  if (backup != nullptr && backup->state == Backup::State::moved &&
      ::renameat2(AT_FDCWD, backup->aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    backup->state = Backup::State::back;
    record(Level::Debug, "Rollback: Recovered file ", path);
    doomed = &backup->aside;
    backup = nullptr;
  }
  std::error_code ec = remove_tree(*doomed);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    record(Level::Error, "Rollback: Could not remove dir ", *doomed, " during rollback");
  } else {
    record(Level::Debug, "Rollback: Deleted directory ", *doomed);
  }
  if (backup != nullptr) restore_backup(path, *backup);
}

}  // namespace kelmotra_utils
