/*
 * Derives the file paths of a trace from the path a user typed, working on the raw native bytes so
 * that names which are not UTF-8 keep their exact bytes. `find_file_name` locates the final name
 * and its stem within the path text, and the extension helpers and `PathBuilder` cut or append at
 * those offsets. `create` strips an exact "gz" extension, which marks the trace compressed, and
 * then one more extension. `with_sufix` and `with_dir` rewrite the base and empty the cached .prv,
 * .pcf and .row paths held in `PathCell`s, which are filled again on next use. Text is converted
 * lossily to UTF-8 only for messages.
 */
#include "libs/kelmotra_utils/trace_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "libs/support/error.h"
#include "libs/support/program.h"

namespace kelmotra_utils {
namespace {

namespace fs = std::filesystem;

// Where the file name sits in a path's text, and where its stem ends.
struct NameSpan {
  // Byte offsets into the path text: `begin` and `end` bound the name (end exclusive), and
  // `stem_end` equals `end` when there is no extension.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t stem_end = 0;
  bool has_extension() const { return stem_end != end; }
};

// The file name is the last component, skipping trailing '/' and "." components; a path whose
// last such component is ".." or the root, or that holds only "." components, has none.
std::optional<NameSpan> find_file_name(const std::string& text) {
  // For example, "a/b.prv/" drops its trailing '/', giving an end of 7. The slash before the name
  // is at 1, so the name "b.prv" spans 2 to 7, and its dot gives a `stem_end` of 3.
  std::size_t end = text.size();
  for (;;) {
    while (end > 0 && text[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    // Searching from `end - 1` finds only slashes before the name. `npos` means the name starts
    // the text.
    std::size_t slash = text.rfind('/', end - 1);
    std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    std::string_view name(text.data() + begin, end - begin);
    if (name == "..") return std::nullopt;
    if (name != ".") {
      NameSpan span{begin, end, end};
      // The extension follows the last '.', unless that '.' opens the name (".hidden").
      std::size_t dot = name.rfind('.');
      if (dot != std::string_view::npos && dot != 0) span.stem_end = begin + dot;
      return span;
    }
    // A "." component is skipped by moving `end` back to its start, so "x/." yields "x".
    end = begin;
  }
}

std::string display(const fs::path& path) { return support::lossy_utf8(path.native()); }

}  // namespace

// The other cell's lock is held so a concurrent `get_or_init` on it cannot be halfway through
// writing `value_`. An unfilled source leaves this cell empty.
PathCell::PathCell(const PathCell& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  if (!other.filled_.load(std::memory_order_acquire)) return;
  value_ = other.value_;
  filled_.store(true, std::memory_order_release);
}

PathCell& PathCell::operator=(const PathCell& other) {
  // Without this check, `scoped_lock` would lock the same mutex twice.
  if (this == &other) return *this;
  // Both mutexes are taken together by `std::scoped_lock`, so two assignments in opposite
  // directions cannot deadlock.
  std::scoped_lock lock(mutex_, other.mutex_);
  value_ = other.value_;
  filled_.store(other.filled_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

void PathCell::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  filled_.store(false, std::memory_order_release);
  value_.clear();
}

support::Result<PathBuilder> PathBuilder::create(const fs::path& typed) {
  auto refused = [&] {
    return support::Error::msg("trace path has no file name: " + display(typed));
  };
  fs::path base = typed;
  bool compressed = false;
  // A missing or non-UTF-8 extension compares unequal, and only an exact lowercase "gz" marks the
  // trace compressed.
  if (extension_str(base) == "gz") {
    auto stripped = strip_extension(base);
    if (!stripped) return refused();
    base = std::move(*stripped);
    compressed = true;
  }
  // For example, "run.prv.gz" and "run.prv" both give the base "run", and "run" stays "run".
  // "..prv" strips to ".", which the next check refuses.
  auto stripped = strip_extension(base);
  if (!stripped) return refused();
  // Stripping can leave no file name ("..gz" leaves "."); such a base names no trace.
  if (!find_file_name(stripped->native())) return refused();
  return PathBuilder(std::move(*stripped), compressed);
}

// Every derived path is built from the base, so all three cells must be emptied. For example,
// "run" with "filtered" becomes "run.filtered", whose record file is "run.filtered.prv".
PathBuilder& PathBuilder::with_sufix(std::string_view sufix) {
  base_ = add_extension(base_, sufix);
  prv_.reset();
  pcf_.reset();
  row_.reset();
  return *this;
}

PathBuilder& PathBuilder::with_dir(const fs::path& dir) {
  const std::string& text = base_.native();
  auto name = find_file_name(text);
  if (!name) support::internal_failure("path has been sanitazed in PathBuilder construction");
  // The parent keeps its trailing '/', for example "data/" for "data/run", which becomes
  // "data/out/run" with `dir` "out".
  fs::path parent = text.substr(0, name->begin);
  base_ = parent / dir / text.substr(name->begin, name->end - name->begin);
  prv_.reset();
  pcf_.reset();
  row_.reset();
  return *this;
}

void PathBuilder::set_compressed(bool compressed) {
  // Only the record path depends on the flag, so the .pcf and .row cells stay filled.
  if (compressed != compressed_) prv_.reset();
  compressed_ = compressed;
}

const fs::path& PathBuilder::prv_path() const {
  return prv_.get_or_init([this] { return add_extension(base_, compressed_ ? "prv.gz" : "prv"); });
}

const fs::path& PathBuilder::pcf_path() const {
  return pcf_.get_or_init([this] { return add_extension(base_, "pcf"); });
}

const fs::path& PathBuilder::row_path() const {
  return row_.get_or_init([this] { return add_extension(base_, "row"); });
}

support::Result<std::uint64_t> PathBuilder::prv_size() const {
  // stat, not std::filesystem::file_size: the size of whatever the path names, directories
  // included, following links.
  struct stat info;
  if (::stat(prv_path().c_str(), &info) != 0) {
    return support::Error::last_os_error().context("getting size of file " + display(prv_path()));
  }
  // `st_size` is cast to the unsigned result type.
  return static_cast<std::uint64_t>(info.st_size);
}

support::Result<void> check_sufix(std::string_view sufix) {
  if (sufix.empty()) {
    // An empty suffix would give the same base, and so the same file names, as the inputs.
    return support::Error::msg("the suffix must not be empty: the outputs would overwrite the inputs");
  }
  if (sufix.find('/') != std::string_view::npos) {
    return support::Error::msg("the suffix must not contain '/': " + support::lossy_utf8(sufix));
  }
  return support::ok();
}

std::optional<std::string> extension_str(const fs::path& path) {
  const std::string& text = path.native();
  auto name = find_file_name(text);
  if (!name || !name->has_extension()) return std::nullopt;
  // The extension is the text between the stem's dot and the name's end, so trailing slashes are
  // excluded: "a/b.tar.gz/" gives "gz".
  std::string extension = text.substr(name->stem_end + 1, name->end - name->stem_end - 1);
  if (!support::is_utf8(extension)) return std::nullopt;
  return extension;
}

support::Result<fs::path> strip_extension(const fs::path& path) {
  const std::string& text = path.native();
  auto name = find_file_name(text);
  if (!name) return support::Error::msg("path has no file name: " + display(path));
  // Cutting at `stem_end` drops the extension and anything after the name: "a/b.prv/" gives "a/b",
  // and "a/b/" gives "a/b".
  return fs::path(text.substr(0, name->stem_end));
}

fs::path add_extension(const fs::path& path, std::string_view text) {
  const std::string& native = path.native();
  auto name = find_file_name(native);
  if (text.empty() || !name) return path;
  // Trailing slashes are dropped before the '.', so "a/b/" with "pcf" gives "a/b.pcf".
  std::string result = native.substr(0, name->end);
  result += '.';
  result += text;
  return result;
}

std::string display_path(const fs::path& path) { return display(path); }

}  // namespace kelmotra_utils
