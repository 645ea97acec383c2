#include "tools/check/check.h"

#include <cstdlib>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/pcf/grammar.h"
#include "libs/pcf/pcf.h"
#include "libs/prv/record.h"
#include "libs/support/file.h"
#include "libs/support/terminal.h"

namespace check {
namespace {

constexpr const char* exhaustive_id = "exhaustive_check";

// One block's share of the parallel listing: its ill-formed lines as printed.
struct CheckBlock {
  std::string text;
  bool ill_formed = false;
  prv::TraceRecord record;
  prv::Event piece;  // of a long event
  void clear() {
    text.clear();
    ill_formed = false;
  }
};

// As append_ill_formed_line, from the line itself: a long one is copied once, into `out`.
void append_ill_formed(std::string& out, const prv::RecordError& error, std::string_view line) {
  prv::append_aligned(out, error.to_string(), 20, false);
  out += ": ";
  prv::reserve_long(out, line.size() + 1);
  out += line;
  out += '\n';
}

// Lists the ill-formed lines of the trace in trace order; returns whether there was one. A read
// failure of the record file is the trace's failure, after the lines met before it were listed.
// The lines are checked on the calling thread for one worker, in blocks on threads for more. In
// the default mode a block stops at its first ill-formed line, and the first block with one
// ends the reading.
support::Result<bool> list_ill_formed(bool exhaustive_check, const kelmotra_utils::PathBuilder& paths,
                                      const prv::PipelineOptions& options) {
  auto records = prv::open_prv_reader(paths);
  if (!records) return std::move(records).error().into_context("generating trace reader");
  auto per_line = [exhaustive_check](std::string_view line, const prv::RecordFields* fields, CheckBlock& out) {
    // Canonical lines cost no parse, Other lines no copy.
    if (fields != nullptr || prv::TraceRecord::is_other(line)) return true;
    // A long event is checked without its pairs held as one list.
    auto error = prv::TraceRecord::is_long_event(line)
                     ? prv::parse_event_pieces(line, out.piece, [](prv::Event&) {})
                     : prv::TraceRecord::parse_into(line, out.record);
    if (!error) return true;
    append_ill_formed(out.text, *error, line);
    out.ill_formed = true;
    return exhaustive_check;
  };
  bool ill_formed = false;
  auto ordered = [&](CheckBlock& out) -> support::Result<bool> {
    support::out().write(out.text);
    ill_formed = ill_formed || out.ill_formed;
    return exhaustive_check || !ill_formed;
  };
  // No field is looked at: the check needs the verdict only.
  auto pass = prv::run_record_pipeline<CheckBlock>(std::move(*records), kelmotra_utils::display_path(paths.prv_path()),
                                                   options, 0, per_line, ordered);
  if (!pass) return std::move(pass).error();
  return ill_formed;
}

// Reads, parses and converts the trace's .pcf; the model is dropped at once.
support::Result<void> check_pcf(const kelmotra_utils::PathBuilder& paths) {
  auto text = support::read_to_string(paths.pcf_path());
  if (!text) return std::move(text).error().context("Reading pcf file");
  auto pairs = pcf::PcfParser::parse(pcf::PcfRule::pcf, *text);
  if (!pairs) return std::move(pairs).error().into_context("Error parsing pcf");
  auto model = pcf::Pcf::from_pairs(std::move(*pairs));
  if (!model) return std::move(model).error().context("Parsing pcf file");
  return support::ok();
}

}  // namespace

support::cli::Command Args::augment_args(support::cli::Command cmd) {
  using support::cli::Arg;
  cmd.group(support::cli::ArgGroup("Args").arg(exhaustive_id).multiple(true));
  cmd.arg(Arg(exhaustive_id)
              .short_name('e')
              .long_name("exhaustive")
              .action(support::cli::ArgAction::SetTrue)
              .help("when enabled the program will check the whole trace and report all "
                    "ill-formated records"));
  return cmd;
}

support::Result<Args, support::cli::Error> Args::from_arg_matches(const support::cli::ArgMatches& m) {
  const bool* exhaustive = m.get_one<bool>(exhaustive_id);
  if (exhaustive == nullptr) return support::cli::missing_argument(exhaustive_id);
  return Args{*exhaustive};
}

void append_ill_formed_line(std::string& out, const prv::BadRecord& bad) {
  append_ill_formed(out, bad.error, bad.line);
}

support::Result<bool> check_trace(bool exhaustive_check, const std::filesystem::path& trace) {
  return check_trace(exhaustive_check, trace, prv::PipelineOptions());
}

support::Result<bool> check_trace(bool exhaustive_check, const std::filesystem::path& trace,
                                  const prv::PipelineOptions& options) {
  auto paths = kelmotra_utils::PathBuilder::create(trace);
  if (!paths) return std::move(paths).error();
  auto ill_formed = list_ill_formed(exhaustive_check, *paths, options);
  if (!ill_formed) return std::move(ill_formed).error();
  // The .pcf is checked before the exhaustive exit: its failure is the one reported.
  if (auto pcf_checked = check_pcf(*paths); !pcf_checked) return std::move(pcf_checked).error();
  return *ill_formed;
}

support::ToolResult run(bool exhaustive_check, std::vector<std::filesystem::path> traces) {
  for (const std::filesystem::path& trace : traces) {
    auto ill_formed = check_trace(exhaustive_check, trace);
    if (!ill_formed) {
      return support::BoxedError(std::make_unique<KmtComprovarError>(std::move(ill_formed).error()));
    }
    if (exhaustive_check && *ill_formed) {
      // Everything listed must reach stdout before the process ends here.
      if (!support::out().flush()) support::internal_failure("failed printing to stdout");
      std::exit(1);
    }
  }
  return {};
}

}  // namespace check
