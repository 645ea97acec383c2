// Fuzzes the command-line layer with the kmt command, declared once in programs/kmt/command.h,
// and the commands of the standalone programs, on arbitrary argument vectors (the input split
// at NUL bytes). Parsing, rendering errors and
// help, each tool's reading of its Args and the parsers behind them (type lists, reference
// event, trace paths) must return a value or an error: nothing may crash or end the process
// (libFuzzer reports an exit as a finding).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/cli.h"
#include "libs/support/program.h"
#include "programs/kmt/command.h"
#include "programs/standalone/front_end.h"
#include "tools/check/check.h"
#include "tools/chop/chop.h"
#include "tools/csv_translate/csv_translate.h"
#include "tools/kelmotra_separar/kelmotra_separar.h"
#include "tools/kelmotra_sincronitzar/kelmotra_sincronitzar.h"
#include "tools/kelmotra_unir/kelmotra_unir.h"

namespace {

using support::cli::ArgMatches;
using support::cli::Command;
using support::cli::ErrorKind;

// Aborts instead of returning, so libFuzzer records the broken property as a crash with this
// message on stderr.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// Built once on first use and kept for every input. It also formats the errors of the subcommands'
// Args, so their messages name the kmt command.
const Command& command() {
  static const Command cmd = kmt::command("kmt");
  return cmd;
}

// Every error must render some text. Its exit status must be 0 exactly when it only displays help
// or the version: both checks go through the same comparison.
void check_error(const support::cli::Error& error) {
  if (error.rendered().empty()) fail("an error renders as nothing");
  bool quiet = error.kind() == ErrorKind::DisplayHelp || error.kind() == ErrorKind::DisplayVersion;
  if ((error.exit_code() == 0) != quiet) fail("wrong exit status for the error kind");
}

// Turns parsed matches into a tool's Args. On failure it formats the error against `cmd` and
// checks it like a parse error. On success the optional `more` runs the tool's later parsing on
// the Args, and its results are ignored: only a crash or an exit counts.
template <class Args>
void read_args(const ArgMatches& sub, const Command& cmd, void (*more)(Args&) = nullptr) {
  auto args = Args::from_arg_matches(sub);
  if (!args) {
    support::cli::Error error = std::move(args).error();
    error.format(cmd);
    check_error(error);
    return;
  }
  if (more != nullptr) more(*args);
}

// Each trace path the matches give must be non-empty. A path that PathBuilder refuses is skipped.
// The others have their derived paths and extension rendered, just to run that code.
void check_traces(const ArgMatches& top) {
  for (const std::filesystem::path& trace : support::traces_of(top)) {
    if (trace.empty()) fail("the path parser let an empty path through");
    auto paths = kelmotra_utils::PathBuilder::create(trace);
    if (!paths) continue;
    kelmotra_utils::display_path(paths->prv_path());
    kelmotra_utils::display_path(paths->pcf_path());
    kelmotra_utils::display_path(paths->row_path());
    kelmotra_utils::extension_str(trace);
  }
}

void check_matches(const ArgMatches& top) {
  check_traces(top);
  // Without a subcommand only the trace paths are checked.
  auto chosen = top.subcommand();
  if (!chosen) return;
  const auto& [name, sub] = *chosen;
  // The names are those of the subcommands kmt declares. A name not listed here means the parser
  // returned a subcommand that was never declared.
  if (name == "unir") {
    read_args<kelmotra_unir::Args>(*sub, command(), [](kelmotra_unir::Args& args) {
      (void)kelmotra_unir::parse_type_groups(args);
    });
  } else if (name == "entendre") {
    read_args<csv_translate::Args>(*sub, command());
  } else if (name == "comprovar") {
    read_args<check::Args>(*sub, command());
  } else if (name == "sincronitzar") {
    read_args<kelmotra_sincronitzar::Args>(*sub, command(), [](kelmotra_sincronitzar::Args& args) {
      (void)kelmotra_sincronitzar::parse_ref_event(args);
      (void)kelmotra_utils::check_sufix(args.sufix);
    });
  } else if (name == "tallar") {
    read_args<chop::Args>(*sub, command(), [](chop::Args& args) { (void)kelmotra_utils::check_sufix(args.sufix); });
  } else if (name == "separar") {
    read_args<kelmotra_separar::Args>(*sub, command(), [](kelmotra_separar::Args& args) {
      // The minimum duration is parsed only when the useful option was given.
      if (args.useful) (void)kelmotra_separar::useful_min_duration(*args.useful);
      (void)kelmotra_separar::output_dir("trace", args.sufix);
    });
  } else {
    fail("a subcommand the command does not have");
  }
}

// One standalone program: its command parses `args`, and its tool reads its Args back.
template <class Args>
void check_standalone(const char* name, const std::vector<std::string>& args, void (*more)(Args&) = nullptr) {
  // One static per Args type, so each standalone command is built on its first call and reused.
  // Each type is called with a single name.
  static const Command cmd = standalone::command<Args>(standalone::Program{name, "about", "\tkmt --help"});
  auto result = cmd.try_get_matches(args);
  if (auto* error = std::get_if<support::cli::Error>(&result)) {
    check_error(*error);
    return;
  }
  const ArgMatches& matches = std::get<ArgMatches>(result);
  // A standalone command declares no subcommands, so matches holding one break the parser's
  // contract.
  if (matches.subcommand()) fail("a standalone program has a subcommand");
  check_traces(matches);
  read_args<Args>(matches, cmd, more);
}

}  // namespace

// Splits the input at NUL bytes: "a\0b" gives {"a", "b"}, a trailing NUL gives a last empty
// argument, and empty input gives no arguments at all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    for (;;) {
      std::size_t nul = input.find('\0');
      args.emplace_back(input.substr(0, nul));
      if (nul == std::string_view::npos) break;
      input.remove_prefix(nul + 1);
    }
  }
  // Inputs of more than 64 arguments are skipped.
  if (args.size() > 64) return 0;
  check_standalone<kelmotra_unir::Args>("kmtjoin", args, [](kelmotra_unir::Args& a) {
    (void)kelmotra_unir::parse_type_groups(a);
  });
  check_standalone<csv_translate::Args>("kmtlabel", args);
  check_standalone<check::Args>("kmtcheck", args);
  // The same vector goes to the three standalone commands first, then to the kmt command.
  auto result = command().try_get_matches(args);
  if (auto* error = std::get_if<support::cli::Error>(&result)) {
    check_error(*error);
    return 0;
  }
  check_matches(std::get<ArgMatches>(result));
  return 0;
}
