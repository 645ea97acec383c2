// Filesystem changes that become final together or not at all: `FsTransaction` records the
// directories and files a tool creates, replaces or deletes while it writes its outputs, and
// either commits them or undoes them when it is released without a commit. Also the plain file
// copy that the tools use for `.pcf` and `.row` files.
#pragma once

#include <cstdint>
#include <filesystem>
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

/// Copies the contents of the regular file `from` (links followed) to `to`, which is created or
/// truncated and takes the permission bits of `from`. Returns the bytes copied, or the OS error
/// of the call that failed; a source that is no regular file fails with EINVAL, and so does a
/// target that is the source itself (its contents are not touched).
FsResult<std::uint64_t> copy_regular_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

/// A record of the changes made through it in an output directory. Every operation performs its
/// filesystem call at once and records it first, so a failed call stays recorded. `commit`
/// makes the changes final; releasing the transaction without a commit rolls them back:
/// staged copies are discarded, moved-aside files are moved back, created files and directories
/// are removed (directories last, newest first, with their contents). The rollback never fails:
/// each step's outcome is a diagnostic record of the logging facade.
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
  ///   deletes it, the rollback renames it back.
  FsResult<void> remove_file(const std::filesystem::path& path);

  /// Copies `from` to `to` (see `copy_regular_file`) and returns the bytes copied. A target
  /// that exists (links followed) and that this transaction did not create stays untouched
  /// until `commit`: the bytes go to its ".temp" path, renamed onto it at `commit`. Otherwise
  /// the bytes go to `to` directly and the rollback deletes it.
  FsResult<std::uint64_t> copy(const std::filesystem::path& from, const std::filesystem::path& to);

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

  void record_backup(const std::filesystem::path& path, const std::filesystem::path& aside);
  void rollback();
  void remove_dirs(const std::vector<DirEntry>& dirs);
  void restore_backup(const std::filesystem::path& path, const std::filesystem::path& aside);

  std::vector<DirEntry> dirs_;  // in request order, failed requests included
  PathMap staged_;              // target -> staged copy
  PathSet created_;             // files created by this transaction
  PathMap backups_;             // removed path -> moved-aside path
  bool committed_ = false;
};

}  // namespace kelmotra_utils
