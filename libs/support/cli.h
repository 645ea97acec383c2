// The command-line layer: a small declarative parser. A program describes its `Command`
// (options, positionals, groups, subcommands), parses the process arguments into
// `ArgMatches`, and each tool reads its `Args` back from them. Help, version and every
// command-line error end the program here: help and version on stdout with status 0,
// errors with a usage line on stderr with status 2.
//
// cli.cpp holds the builders, value parsers and matches; cli_parser parses a command line
// against a command, and cli_render shows help, usage lines and errors.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support::cli {

/// What an option does with its occurrences.
enum class ArgAction {
  Set,       // one value; giving the option twice is an error
  Append,    // one value per occurrence, collected in order
  SetTrue,   // switch; default false; giving it twice is an error
  SetFalse,  // switch; default true; giving it twice is an error
  Help,      // prints the command's help (short for -h, long for --help); added by the parser
  Version,   // prints "<name> <version>"; added by the parser to commands with a version
};

/// The kinds of command-line errors (and of the help/version exits).
enum class ErrorKind {
  InvalidValue,
  UnknownArgument,
  InvalidSubcommand,
  NoEquals,
  ValueValidation,
  TooManyValues,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidUtf8,
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
};

/// A typed value parser: turns the raw text of one value into a value, or fills in why not.
/// ValueValidation shows "invalid value 'x' for '--opt <NAME>': <reason>" (an empty reason is
/// allowed); InvalidValue shows "a value is required for '--opt <NAME>' but none was supplied"
/// (for refused empty values); InvalidUtf8 shows the invalid UTF-8 message.
struct ParseFailure {
  std::string reason;
  ErrorKind kind = ErrorKind::ValueValidation;
};
using ValueParser = std::function<std::optional<std::any>(std::string_view raw, ParseFailure& why)>;

/// Any text, stored as std::string (the default parser). Refuses nothing.
ValueParser string_parser();
/// Any text that is valid UTF-8, stored as std::string; invalid UTF-8 is an InvalidUtf8 error.
ValueParser utf8_string_parser();
/// A file-system path given as is (bytes), stored as std::string; the empty value is refused.
ValueParser path_parser();
/// Unsigned 64-bit decimal with an optional '+', stored as std::uint64_t. The reason is the
/// platform's text ("invalid digit found in string", ...).
ValueParser u64_parser();

/// One argument: an option (it has a short or long name) or a positional (it has neither).
class Arg {
 public:
  explicit Arg(std::string id);

  Arg& short_name(char c);
  Arg& long_name(std::string name);
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  /// Shown by --help instead of `help`; -h shows `help`.
  Arg& long_help(std::string text);
  Arg& action(ArgAction action);
  Arg& value_parser(ValueParser parser);
  /// Restricts the values to these texts (exact, case-sensitive, checked before the value
  /// parser); an InvalidValue error lists them.
  Arg& possible_values(std::vector<std::string> values);
  /// Splits each occurrence's value at `delimiter` into several values.
  Arg& value_delimiter(char delimiter);
  Arg& default_value(std::string value);
  Arg& required(bool required = true);
  /// Conflicts with the argument `id` (symmetric): both explicitly given is an error.
  Arg& conflicts_with(std::string id);
  /// A positional that, when it is the next to fill, takes an argument beginning with '-' that
  /// names no option of the command (and "-" alone) as its value instead of refusing it.
  Arg& allow_hyphen_values(bool allow = true);
  /// Declared on a command, also accepted by its subcommands and seen in its own matches.
  Arg& global(bool global = true);
  /// A positional that, once it has a value, takes every later argument as a value too
  /// (options, "--" and subcommand names included).
  Arg& trailing_var_arg(bool trailing = true);
  /// A positional with several occurrences (each one value, collected in order); it stays the
  /// positional to fill, so it must be the command's last.
  Arg& multiple(bool multiple = true);

  const std::string& id() const { return id_; }

 private:
  friend class Command;
  friend class Parser;
  friend class Renderer;
  std::string id_;
  char short_ = 0;
  std::string long_;
  std::string value_name_;
  std::string help_;
  std::string long_help_;
  ArgAction action_ = ArgAction::Set;
  ValueParser parser_;
  std::vector<std::string> possible_values_;
  char delimiter_ = 0;
  std::optional<std::string> default_;
  bool required_ = false;
  std::vector<std::string> conflicts_;
  bool allow_hyphen_ = false;
  bool global_ = false;
  bool trailing_ = false;
  bool multiple_ = false;
};

/// A named set of argument ids. `required`: at least one must be given; not `multiple`:
/// at most one may be given.
class ArgGroup {
 public:
  explicit ArgGroup(std::string id);
  ArgGroup& arg(std::string id);
  ArgGroup& args(std::vector<std::string> ids);
  ArgGroup& required(bool required = true);
  ArgGroup& multiple(bool multiple = true);

  const std::string& id() const { return id_; }

 private:
  friend class Command;
  friend class Parser;
  friend class Renderer;
  std::string id_;
  std::vector<std::string> args_;
  bool required_ = false;
  bool multiple_ = true;
};

class ArgMatches;
class Error;

/// A command: the program's top command or a subcommand.
///
/// Parsing rules, in order, for each argument of a command:
/// - once a trailing positional has a value, or after "--", the argument is positional;
/// - a subcommand name or visible alias (or "help") enters that subcommand, which takes the rest;
/// - "--name" / "--name=value" and "-s" / "-svalue" / "-s value" / clustered "-cf" name options;
///   an option's value is the next argument unless that one names an option itself;
/// - where the next positional to fill allows hyphen values, an argument beginning with '-' that
///   names no option (for a short form: a character before any value that is no short option)
///   is that positional's value instead of an error;
/// - anything else is the next positional's value.
/// Every command gets -h/--help; a command with a version gets -V/--version; a command with
/// subcommands gets the "help" subcommand. Global args are also accepted by all subcommands and
/// their values show in the matches of both.
class Command {
 public:
  explicit Command(std::string name);

  Command& version(std::string version);
  Command& about(std::string text);
  Command& arg(Arg arg);
  Command& group(ArgGroup group);
  Command& subcommand(Command sub);
  Command& visible_alias(std::string alias);
  /// Parsing without a subcommand is an error (MissingSubcommand).
  Command& subcommand_required(bool required = true);
  /// An empty command line shows the help on stderr with status 2.
  Command& arg_required_else_help(bool on = true);
  /// Whether a "help" subcommand is added when the command has subcommands (default true):
  /// "help [COMMAND]..." shows the long help of the command the names lead to.
  Command& help_subcommand(bool on);
  /// The program name used in usage lines (the last component of argv[0]).
  Command& bin_name(std::string name);

  const std::string& name() const { return name_; }

  /// Parses `args` (without the program name). Help and version requests come back as
  /// errors of kind DisplayHelp / DisplayVersion whose text is the help or version output; an
  /// empty command line under arg_required_else_help as DisplayHelpOnMissingArgumentOrSubcommand.
  /// Errors are rendered against the (sub)command they arise in. Subcommands are validated
  /// before their parents; value errors come in command-line order.
  std::variant<ArgMatches, Error> try_get_matches(const std::vector<std::string>& args) const;

  /// Parses the process arguments; on help, version or error prints and exits (0 or 2).
  /// Sets the bin name from argv[0].
  ArgMatches get_matches(int argc, char** argv);

  /// The help text, ending with a line end. `long_help` shows the long help texts (each under
  /// its argument) when any argument has one; otherwise it is the short help.
  std::string render_help(bool long_help = false) const;
  /// "Usage: ..." for this command.
  std::string render_usage() const;

 private:
  friend class Parser;
  friend class Renderer;
  std::string name_;
  std::string bin_name_;
  std::string version_;
  std::string about_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
  std::vector<std::string> aliases_;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  bool help_subcommand_ = true;
  bool prepared_ = false;      // the parser's built-in args and help subcommand are added
  bool help_command_ = false;  // the built-in "help" subcommand
};

/// A command-line error, or a help/version request. `exit` prints it where it belongs and ends
/// the process: help and version on stdout with status 0, the rest on stderr with status 2.
class Error {
 public:
  Error(ErrorKind kind, std::string message);
  ErrorKind kind() const { return kind_; }
  /// The message without the "error: " prefix and usage.
  const std::string& message() const { return message_; }
  /// Renders against `cmd`: "error: <message>\n\n<usage>\n\nFor more information, try '--help'.\n".
  /// Help and version requests keep their text. Errors from parsing come already rendered
  /// against the (sub)command they belong to.
  Error& format(const Command& cmd);
  /// The full text to print.
  const std::string& rendered() const { return rendered_; }
  /// Exit status: 0 for help/version, 2 otherwise.
  int exit_code() const;
  /// A stdout that cannot be written ends the process as an internal failure (status 101).
  [[noreturn]] void exit() const;

 private:
  friend class Parser;
  ErrorKind kind_;
  std::string message_;
  std::string rendered_;
};

/// The parse result of one command.
class ArgMatches {
 public:
  /// Whether `id` has a value (explicit or default).
  bool contains_id(std::string_view id) const;
  /// Whether `id` was given on the command line (not only defaulted).
  bool explicitly_given(std::string_view id) const;
  /// The first value of `id` as T, or nullptr when absent. T must be the parser's type.
  template <class T>
  const T* get_one(std::string_view id) const;
  /// All values of `id` as T in command-line order (empty when absent).
  template <class T>
  std::vector<T> get_many(std::string_view id) const;
  /// The chosen subcommand's own name (never an alias) and matches, if any.
  std::optional<std::pair<std::string, const ArgMatches*>> subcommand() const;

 private:
  friend class Parser;
  struct Values {
    std::vector<std::any> values;
    bool explicit_ = false;
    std::size_t order = 0;  // when first given, among this command's arguments
  };
  std::map<std::string, Values, std::less<>> args_;
  std::string subcommand_name_;
  std::shared_ptr<ArgMatches> subcommand_;
};

template <class T>
const T* ArgMatches::get_one(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end() || it->second.values.empty()) return nullptr;
  return std::any_cast<T>(&it->second.values.front());
}

template <class T>
std::vector<T> ArgMatches::get_many(std::string_view id) const {
  std::vector<T> out;
  auto it = args_.find(id);
  if (it == args_.end()) return out;
  for (const std::any& v : it->second.values) out.push_back(std::any_cast<T>(v));
  return out;
}

/// "The following required argument was not provided: <id>" (kind MissingRequiredArgument),
/// what a tool's `Args::from_arg_matches` returns for an id absent from the matches.
Error missing_argument(std::string_view id);

}  // namespace support::cli
