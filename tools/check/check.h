// The check tool (`kmt comprovar`, `kmtcheck`): lists the record lines of each trace that do not
// parse and checks that the trace's .pcf reads, parses and converts. Writes no file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "libs/prv/block_pipeline.h"
#include "libs/prv/reader.h"
#include "libs/support/cli.h"
#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/result.h"

namespace check {

/// The tool's one switch.
struct Args {
  /// "-e", "--exhaustive": read every trace to its end and list every ill-formed line.
  bool exhaustive_check = false;

  /// Adds the group "Args" and the switch to `cmd`.
  static support::cli::Command augment_args(support::cli::Command cmd);
  /// Reads the switch back; an absent id gives support::cli::missing_argument(id).
  static support::Result<Args, support::cli::Error> from_arg_matches(const support::cli::ArgMatches& m);
};

/// The tool's error: the chain wrapped as "KmtComprovarError(<chain debug>)".
class KmtComprovarError final : public support::NamedChainError {
 public:
  explicit KmtComprovarError(support::Error chain)
      : NamedChainError("KmtComprovarError", std::move(chain)) {}
};

/// Checks the traces in command-line order. The first failure (paths, opening, reading the
/// records, the .pcf) stops the run. In exhaustive mode a trace that held an ill-formed line and
/// whose .pcf passed ends the process with status 1, without an "Error: " line.
support::ToolResult run(bool exhaustive_check, std::vector<std::filesystem::path> traces);

/// Appends the line printed for an ill-formed record: its error right-aligned in 20 columns,
/// ": ", the line, "\n".
void append_ill_formed_line(std::string& out, const prv::BadRecord& bad);

/// Checks one trace; returns whether it held an ill-formed line, or the failure. In the default
/// mode reading stops at the first ill-formed line.
support::Result<bool> check_trace(bool exhaustive_check, const std::filesystem::path& trace);
/// As above, with the records read on `options.workers` workers (1: on the calling thread). The
/// lines printed, their order and the failures are the same for any count.
support::Result<bool> check_trace(bool exhaustive_check, const std::filesystem::path& trace,
                                  const prv::PipelineOptions& options);

}  // namespace check
