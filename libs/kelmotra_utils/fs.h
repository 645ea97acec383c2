// Filesystem changes that become final together or not at all: `FsTransaction` records the
// directories and files a tool creates, replaces or deletes while it writes its outputs, and
// either commits them or undoes them when it is released without a commit. Also the file copy
// that the tools use for `.pcf` and `.row` files, which never leaves a partial copy at its target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libs/support/error.h"
#include "libs/support/result.h"

namespace kelmotra_utils {

/// The result of one filesystem call: the value, or the operating-system error unchanged.
template <class T = void>
using FsResult = support::Result<T, support::OsError>;

/// `path` with ".temp" appended to its whole file name; the directory part is kept
/// (out/t.mpi.pcf -> out/t.mpi.pcf.temp). The name of staged copies and moved-aside files.
std::filesystem::path temp_path_of(const std::filesystem::path& path);

/// A file written whole or not at all: the bytes go to a temporary beside `target` (same
/// directory), which `commit` renames onto `target`, replacing what stands there. Until then
/// `target` is untouched; the temporary is removed when the file is released without a commit,
/// and by an interruption of the process (support/interrupt.h).
class StagedFile {
 public:
  /// Creates the temporary with `mode` (the umask applies); the OS error of the creation.
  static FsResult<StagedFile> create(const std::filesystem::path& target, mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_; }
  /// Writes all of `data`; the OS error of the write that failed.
  FsResult<void> write_all(std::string_view data);
  /// Closes the temporary (a late write error is a failure) and renames it onto the target.
  /// Call once; after a failure the temporary is removed at the release.
  FsResult<void> commit();

 private:
  StagedFile(int fd, std::string path, std::filesystem::path target)
      : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}
  int fd_;
  std::string path_;  // empty once renamed or moved from
  std::filesystem::path target_;
};

/// What stands at `path` (links followed) when it is no regular file: "is a directory",
/// "is a FIFO", "is a socket" or "is a device"; nothing for a regular file or no entry.
std::optional<std::string_view> special_file_kind(const std::filesystem::path& path);

/// Copies the contents of the regular file `from` (links followed) onto `to` through a
/// `StagedFile`, so `to` never holds a partial copy; the copy takes the permission bits of
/// `from` and replaces what stands at `to` (a symbolic link there is replaced, not followed).
/// Returns the bytes copied, or the OS error of the call that failed: EINVAL for a source that
/// is no regular file (a FIFO is not waited on) or a target that is the source itself (its
/// contents are not touched), EISDIR for a directory at `to`, EINTR once the process has been
/// asked to stop.
FsResult<std::uint64_t> copy_regular_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

/// `copy_regular_file` for a tool's copy of a .pcf or .row beside its output, failing as a
/// chain: a directory, FIFO, socket or device at `to` gives "<to> is a FIFO" and the like
/// before anything is written; any other failure is its OS error.
support::Result<std::uint64_t> copy_beside(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

/// A record of the changes made through it in an output directory. Every operation performs its
/// filesystem call at once and records it first, so a failed call stays recorded. `commit`
/// makes the changes final; releasing the transaction without a commit rolls them back:
/// staged copies are discarded, moved-aside files are moved back, created files and directories
/// are removed (directories last, newest first, with their contents). A file moved aside to
/// make room for a directory comes back first, in one exchange with that directory where the
/// file system can swap two names (the directory is then removed from the ".temp" path), so it
/// is back even when the directory cannot be removed. The rollback never fails and never
/// allocates but to build its diagnostic records (dropped under memory pressure): each step's
/// outcome is a record of the logging facade.
///
/// Owned by one thread. Paths are kept as given (relative paths stay relative to the current
/// directory, which must not change while the transaction is open).
class FsTransaction {
 public:
  FsTransaction() = default;
  /// Rolls back unless committed (or moved from).
  ~FsTransaction();
  /// The moved-from transaction is left inert: it neither commits nor rolls back.
  FsTransaction(FsTransaction&& other) noexcept;
  FsTransaction& operator=(FsTransaction&&) = delete;
  FsTransaction(const FsTransaction&) = delete;
  FsTransaction& operator=(const FsTransaction&) = delete;

  /// Creates the directory `path` with mode 0777 (umask applies), not recursively: a missing
  /// parent fails, and so does any existing entry at `path`. The rollback removes a directory
  /// made here with all its contents; one whose creation failed is never removed.
  FsResult<void> create_dir(const std::filesystem::path& path);

  /// Removes the file `path` so that a rollback can bring it back:
  /// - a file this transaction created is deleted at once and forgotten;
  /// - a target with a pending staged copy keeps its old contents: the staged copy is deleted;
  /// - any other file is renamed to its ".temp" path (replacing what lies there); `commit`
  ///   deletes it, the rollback renames it back. A rename that failed moved nothing: neither
  ///   touches the ".temp" path then, which may be someone else's file.
  FsResult<void> remove_file(const std::filesystem::path& path);

  /// Copies `from` to `to` (see `copy_regular_file`) and returns the bytes copied. A target
  /// that exists (links followed) and that this transaction did not create stays untouched
  /// until `commit`: the copy is made at its ".temp" path, renamed onto it at `commit`.
  /// Otherwise the copy is made at `to` and the rollback deletes it. A directory at `to` fails at
  /// once with EISDIR and is not recorded, since no commit could replace it.
  FsResult<std::uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to);

  /// Makes room for a file that the caller creates at `path` itself, so that a rollback leaves
  /// `path` as it was: a regular file already there is moved aside as by `remove_file`, and the
  /// file created in its place is deleted by the rollback before the old one comes back. Any
  /// other entry at `path` (a link, a directory, a device) is left alone and not recorded. The
  /// OS error of the move.
  FsResult<void> claim(const std::filesystem::path& path);

  /// Makes the changes final: renames every staged copy onto its target, then deletes every
  /// moved-aside file, stopping at the first failure and returning it. The transaction counts
  /// as committed from the start of the call, so a commit that fails part-way keeps what it did
  /// and its release rolls nothing back. Call once.
  FsResult<void> commit();

  bool committed() const { return committed_; }

 private:
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& path) const {
      return std::filesystem::hash_value(path);
    }
  };
  using PathMap = std::unordered_map<std::filesystem::path, std::filesystem::path, PathHash>;
  using PathSet = std::unordered_set<std::filesystem::path, PathHash>;

  struct DirEntry {
    std::filesystem::path path;
    bool made = false;  // the directory was created by this transaction
  };
  struct Backup {
    // Where the file is: still at its path (the rename failed), at `aside`, or back again.
    enum class State { not_moved, moved, back };
    std::filesystem::path aside;
    State state = State::not_moved;
  };
  using BackupMap = std::unordered_map<std::filesystem::path, Backup, PathHash>;

  Backup& record_backup(const std::filesystem::path& path, const std::filesystem::path& aside);
  void rollback() noexcept;
  bool made_dir(const std::filesystem::path& path) const;
  void remove_dirs() noexcept;
  void remove_made_dir(const std::filesystem::path& path) noexcept;
  void restore_backup(const std::filesystem::path& path, Backup& backup) noexcept;

  std::vector<DirEntry> dirs_;  // in request order, failed requests included
  PathMap staged_;              // target -> staged copy
  PathSet created_;             // files created by this transaction
  BackupMap backups_;           // removed path -> where it was moved aside
  bool committed_ = false;
};

}  // namespace kelmotra_utils
