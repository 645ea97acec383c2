#include "libs/support/program.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/support/terminal.h"

namespace support {

void init_program() { std::signal(SIGPIPE, SIG_IGN); }

void print_banner(std::string_view subcommand_help) {
  std::string text;
  append_styled(text,
                "!!!\nWarning: This command is beeing deprecated and will be removed in the furure!",
                Style::BoldYellow);
  text += "\nYou can use instead:\n";
  append_styled(text, subcommand_help, Style::Bold);
  text += "\nThis new version also includes other command line tools which you can check by:\n";
  append_styled(text, "\tkmt --help", Style::Bold);
  text += "\n\n";
  out().write(text);
  if (!out().flush()) {
    internal_failure(std::string("failed printing to stdout: ") + OsError(out().error()).display());
  }
}

int finish_program(ToolResult result) {
  const bool printed = out().flush();
  if (!result) {
    // Told even when stdout failed too: the tool's own failure must not be lost behind that one.
    std::string line = "Error: ";
    result.error()->print_debug(line);
    line += '\n';
    write_stderr(line);
  }
  if (!printed) {
    internal_failure(std::string("failed printing to stdout: ") + OsError(out().error()).display());
  }
  return result ? 0 : 1;
}

cli::Arg traces_arg() {
  return cli::Arg("traces")
      .value_name("TRACE")
      .help("the traces to process")
      .multiple(true)
      .allow_hyphen_values(true)
      .trailing_var_arg(true)
      .value_parser(cli::path_parser())
      .global(true);
}

std::vector<std::filesystem::path> traces_of(const cli::ArgMatches& matches) {
  std::vector<std::filesystem::path> traces;
  for (std::string& path : matches.get_many<std::string>("traces")) traces.emplace_back(std::move(path));
  return traces;
}

void internal_failure(std::string_view message) {
  std::string text(message);
  text += '\n';
  write_stderr(text);
  std::_Exit(101);
}

}  // namespace support
