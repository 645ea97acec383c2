// The filter tool (`kmt separar`): splits each trace in one pass into one trace per selected
// event profile, one for long useful states (--useful) and one for everything no other output
// took (--keep-others), inside a directory beside the trace named after it and the suffix.
// Every change to that directory goes through a filesystem transaction that is committed at the
// end of the trace or rolled back on any failure.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/kelmotra_utils/fs.h"
#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/block_pipeline.h"
#include "libs/support/cli.h"
#include "libs/support/program.h"
#include "libs/support/result.h"
#include "tools/kelmotra_separar/error.h"
#include "tools/kelmotra_separar/filter.h"

namespace kelmotra_separar {

/// A predefined event profile: one output with a name and an inclusive range of event types.
class Profile {
 public:
  enum Value : std::uint8_t { Lopwen, Mpi, OpenMp, Flushing, Counters };

  constexpr Profile(Value value) : value_(value) {}  // NOLINT: implicit, so Profile::Mpi reads well
  constexpr operator Value() const { return value_; }  // NOLINT: implicit, for switch and ==

  /// Every profile, in the order of the possible values of --profile.
  static constexpr std::array<Value, 5> all() { return {Lopwen, Mpi, OpenMp, Flushing, Counters}; }
  /// The profile typed as `name` (exact, case-sensitive), or nothing.
  static std::optional<Profile> from_name(std::string_view name);

  /// The name typed on the command line: "lopwen", "mpi", "open-mp", "flushing", "counters".
  std::string_view typed_name() const;
  /// The name of the output it makes; "omp" for open-mp, the typed name otherwise.
  std::string_view output_name() const;
  /// Its inclusive range of event types.
  EventTypeRange range() const;
  /// `Filter::create` with the output name, `output_base` and an EventTypes kind of the range.
  support::Result<Filter> filter(const kelmotra_utils::PathBuilder& output_base) const;

 private:
  Value value_;
};

struct Args {
  bool compress = false;
  std::optional<std::uint64_t> useful;  // microseconds
  bool force = false;
  bool reuse = false;
  std::vector<Profile> profiles;  // command-line order, repetitions included
  bool keep_others = false;
  std::string sufix = "partials";

  /// Adds the group "Args" and the options to `cmd`.
  static support::cli::Command augment_args(support::cli::Command cmd);
  /// Reads the Args back; an absent id gives support::cli::missing_argument(id).
  static support::Result<Args, support::cli::Error> from_arg_matches(const support::cli::ArgMatches& m);
};

/// Processes the traces in order; the first failure ends the run and is returned as a boxed
/// SepararError. Before any trace is touched, a suffix holding '/' is refused (an empty one puts
/// the outputs in P/F), and so is, as Anyhow ("refusing to write <output>: it is the input
/// <input>"), any path the run may write, replace or remove that is one of its inputs.
/// Interruptions are deferred (support/interrupt.h): a stop request fails the current trace at
/// its next safe point, so that its transaction rolls back, and the program then ends by it.
support::ToolResult run(Args args, std::vector<std::filesystem::path> traces);
/// `run` with the record pass on `options.workers` threads in blocks of `options.block_size`
/// (`run` takes the defaults). Every output byte and message is the same for any number.
support::ToolResult run_with(Args args, std::vector<std::filesystem::path> traces, const prv::PipelineOptions& options);

/// Splits one trace into its output directory. A path it may write, replace or remove that is
/// one of the trace's files is refused first (Anyhow), before anything is made or moved. On
/// failure everything this trace changed is rolled back, except what --force removed that was
/// no regular file; inside a reused directory an earlier output's trace file comes back.
support::Result<void, SepararError> process_trace(const Args& args, const std::filesystem::path& trace);
support::Result<void, SepararError> process_trace(const Args& args, const std::filesystem::path& trace,
                                                  const prv::PipelineOptions& options);

/// Makes `dir` ready for the outputs: creates it through `transaction`. An existing entry is an
/// error (AlreadyExists) unless `reuse` (a directory is kept as is; anything else is
/// ItsNotADir) or `force` (a regular file is moved aside through the transaction, a symbolic
/// link or other non-directory is removed for good, a directory cannot be removed: Io).
support::Result<void, PrepareDirError> prepare_output_dir(const std::filesystem::path& dir, bool force, bool reuse,
                                                          kelmotra_utils::FsTransaction& transaction);

/// The output directory of a trace whose base is `base`: beside it, named after its file name,
/// "." and `sufix` (nothing added for an empty suffix); nothing when the base has no file name.
std::optional<std::filesystem::path> output_dir(const std::filesystem::path& base, std::string_view sufix);

/// The minimum duration of the useful-states output for --useful `micros`, in trace time units
/// (nanoseconds): `micros` x 1000, saturating at the largest 64-bit value.
std::uint64_t useful_min_duration(std::uint64_t micros);

/// The progress bar's length for a record file of `size` bytes: the size, or five times it for a
/// compressed file (saturating).
std::uint64_t progress_total(std::uint64_t size, bool compressed);

/// How far the progress position moves per record yielded: a fixed estimate of a record's bytes,
/// cheaper than counting what the reader consumed.
inline constexpr std::uint64_t progress_per_record = 45;

}  // namespace kelmotra_separar
