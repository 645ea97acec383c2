// The CSV translation tool (`kmt entendre`, `kmtlabel`): reads a tab-separated table whose
// rows hold an ordering number and event values, and writes a comma-separated copy beside it
// (its extension replaced by "entender.csv") in which every value is replaced by its name
// among the values of one event type in one trace's .pcf. Only the trace's .pcf is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/support/cli.h"
#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/result.h"
#include "tools/csv_translate/csv.h"

namespace csv_translate {

/// The tool's two positionals, in command-line order.
struct Args {
  /// "CSV_FILE": the table to translate.
  std::filesystem::path csv_file;
  /// "EVENT_TYPE": the event type whose value names are used.
  std::uint64_t event_type = 0;

  /// Adds the group "Args" and the two required positionals to `cmd`.
  static support::cli::Command augment_args(support::cli::Command cmd);
  /// Reads the Args back; an absent id gives support::cli::missing_argument(id).
  static support::Result<Args, support::cli::Error> from_arg_matches(const support::cli::ArgMatches& m);
};

/// The tool's error: the chain wrapped as "KmtEntendreError(<chain debug>)".
class KmtEntendreError final : public support::NamedChainError {
 public:
  explicit KmtEntendreError(support::Error chain)
      : NamedChainError("KmtEntendreError", std::move(chain)) {}
};

/// Event value -> name: a copy of one event group's values.
using ValueNames = std::unordered_map<std::uint64_t, std::string>;

/// One input row after the header.
struct Record {
  std::uint64_t ordering = 0;
  std::vector<double> values;
};

/// One output row: the input's ordering and one name per value. The names are views into the
/// ValueNames they were found in (or the static "-"), valid while those live.
struct SemanticRecord {
  std::uint64_t ordering = 0;
  std::vector<std::string_view> values;
};

/// Translates `args.csv_file` with the value names of `args.event_type` in the .pcf of the one
/// trace given; any other count of traces fails with "Not suported with multiple traces" before
/// anything is opened. An output that is the table itself or a file of the trace under another
/// name is refused before it is created ("refusing to write <output>: it is the input <input>").
/// The output is created before the header is read; on a failure after
/// that, the rows written so far stay in it. A failure to write out the output's last buffer
/// is the run's failure ("flushing csv output file"). Failures come back as a boxed
/// KmtEntendreError.
support::ToolResult run(Args args, std::vector<std::filesystem::path> traces);

/// The value names of `event_type` in the .pcf of `trace`: the values of the first event group,
/// in file order, that lists the type (empty when that block has no values). Failures: the trace
/// path's own error, "reading the pcf file", "parssing the pcf file", "processing pcf file", or
/// "getting event translation map for event" over "finding event type in pcf".
support::Result<ValueNames> load_value_names(const std::filesystem::path& trace, std::uint64_t event_type);

/// The output path: `csv_file` with its extension (after the file name's last '.', unless that
/// is its first character) replaced by "entender.csv", or ".entender.csv" added when it has
/// none. A path without a file name comes back unchanged.
std::filesystem::path output_path(const std::filesystem::path& csv_file);

/// The name of one value: the value truncated toward zero to an unsigned 64-bit integer
/// (negative and NaN give 0; 2^64 and more, +infinity, give the largest value); 0 is "-", any
/// other value its name, and a value without a name fails with "translating value".
support::Result<std::string_view> translate_value(double value, const ValueNames& names);

/// An ordering field: "0x" (lower-case x) and hexadecimal digits, or decimal digits; either
/// with one optional '+' before the digits. The platform's integer texts on failure.
support::Result<std::uint64_t, support::ParseIntError> parse_ordering(std::string_view field);

/// A value field: optional sign, digits with an optional point (a digit on at least one side),
/// optional exponent; or inf, infinity, nan in any case with an optional sign. No blanks.
/// "cannot parse float from empty string" or "invalid float literal" on failure.
support::Result<double, support::ParseFloatError> parse_value(std::string_view field);

/// Turns the reader's last record into `record` (its buffers are reused): the fields must be
/// UTF-8, field 0 an ordering and every further field a value. Failures are the reader's
/// messages: the UTF-8 one, "CSV deserialize error: record R (line: L, byte: B): field F:
/// <number error>", or, for a record of one field, "... invalid length 1, expected struct Record
/// with 2 elements".
support::Result<void> read_data_record(const CsvReader& reader, Record& record);

}  // namespace csv_translate
