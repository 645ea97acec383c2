// Keeps a run's outputs off its inputs. Before a tool creates, truncates, moves or deletes
// anything, it collects the files it reads in an `InputFiles` and checks every path it will
// write, replace or remove against them. A file is recognised under any of its names: by its
// identity on disk (device and inode, so symbolic and hard links count) and by its resolved path
// (so a file not created yet, or spelled relative and absolute, still matches).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/result.h"

namespace kelmotra_utils {

/// The input files of one run, each kept with the path it was added under.
class InputFiles {
 public:
  /// Adds one file the run reads. One that does not exist (yet) is known by its resolved path
  /// only. Adding never fails and never opens the file.
  void add(const std::filesystem::path& path);
  /// Adds the record file, the .pcf and the .row of a trace.
  void add_trace(const PathBuilder& trace);

  /// The input that `path` names, as it was added, or nullptr when it names none.
  const std::filesystem::path* find(const std::filesystem::path& path) const;

  /// Fails with "refusing to write <output>: it is the input <input>" when the run would
  /// write, replace or remove `output` and that is one of its inputs.
  support::Result<void> check_output(const std::filesystem::path& output) const;
  /// `check_output` on the record file, the .pcf and the .row of an output trace, in that order.
  support::Result<void> check_trace_outputs(const PathBuilder& output) const;

 private:
  std::map<std::pair<dev_t, ino_t>, std::filesystem::path> ids_;
  std::map<std::filesystem::path, std::filesystem::path> paths_;
};

/// The record file, .pcf and .row of every trace path that makes a trace. A path that makes
/// none is left out: the tool fails on it when its turn comes.
InputFiles trace_inputs(const std::vector<std::filesystem::path>& traces);

/// Checks the output trace that a tool names after each trace (its base with `sufix` added,
/// compressed when the input is or `compress` asks for it) against `inputs`, trace by trace;
/// paths that make no trace are skipped as in `trace_inputs`.
support::Result<void> check_suffixed_outputs(const InputFiles& inputs, const std::vector<std::filesystem::path>& traces,
                                             std::string_view sufix, bool compress);

}  // namespace kelmotra_utils
