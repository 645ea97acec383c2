// The paths of one trace: the base path without extensions, whether the records are
// gzip-compressed, and the derived .prv/.prv.gz, .pcf and .row paths, each computed once.
// Tools never open the path a user typed, only the derived ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/support/result.h"

namespace kelmotra_utils {

/// A path computed on first use and then handed out by reference. Safe to fill from several
/// threads at once; copying copies the present state (a filled cell stays filled).
class PathCell {
 public:
  PathCell() = default;
  PathCell(const PathCell& other);
  PathCell& operator=(const PathCell& other);

  template <class F>
  const std::filesystem::path& get_or_init(F&& compute) const;
  void reset();
  bool filled() const { return filled_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<bool> filled_{false};
  mutable std::filesystem::path value_;
};

class PathBuilder {
 public:
  /// Builds the trace base from a typed path: a last extension "gz" (exactly) is stripped and
  /// marks the trace compressed, then one more extension is stripped. Fails ("trace path has no
  /// file name: <path>") for a path without a file name (empty, "/", only "." components, a
  /// last component "..") and for one that would leave none ("..gz").
  static support::Result<PathBuilder> create(const std::filesystem::path& typed);

  /// Adds "." and `sufix` to the base's file name (nothing for an empty suffix) and empties all
  /// three cells. Callers clone first and refuse a suffix holding '/' (see `check_sufix`).
  PathBuilder& with_sufix(std::string_view sufix);
  /// Moves the base into `dir` (an absolute `dir` replaces the whole path) and empties the cells.
  PathBuilder& with_dir(const std::filesystem::path& dir);
  /// Changes the compressed flag; a change empties only the record-file cell.
  void set_compressed(bool compressed);

  /// base.prv, or base.prv.gz when compressed.
  const std::filesystem::path& prv_path() const;
  const std::filesystem::path& pcf_path() const;
  const std::filesystem::path& row_path() const;

  /// Size in bytes of the record file (following links); on failure the OS error under
  /// "getting size of file <record path>".
  support::Result<std::uint64_t> prv_size() const;

  const std::filesystem::path& base() const { return base_; }
  bool compressed() const { return compressed_; }

 private:
  PathBuilder(std::filesystem::path base, bool compressed)
      : base_(std::move(base)), compressed_(compressed) {}
  std::filesystem::path base_;
  PathCell prv_;
  PathCell pcf_;
  PathCell row_;
  bool compressed_ = false;
};

/// Refuses a suffix that would put outputs on top of the inputs or outside their directory:
/// an empty suffix or one holding '/', each with a one-link error saying so.
support::Result<void> check_sufix(std::string_view sufix);

/// The extension of the path's file name as text, or nothing (none, or not UTF-8).
std::optional<std::string> extension_str(const std::filesystem::path& path);
/// The path cut right after its file name's stem (so the extension and any trailing '/' go);
/// fails only without a file name.
support::Result<std::filesystem::path> strip_extension(const std::filesystem::path& path);
/// The path cut right after its file name, then "." and `text`; an empty text, or a path
/// without a file name, changes nothing.
std::filesystem::path add_extension(const std::filesystem::path& path, std::string_view text);

/// The path as display text, invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

template <class F>
const std::filesystem::path& PathCell::get_or_init(F&& compute) const {
  if (filled_.load(std::memory_order_acquire)) return value_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!filled_.load(std::memory_order_relaxed)) {
    value_ = compute();
    filled_.store(true, std::memory_order_release);
  }
  return value_;
}

}  // namespace kelmotra_utils
