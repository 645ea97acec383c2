/*
 * Turns a tab-separated table of orderings and event values into a comma-separated table of value
 * names, taking the names from the event group of a trace's pcf file that lists the given event
 * type. translate_csv loads the names, opens the input, derives the output path, refuses an output
 * that is a file of the run, and only then creates the output. translate_rows copies the header,
 * then for each data record read_data_record parses the ordering and values, translate_record
 * names each value and write_row writes the row. On failure `release` keeps the rows already
 * written; on success `finish` writes out the buffer and closes.
 */
#include "tools/csv_translate/csv_translate.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "libs/kelmotra_utils/output_guard.h"
#include "libs/kelmotra_utils/trace_files.h"
#include "libs/pcf/grammar.h"
#include "libs/pcf/pcf.h"
#include "libs/support/file.h"

namespace csv_translate {
namespace {

using support::Error;

// Each id is both the argument's name in augment_args and the lookup key in from_arg_matches, so
// the two must stay equal.
constexpr const char* csv_file_id = "csv_file";
constexpr const char* event_type_id = "event_type";

// Only capitals in `text` are folded, so `lower` must already be lower case: "INF" matches "inf",
// but nothing matches "INF".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional point (a digit on at least one side), then an optional exponent.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // The digit count covers both sides of the point, so "5." and ".5" pass while "." and "" fail;
  // no sign is accepted here, parse_value strips it first.
  if (digits == 0) return false;
  // An exponent needs at least one digit after its optional sign: "1e5" passes, "1e" and "1e+"
  // fail.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Any trailing text fails: "1.5x" or "1 ".
  return i == text.size();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// As the platform's radix-16 parser: one optional '+', then digits read left to right, so the
// first bad digit or the first overflow decides.
support::Result<std::uint64_t, support::ParseIntError> parse_hex(std::string_view digits) {
  using support::IntErrorKind;
  using support::ParseIntError;
  // "" is Empty, while "+" alone is InvalidDigit; a '-' is no sign here, so "-1" fails at its
  // first digit.
  if (digits.empty()) return ParseIntError(IntErrorKind::Empty);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return ParseIntError(IntErrorKind::InvalidDigit);
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = hex_digit(c);
    if (digit < 0) return ParseIntError(IntErrorKind::InvalidDigit);
    // Checked before multiplying: value * 16 + digit fits exactly when value <= (max - digit) /
    // 16. Sixteen 'f' digits fit; "10000000000000000" (seventeen digits) overflows at its last
    // digit, while leading zeros never do.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) / 16) {
      return ParseIntError(IntErrorKind::PosOverflow);
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// "CSV deserialize error: record R (line: L, byte: B): <what>".
Error deserialize_error(const CsvPosition& at, const std::string& what) {
  return CsvError::make("CSV deserialize error: record " + std::to_string(at.record) +
                        " (line: " + std::to_string(at.line) + ", byte: " + std::to_string(at.byte) +
                        "): " + what);
}

// `field` counts the record's columns from 0, the ordering being column 0.
Error field_error(const CsvPosition& at, std::size_t field, const support::ErrorValue& why) {
  return deserialize_error(at, "field " + std::to_string(field) + ": " + why.display());
}

// Names every value of the row, or fails on the first value without a name; `row` is reused.
support::Result<void> translate_record(const Record& record, const ValueNames& names, SemanticRecord& row) {
  // The names pushed are views into `names`, so `row` is only valid while the name map lives;
  // clearing keeps the vector's capacity for the next row.
  row.ordering = record.ordering;
  row.values.clear();
  for (double value : record.values) {
    auto name = translate_value(value, names);
    if (!name) return std::move(name).error();
    row.values.push_back(*name);
  }
  return support::ok();
}

support::Result<void> write_row(CsvWriter& writer, const SemanticRecord& row) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row.ordering);
  (void)ec;  // 20 digits hold every 64-bit value
  // The ordering goes out in decimal whatever its input form, so "0x1f" is written as 31.
  if (auto written = writer.write_field(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      !written) {
    return written;
  }
  for (std::string_view name : row.values) {
    if (auto written = writer.write_field(name); !written) return written;
  }
  return writer.end_record();
}

// The header row goes out as read, field by field, without any UTF-8 check.
support::Result<void> copy_header(CsvReader& reader, CsvWriter& writer) {
  auto header = reader.read_record();
  if (!header) return std::move(header).error().context("Reading csv header");
  // An input that is empty or holds only blank lines or a byte-order mark has no header.
  if (!*header) return Error::msg("No header line");
  // The header fixes the field count both the reader and the writer demand of every later record.
  for (std::size_t i = 0; i < reader.field_count(); ++i) {
    if (auto written = writer.write_field(reader.field(i)); !written) {
      return std::move(written).error().context("writting header");
    }
  }
  if (auto ended = writer.end_record(); !ended) return std::move(ended).error().context("writting header");
  return support::ok();
}

support::Result<void> translate_rows(CsvReader& reader, CsvWriter& writer, const ValueNames& names) {
  if (auto copied = copy_header(reader, writer); !copied) return copied;
  // One record and one row for the whole table: their buffers stop growing after the widest row.
  Record record;
  SemanticRecord row;
  for (;;) {
    auto more = reader.read_record();
    // A field-count mismatch leaves the reader able to go on, but here any read failure ends the
    // translation.
    if (!more) return std::move(more).error().context("Parsing csv record");
    if (!*more) return support::ok();
    if (auto parsed = read_data_record(reader, record); !parsed) {
      return std::move(parsed).error().context("Parsing csv record");
    }
    if (auto named = translate_record(record, names, row); !named) {
      return std::move(named).error().context("Translating record");
    }
    if (auto written = write_row(writer, row); !written) {
      return std::move(written).error().context("Writting record");
    }
  }
}

// The output table must be none of the files of the run under any name (a link, a second
// name): creating it would empty the table being read, or a file of the trace.
support::Result<void> refuse_input_as_output(const Args& args, const std::filesystem::path& trace,
                                             const std::filesystem::path& output) {
  kelmotra_utils::InputFiles inputs = kelmotra_utils::trace_inputs({trace});
  inputs.add(args.csv_file);
  return inputs.check_output(output);
}

support::Result<void> translate_csv(const Args& args, const std::vector<std::filesystem::path>& traces) {
  // Only one trace is handled; zero traces fail here too.
  if (traces.size() != 1) return Error::msg("Not suported with multiple traces");
  // The names are loaded first, so a pcf failure stops the run before any output file exists.
  auto names = load_value_names(traces.front(), args.event_type);
  if (!names) return std::move(names).error();
  // Both context texts are fixed: they do not name the files given.
  auto input = open_file_source(args.csv_file);
  if (!input) return std::move(input).error().context("Opening csv file: file.csv");
  const std::filesystem::path output_file = output_path(args.csv_file);
  // The check must come before create_file_sink, which truncates the file it opens.
  if (auto safe = refuse_input_as_output(args, traces.front(), output_file); !safe) return safe;
  auto output = create_file_sink(output_file);
  if (!output) return std::move(output).error().context("Creating csv output file: file.entender.csv");
  CsvReader reader(std::move(*input));
  CsvWriter writer(std::move(*output));
  if (auto translated = translate_rows(reader, writer, *names); !translated) {
    // The rows written so far stay in the file.
    writer.release();
    return translated;
  }
  // A failure of the last buffer write or of the close is reported only here.
  if (auto finished = writer.finish(); !finished) {
    return std::move(finished).error().context("flushing csv output file");
  }
  return support::ok();
}

}  // namespace

support::cli::Command Args::augment_args(support::cli::Command cmd) {
  using support::cli::Arg;
  // Both arguments are required; event_type is parsed as an unsigned 64-bit number.
  cmd.group(support::cli::ArgGroup("Args").args({csv_file_id, event_type_id}).multiple(true));
  cmd.arg(Arg(csv_file_id)
              .value_name("CSV_FILE")
              .required(true)
              .value_parser(support::cli::path_parser())
              .help("The file to translate"));
  cmd.arg(Arg(event_type_id)
              .value_name("EVENT_TYPE")
              .required(true)
              .value_parser(support::cli::u64_parser())
              .help("The event type to use for the translation"));
  return cmd;
}

support::Result<Args, support::cli::Error> Args::from_arg_matches(const support::cli::ArgMatches& m) {
  Args args;
  const std::string* csv_file = m.get_one<std::string>(csv_file_id);
  // A null from get_one means the argument is absent and turns into the missing-argument error.
  if (csv_file == nullptr) return support::cli::missing_argument(csv_file_id);
  args.csv_file = *csv_file;
  const std::uint64_t* event_type = m.get_one<std::uint64_t>(event_type_id);
  if (event_type == nullptr) return support::cli::missing_argument(event_type_id);
  args.event_type = *event_type;
  return args;
}

// Any failure is wrapped in KmtEntendreError; success is an empty ToolResult.
support::ToolResult run(Args args, std::vector<std::filesystem::path> traces) {
  auto translated = translate_csv(args, traces);
  if (!translated) {
    return support::BoxedError(std::make_unique<KmtEntendreError>(std::move(translated).error()));
  }
  return {};
}

// The pcf path is derived from the trace, parsed by the pcf grammar and turned into a model; the
// first event group whose types include `event_type` gives the names, moved out of the local
// model.
support::Result<ValueNames> load_value_names(const std::filesystem::path& trace, std::uint64_t event_type) {
  auto paths = kelmotra_utils::PathBuilder::create(trace);
  if (!paths) return std::move(paths).error();
  auto text = support::read_to_string(paths->pcf_path());
  if (!text) return std::move(text).error().context("reading the pcf file");
  auto pairs = pcf::PcfParser::parse(pcf::PcfRule::pcf, *text);
  if (!pairs) return std::move(pairs).error().into_context("parssing the pcf file");
  auto model = pcf::Pcf::from_pairs(std::move(*pairs));
  if (!model) return std::move(model).error().context("processing pcf file");
  for (pcf::EventGroup& group : model->event_groups) {
    if (group.types.contains(event_type)) return ValueNames(std::move(group.values));
  }
  return Error::msg("finding event type in pcf").context("getting event translation map for event");
}

std::filesystem::path output_path(const std::filesystem::path& csv_file) {
  auto stem = kelmotra_utils::strip_extension(csv_file);
  // With no extension to strip the input path itself is returned, and translate_csv checks it
  // against the inputs before creating it.
  if (!stem) return csv_file;
  return kelmotra_utils::add_extension(*stem, "entender.csv");
}

support::Result<std::string_view> translate_value(double value, const ValueNames& names) {
  // 2^64 is exact as a double; values at or above it saturate to the largest 64-bit value.
  constexpr double two_to_64 = 18446744073709551616.0;
  std::uint64_t event_value = 0;
  if (value >= two_to_64) {
    event_value = std::numeric_limits<std::uint64_t>::max();
  } else if (value > 0) {  // false for NaN too
    // The cast truncates toward zero: 3.9 becomes 3, while 0.5 becomes 0 and so is written as "-",
    // like 0, negative values and NaN.
    event_value = static_cast<std::uint64_t>(value);
  }
  if (event_value == 0) return std::string_view("-");
  auto found = names.find(event_value);
  // A nonzero value missing from the map fails, without naming the value.
  if (found == names.end()) return Error::msg("translating value");
  return std::string_view(found->second);
}

support::Result<std::uint64_t, support::ParseIntError> parse_ordering(std::string_view field) {
  // Only a lower-case "0x" selects hex: "0X1f" goes to parse_u64, "0x" alone is Empty, and "0x+1f"
  // is accepted.
  if (field.starts_with("0x")) return parse_hex(field.substr(2));
  const support::U64Parse parsed = support::parse_u64(field);
  if (!parsed.ok) return support::ParseIntError(parsed.error);
  return parsed.value;
}

support::Result<double, support::ParseFloatError> parse_value(std::string_view field) {
  if (field.empty()) return support::ParseFloatError(true);
  std::string_view text = field;
  // The sign is taken off before the special names, so "-inf" and "+Infinity" work and "-nan"
  // gives NaN; it is applied again at the end, so "-0" gives negative zero.
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // This rejects hex floats, blanks and thousands separators before from_chars sees the text.
  if (!is_decimal_number(text)) return support::ParseFloatError(false);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod rounds to infinity or toward zero.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return support::ParseFloatError(false);
  }
  return negative ? -value : value;
}

support::Result<void> read_data_record(const CsvReader& reader, Record& record) {
  // UTF-8 is checked first, so an invalid byte anywhere fails before any parsing.
  if (auto utf8 = reader.check_utf8(); !utf8) return utf8;
  const CsvPosition& at = reader.position();
  // The ordering is parsed before the length check, so a one-field record with a bad ordering
  // reports field 0.
  auto ordering = parse_ordering(reader.field(0));
  if (!ordering) return field_error(at, 0, ordering.error());
  record.ordering = *ordering;
  if (reader.field_count() < 2) {
    return deserialize_error(at, "invalid length 1, expected struct Record with 2 elements");
  }
  record.values.clear();
  // Values start at column 1; an error names the column counted from 0.
  for (std::size_t i = 1; i < reader.field_count(); ++i) {
    auto value = parse_value(reader.field(i));
    if (!value) return field_error(at, i, value.error());
    record.values.push_back(*value);
  }
  return support::ok();
}

}  // namespace csv_translate
