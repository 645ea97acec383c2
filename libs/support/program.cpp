#include "libs/support/program.h"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "libs/support/interrupt.h"
#include "libs/support/terminal.h"

namespace support {

namespace {

// Last stop of an exception nobody caught. Running out of memory is a failure of the run like
// any other, so it ends with the "Error: " line and status 1 instead of an abort; anything
// else keeps the default abort. Nothing here allocates.
[[noreturn]] void on_terminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      exit_out_of_memory();
    } catch (const std::length_error&) {
      exit_out_of_memory();
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

void init_program() {
  // One malloc arena for every thread: each further arena reserves 64 MiB of address space, so
  // a pass on dozens of threads would need gigabytes of it under `ulimit -v` for the few
  // megabytes it touches. The threads allocate seldom (blocks are reused), so they barely contend.
  ::mallopt(M_ARENA_MAX, 1);
  // Blocks of a megabyte or more are mapped on their own, whatever was freed before (by default
  // the bound follows the largest block freed): a buffer grown for a long line then grows by
  // moving its pages, never by a copy that needs twice its size, and goes back to the system
  // once freed.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit (`ulimit -f`) a write then fails with EFBIG, as on a full disk, and
  // the tool fails and cleans up as it would there, instead of being killed in mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  std::set_terminate(on_terminate);
  start_signal_thread();
}

Error out_of_memory() { return Error::msg(out_of_memory_text); }

void exit_out_of_memory() {
  // A copy in progress leaves no temporary behind, as on an interruption.
  remove_temporaries_at_exit();
  // What went to stdout before stays; the error line comes last, as for any failure.
  write_stderr("Error: out of memory\n");
  std::_Exit(1);
}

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
  // A tool that deferred an interruption has undone its work by now; the process ends as the
  // signal would have ended it, without an "Error: " line for the failure it caused.
  end_if_interrupted();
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
