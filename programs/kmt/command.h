// The kmt command: its table of subcommands, one per tool, and the Command built from it. The
// program and the command-line fuzz target both parse with this one declaration.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libs/support/cli.h"
#include "libs/support/program.h"
#include "tools/check/check.h"
#include "tools/chop/chop.h"
#include "tools/csv_translate/csv_translate.h"
#include "tools/kelmotra_separar/kelmotra_separar.h"
#include "tools/kelmotra_sincronitzar/kelmotra_sincronitzar.h"
#include "tools/kelmotra_unir/kelmotra_unir.h"

namespace kmt {

/// One subcommand: its name, visible aliases, about text and how its tool's arguments are added.
struct Subcommand {
  const char* name;
  std::vector<std::string> aliases;
  const char* about;
  support::cli::Command (*augment_args)(support::cli::Command);
};

inline const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {"unir", {"u"}, "Join event values among traces and types by semantic",
       kelmotra_unir::Args::augment_args},
      {"entendre", {"e"}, "Translate values from a csv file based on pcf information",
       csv_translate::Args::augment_args},
      {"comprovar", {"c"}, "Check that a trace is not ill-formated", check::Args::augment_args},
      {"sincronitzar", {"sync"}, "Synchonize paraver traces based on a reference event",
       kelmotra_sincronitzar::Args::augment_args},
      {"tallar", {"t", "chop"}, "Chop a trace with a start and end time", chop::Args::augment_args},
      {"separar", {"s", "filter"}, "Apply several filters to a trace with only one pass",
       kelmotra_separar::Args::augment_args},
  };
  return table;
}

/// The kmt command, named `bin_name` in usage lines: group "Cli", a subcommand per tool, the
/// trace list, version and about text.
inline support::cli::Command command(std::string bin_name) {
  support::cli::Command cmd("kelmotra");
  cmd.bin_name(std::move(bin_name));
  cmd.group(support::cli::ArgGroup("Cli").arg("traces").multiple(true));
  for (const Subcommand& sub : subcommands()) {
    support::cli::Command command = sub.augment_args(support::cli::Command(sub.name));
    command.about(sub.about);
    for (const std::string& alias : sub.aliases) command.visible_alias(alias);
    cmd.subcommand(std::move(command));
  }
  cmd.subcommand_required(true).arg_required_else_help(true);
  cmd.arg(support::traces_arg());
  cmd.version("0.1.0").about("A set of tools to manipulate paraver traces.");
  return cmd;
}

}  // namespace kmt
