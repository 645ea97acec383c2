// Parsing a command line against a Command, the rules of which cli.h lists. Private to
// libs/support.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/support/cli.h"

namespace support::cli {

/// Parses one command line against a prepared command, level by level down the subcommands.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  /// `cmd` with the built-in -h/--help, -V/--version (when it has a version) and the "help"
  /// subcommand (when it has subcommands) added once.
  static Command prepare(const Command& cmd);

  std::variant<ArgMatches, Error> run(const Command& top);

 private:
  // The parse state of one command.
  struct Level {
    explicit Level(const Command& command);
    const Command& cmd;
    ArgMatches matches;
    std::vector<const Arg*> positionals;
    std::size_t next_positional = 0;
    bool trailing = false;  // a trailing positional has a value: the rest is positional
    bool escaped = false;   // after "--": the rest is positional
    std::size_t given = 0;  // arguments given so far, for the order of conflict reports
  };
  using Failure = std::optional<Error>;

  static Command prepare_subcommand(const Command& parent, const Command& sub);
  static Command help_command();
  static const Arg* find_long(const Command& cmd, std::string_view name);
  static const Arg* find_short(const Command& cmd, char c);
  static const Command* find_subcommand(const Command& cmd, std::string_view name);
  static bool names_only_shorts(const Command& cmd, std::string_view cluster);
  static bool names_option(const Command& cmd, std::string_view arg);
  static bool next_takes_hyphen(const Level& lv);
  static Error fail(const Command& cmd, ErrorKind kind, std::string message);

  Failure parse_level(Level& lv);
  Failure parse_args(Level& lv);
  Failure parse_long(Level& lv, std::string_view arg);
  Failure parse_short(Level& lv, std::string_view arg);
  Failure parse_subcommand(Level& lv, const Command& sub);
  Failure show_help_of_path(const Level& lv);
  Failure push_positional(Level& lv, std::string_view arg);
  Failure take_option_value(Level& lv, const Arg& arg);
  Failure add_value(Level& lv, const Arg& arg, std::string_view raw);
  Failure add_piece(const Level& lv, const Arg& arg, std::string_view piece, ArgMatches::Values& slot);
  Failure set_switch(Level& lv, const Arg& arg, bool long_form);
  ArgMatches::Values& occurrence(Level& lv, const Arg& arg, bool& repeated);
  Failure apply_defaults(Level& lv);
  Failure validate(Level& lv);
  Failure check_conflicts(const Level& lv);
  Failure check_required(const Level& lv);
  static bool conflict(const Command& cmd, const Arg& a, const Arg& b);
  static bool given(const Level& lv, std::string_view id);

  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
};

}  // namespace support::cli
