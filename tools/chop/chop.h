// The chop tool (`kmt tallar`): cuts each trace down to a time window [start, end] in one
// streaming pass, writes the kept records into a new trace beside the input (the input's base,
// a dot and the suffix) and copies the trace's .pcf and .row under the new name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/prv/block_pipeline.h"
#include "libs/prv/reader.h"
#include "libs/prv/record.h"
#include "libs/prv/trace_io.h"
#include "libs/support/cli.h"
#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/result.h"

namespace chop {

/// The tool's options, in the order of the command line's argument group "Args".
struct Args {
  bool compress = false;
  std::string sufix = "chop";
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool break_state = false;
  bool discard_first_state = false;
  bool discard_last_state = false;
  /// Accepted for compatibility; it changes nothing.
  bool discard_boundary_events = false;

  /// Adds the group "Args" and the eight options to `cmd`.
  static support::cli::Command augment_args(support::cli::Command cmd);
  /// Reads the Args back; an absent id gives support::cli::missing_argument(id).
  static support::Result<Args, support::cli::Error> from_arg_matches(const support::cli::ArgMatches& m);
};

/// The tool's error: the chain wrapped as "KmtTallarError(<chain debug>)".
class KmtTallarError final : public support::NamedChainError {
 public:
  explicit KmtTallarError(support::Error chain) : NamedChainError("KmtTallarError", std::move(chain)) {}
};

/// Chops the traces one after another in command-line order; the first failure stops the run
/// and comes back as a boxed KmtTallarError. Before any trace is opened, every output of every
/// trace and the bad-records report are checked against every input of the run ("refusing to
/// write <output>: it is the input <input>"). An empty list succeeds at once.
support::ToolResult run(Args args, std::vector<std::filesystem::path> traces);

/// Chops one trace: before touching any file, refuses a suffix that would write onto the inputs
/// (empty or holding '/') and outputs or a bad-records report that are the trace's own files
/// under another name (a link); then opens the input ("creating prv reader for event finding"),
/// creates the output ("creating prv writer"), runs the pass, returns a read failure of the input
/// unchanged ("reading trace <path>"), completes the output ("flushing prv file"), reports the
/// bad records, then copies the .pcf ("copying pcf file") and the .row ("copying row file").
/// Output files written before a failure stay on disk.
support::Result<void> process_trace(const Args& args, const std::filesystem::path& trace);
/// As above, with the record pass on `options.workers` workers: 1 runs it on the calling
/// thread, more run the same per-line work in blocks on threads. The bytes written, the
/// bad-records report and the failures are the same for any count, and the same as those of
/// `chop_records` over a RecordReader.
support::Result<void> process_trace(const Args& args, const std::filesystem::path& trace,
                                    const prv::PipelineOptions& options);

/// The pass: every record the reader yields is kept, cut or dropped by `apply_window`, and each
/// kept one is written as its printed line and "\n". A failed write ends the pass with
/// "writing record" over the writer's error. Read failures are left in the reader.
support::Result<void> chop_records(prv::RecordReader& reader, const Args& args, prv::ByteWriter& writer);

/// Decides one record against the window [args.start, args.end] (inclusive, unsigned): events
/// by their time, communications by both logical times, other lines always kept, states by the
/// window table (a state crossing one edge is kept, cut to the edge with `break_state`, dropped
/// with the matching discard flag; a state spanning the whole window is always dropped).
/// Returns whether to keep it; a cut is made in place.
bool apply_window(prv::TraceRecord& record, const Args& args);

}  // namespace chop
