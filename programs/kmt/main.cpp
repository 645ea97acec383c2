// kmt: one command with a subcommand per tool. Prints the banner, parses the command line,
// hands the tool its Args and the trace list, and maps the result to the exit status.
#include <filesystem>
#include <string>
#include <vector>

#include "libs/support/cli.h"
#include "libs/support/program.h"
#include "programs/kmt/command.h"
#include "tools/check/check.h"
#include "tools/chop/chop.h"
#include "tools/csv_translate/csv_translate.h"
#include "tools/kelmotra_separar/kelmotra_separar.h"
#include "tools/kelmotra_sincronitzar/kelmotra_sincronitzar.h"
#include "tools/kelmotra_unir/kelmotra_unir.h"

namespace {

using support::cli::ArgMatches;
using support::cli::Command;

// The name the program was started under, for usage lines rendered after parsing.
std::string& invoked_name() {
  static std::string name = "kmt";
  return name;
}

Command cli_command() { return kmt::command(invoked_name()); }

// Reads the tool's Args (a failure is a command-line error rendered against a fresh command),
// then the traces, and runs the tool.
template <class Args, class Run>
int dispatch(const ArgMatches& top, const ArgMatches& sub, Run run) {
  auto args = Args::from_arg_matches(sub);
  if (!args) std::move(args).error().format(cli_command()).exit();
  return support::finish_program(run(std::move(*args), support::traces_of(top)));
}

}  // namespace

int main(int argc, char** argv) {
  support::init_program();
  support::print_banner("\tkmt unir --help");
  if (argc > 0) invoked_name() = std::filesystem::path(argv[0]).filename().string();
  Command cmd = cli_command();
  ArgMatches matches = cmd.get_matches(argc, argv);
  auto chosen = matches.subcommand();
  if (!chosen) {
    support::cli::Error(support::cli::ErrorKind::MissingSubcommand,
                        "A subcommand is required but one was not provided.")
        .format(cli_command())
        .exit();
  }
  const auto& [name, sub] = *chosen;
  if (name == "unir") return dispatch<kelmotra_unir::Args>(matches, *sub, kelmotra_unir::run);
  if (name == "entendre") return dispatch<csv_translate::Args>(matches, *sub, csv_translate::run);
  if (name == "sincronitzar") {
    return dispatch<kelmotra_sincronitzar::Args>(matches, *sub, kelmotra_sincronitzar::run);
  }
  if (name == "comprovar") {
    return dispatch<check::Args>(matches, *sub, [](check::Args args, auto traces) {
      return check::run(args.exhaustive_check, std::move(traces));
    });
  }
  if (name == "tallar") return dispatch<chop::Args>(matches, *sub, chop::run);
  if (name == "separar") return dispatch<kelmotra_separar::Args>(matches, *sub, kelmotra_separar::run);
  support::cli::Error(support::cli::ErrorKind::InvalidSubcommand,
                      "The subcommand '" + name + "' wasn't recognized")
      .format(cli_command())
      .exit();
}
