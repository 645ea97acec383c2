/*
 * Keeps a run from writing over its own inputs by recording each input twice: under its on-disk
 * identity (device and inode from stat) and under its resolved absolute path, each mapped to the
 * path it was added under. Lookups try the identity first and then the resolved path, so a file
 * not created yet still matches. The trace helpers expand each trace path through PathBuilder into
 * its record, .pcf and .row files, both when collecting inputs and when checking suffixed outputs.
 */
#include "libs/kelmotra_utils/output_guard.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace kelmotra_utils {
namespace {

namespace fs = std::filesystem;

// stat, not lstat: a symbolic link is the file it points to. stat never opens the file, so a
// FIFO among the paths does not block.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair<dev_t, ino_t>(info.st_dev, info.st_ino);
}

// The absolute path with every link of its existing part resolved and "." and ".." removed.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(path, ec);
  if (!ec) return full;
  // When weakly_canonical reports an error, the path is made absolute and normalised lexically
  // instead: links stay unresolved, but "." and ".." are still folded.
  return fs::absolute(path, ec).lexically_normal();
}

}  // namespace

void InputFiles::add(const fs::path& path) {
  // A path that stat cannot reach gets no identity entry. emplace keeps the first path added under
  // a key, so adding a duplicate changes nothing.
  if (auto id = identity(path)) ids_.emplace(*id, path);
  paths_.emplace(resolved(path), path);
}

void InputFiles::add_trace(const PathBuilder& trace) {
  add(trace.prv_path());
  add(trace.pcf_path());
  add(trace.row_path());
}

const fs::path* InputFiles::find(const fs::path& path) const {
  if (auto id = identity(path)) {
    // An identity match wins, so an existing output reached through a hard or symbolic link is
    // caught whatever its spelling.
    if (auto found = ids_.find(*id); found != ids_.end()) return &found->second;
  }
  if (auto found = paths_.find(resolved(path)); found != paths_.end()) return &found->second;
  return nullptr;
}

support::Result<void> InputFiles::check_output(const fs::path& output) const {
  const fs::path* input = find(output);
  if (input == nullptr) return support::ok();
  return support::Error::msg("refusing to write " + display_path(output) + ": it is the input " +
                             display_path(*input));
}

support::Result<void> InputFiles::check_trace_outputs(const PathBuilder& output) const {
  for (const fs::path* path : {&output.prv_path(), &output.pcf_path(), &output.row_path()}) {
    // Stops at the first clash, so the error names the record file before the .pcf and the .row.
    if (auto checked = check_output(*path); !checked) return checked;
  }
  return support::ok();
}

InputFiles trace_inputs(const std::vector<fs::path>& traces) {
  InputFiles inputs;
  for (const fs::path& trace : traces) {
    // A path that PathBuilder cannot make a trace from is skipped here.
    if (auto paths = PathBuilder::create(trace)) inputs.add_trace(*paths);
  }
  return inputs;
}

support::Result<void> check_suffixed_outputs(const InputFiles& inputs, const std::vector<fs::path>& traces,
                                             std::string_view sufix, bool compress) {
  for (const fs::path& trace : traces) {
    auto output = PathBuilder::create(trace);
    if (!output) continue;
    output->with_sufix(sufix);
    // compress can only turn compression on; false keeps whatever PathBuilder::create derived from
    // the input path.
    if (compress) output->set_compressed(true);
    if (auto checked = inputs.check_trace_outputs(*output); !checked) return checked;
  }
  return support::ok();
}

}  // namespace kelmotra_utils
