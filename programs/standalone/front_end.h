// The shape shared by the standalone programs: one tool as a command of its own, without
// subcommands. Banner, command line (the tool's arguments, then the trace list), the tool's
// run, exit status.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "libs/support/cli.h"
#include "libs/support/program.h"

namespace standalone {

/// What distinguishes one standalone program from another.
struct Program {
  const char* name;          // command name, shown by --version
  const char* about;         // about text
  const char* banner_help;   // the banner's bold third piece
};

/// The program's command: its name, group "Cli", the tool's arguments, the trace list, version
/// and about text. No subcommand, and an empty command line is parsed like any other.
template <class Args>
support::cli::Command command(const Program& program) {
  support::cli::Command cmd(program.name);
  cmd.group(support::cli::ArgGroup("Cli").arg("traces").multiple(true));
  cmd = Args::augment_args(std::move(cmd));
  cmd.arg(support::traces_arg());
  cmd.version("0.1.0").about(program.about);
  return cmd;
}

/// Runs the program: `run` gets the tool's Args and the trace list.
template <class Args, class Run>
int main(const Program& program, int argc, char** argv, Run run) {
  support::init_program();
  support::print_banner(program.banner_help);
  support::cli::Command cmd = command<Args>(program);
  support::cli::ArgMatches matches = cmd.get_matches(argc, argv);
  auto args = Args::from_arg_matches(matches);
  if (!args) {
    support::cli::Command fresh = command<Args>(program);
    if (argc > 0) fresh.bin_name(std::filesystem::path(argv[0]).filename().string());
    std::move(args).error().format(fresh).exit();
  }
  return support::finish_program(run(std::move(*args), support::traces_of(matches)));
}

}  // namespace standalone
