// The join tool (`kmt unir`, `kmtjoin`): gives the event values of chosen event types one
// numbering across several traces, matching values by the names their .pcf files give them.
// For each trace it writes, beside the input, the records renumbered, a new .pcf with the
// unified event groups and a copy of the .row, all named with the suffix (default "juntar").
#pragma once

#include <filesystem>
#include <vector>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/pcf/pcf.h"
#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/result.h"
#include "tools/kelmotra_unir/args.h"
#include "tools/kelmotra_unir/translate.h"
#include "tools/kelmotra_unir/unify.h"

namespace kelmotra_unir {

/// The tool's error: the chain wrapped as "KmtUnirError(<chain debug>)".
class KmtUnirError final : public support::NamedChainError {
 public:
  explicit KmtUnirError(support::Error chain) : NamedChainError("KmtUnirError", std::move(chain)) {}
};

/// Joins the traces. In order: parses the --types lists; refuses an empty suffix or one with
/// '/'; builds every input and output path and refuses a run where an output file (record,
/// .pcf or .row) is one of the input files (the traces' files and the base .pcf); unifies the
/// .pcf models (no record file is opened before this succeeds); then, trace by trace in
/// command-line order, translates the records ("Preparing translation", "Translating trace"),
/// writes the new .pcf, copies the .row (a missing or unreadable .row is no failure, a copy
/// that cannot be written is) and completes the output. The first failure stops the run as a boxed KmtUnirError; traces done before it keep
/// their outputs.
support::ToolResult run(Args args, std::vector<std::filesystem::path> traces);

/// Writes `pcf` as text to `path` (mode 0666 less the umask), replacing what stood there only
/// once the text is whole. Failures: "Creating pcf file: <path>" over "<path> is a directory"
/// (FIFO, socket, device) or over the OS error, or "writing pcf" over the OS error (a failed
/// close included).
support::Result<void> write_pcf(pcf::Pcf pcf, const std::filesystem::path& path);

/// Copies the input's .row to the output's (contents and permission bits, replacing the
/// target once whole, see `kelmotra_utils::copy_beside`); a failure comes back as
/// "copying row file" over its cause, "<path> is a FIFO" and the like for a .row that is no
/// regular file.
support::Result<void> copy_row(kelmotra_utils::PathBuilder input, kelmotra_utils::PathBuilder output);

}  // namespace kelmotra_unir
