// What every program does around its tool: the warning banner first on stdout, and the mapping
// of a tool's result to the exit status with the final "Error: " line.
#pragma once

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "libs/support/cli.h"
#include "libs/support/error.h"
#include "libs/support/result.h"

namespace support {

/// A tool's `run` result: success, or its boxed error.
using ToolResult = Result<void, BoxedError>;

/// Prepares the process: one malloc arena (a small address space on many threads); SIGPIPE and
/// SIGXFSZ ignored, so a closed stdout or a file-size limit is a write error, not a kill; an
/// allocation failure (std::bad_alloc, std::length_error) that no tool caught ends the process
/// through `exit_out_of_memory` instead of an abort; SIGINT, SIGTERM, SIGHUP and SIGXCPU taken by
/// the signal thread (see interrupt.h). Call first in main, before any thread starts.
void init_program();

/// The text of an allocation failure.
inline constexpr const char* out_of_memory_text = "out of memory";
/// An allocation failure as an error value, for the places that catch one.
Error out_of_memory();
/// Ends the process as a failed run: stdout flushed, "Error: out of memory" on stderr, status 1.
[[noreturn]] void exit_out_of_memory();

/// Runs `body` and gives its result, or, when an allocation fails in it, `on_memory(out_of_memory())`
/// once the stack has unwound (so that transactions roll back on the way).
template <class Body, class OnMemory>
auto catch_out_of_memory(Body&& body, OnMemory&& on_memory) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return on_memory(out_of_memory());
}

/// Writes the deprecation banner to stdout and flushes it; `subcommand_help` is the bold third
/// piece (e.g. "\tkmt unir --help"). A banner that cannot be written ends the process (101).
void print_banner(std::string_view subcommand_help);

/// Turns a tool's result into the exit status: 0, or "Error: <debug>\n" on stderr and 1. After
/// a deferred interruption it flushes stdout and ends the process by the signal instead.
/// Flushes stdout first; a stdout that cannot be written is an internal failure (101), which
/// comes after the "Error: " line when the tool failed as well.
int finish_program(ToolResult result);

/// The trace list every program takes last: positional "traces" (value name TRACE), repeatable,
/// not required, global, taking values that begin with '-' and every argument after its first.
cli::Arg traces_arg();

/// The trace paths of the parse result in command-line order; empty when none was given.
std::vector<std::filesystem::path> traces_of(const cli::ArgMatches& matches);

/// Ends the process as an internal failure: `message` on stderr, exit status 101.
[[noreturn]] void internal_failure(std::string_view message);

}  // namespace support
