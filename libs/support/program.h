// What every program does around its tool: the warning banner first on stdout, and the mapping
// of a tool's result to the exit status with the final "Error: " line.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "libs/support/cli.h"
#include "libs/support/error.h"
#include "libs/support/result.h"

namespace support {

/// A tool's `run` result: success, or its boxed error.
using ToolResult = Result<void, BoxedError>;

/// Prepares the process: SIGPIPE ignored, so a closed stdout is a write error, not a kill.
void init_program();

/// Writes the deprecation banner to stdout and flushes it; `subcommand_help` is the bold third
/// piece (e.g. "\tkmt unir --help"). A banner that cannot be written ends the process (101).
void print_banner(std::string_view subcommand_help);

/// Turns a tool's result into the exit status: 0, or "Error: <debug>\n" on stderr and 1.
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
