/*
 * Implements the chainable builders, the stock value parsers, the entry points that run a Parser
 * over a command line, and the read-only queries on ArgMatches. Each builder only stores its
 * setting and returns *this; nothing is checked until parsing. try_get_matches parses against a
 * prepared copy that carries the built-in help and version args, so the command itself stays
 * unchanged. get_matches first derives the bin name from argv[0] and then ends the process through
 * Error::exit on any help, version or error result.
 */
#include "libs/support/cli.h"

#include <utility>

#include "libs/support/cli_parser.h"
#include "libs/support/cli_render.h"
#include "libs/support/error.h"
#include "libs/support/terminal.h"

namespace support::cli {

// ---------------------------------------------------------------------------------------------
// Value parsers

ValueParser string_parser() {
  // Never touches `why`, so this parser cannot fail; even the empty value is accepted.
  return [](std::string_view raw, ParseFailure&) -> std::optional<std::any> {
    return std::any(std::string(raw));
  };
}

ValueParser utf8_string_parser() {
  return [](std::string_view raw, ParseFailure& why) -> std::optional<std::any> {
    // Only the kind is set and the reason stays empty, because the parser shows its own fixed
    // message for InvalidUtf8.
    if (!is_utf8(raw)) {
      why.kind = ErrorKind::InvalidUtf8;
      return std::nullopt;
    }
    return std::any(std::string(raw));
  };
}

ValueParser path_parser() {
  return [](std::string_view raw, ParseFailure& why) -> std::optional<std::any> {
    // No file has an empty name; refusing it here keeps a stray "" from reaching the tools.
    if (raw.empty()) {
      // InvalidValue makes the parser report "a value is required ... but none was supplied"
      // rather than "invalid value".
      why.kind = ErrorKind::InvalidValue;
      return std::nullopt;
    }
    return std::any(std::string(raw));
  };
}

ValueParser u64_parser() {
  return [](std::string_view raw, ParseFailure& why) -> std::optional<std::any> {
    U64Parse parsed = parse_u64(raw);
    if (!parsed.ok) {
      // The kind stays ValueValidation, so the message reads "invalid value 'x' for '--opt
      // <NAME>': <reason>".
      why.reason = ParseIntError(parsed.error).display();
      return std::nullopt;
    }
    // The value is stored with the type of parsed.value, so get_one<T> must name that exact type;
    // any other T yields nullptr.
    return std::any(parsed.value);
  };
}

// ---------------------------------------------------------------------------------------------
// Builders

Arg::Arg(std::string id) : id_(std::move(id)) {}
// Each setter overwrites any earlier call of the same setter, except conflicts_with, which
// appends.
Arg& Arg::short_name(char c) { short_ = c; return *this; }
Arg& Arg::long_name(std::string name) { long_ = std::move(name); return *this; }
Arg& Arg::value_name(std::string name) { value_name_ = std::move(name); return *this; }
Arg& Arg::help(std::string text) { help_ = std::move(text); return *this; }
Arg& Arg::long_help(std::string text) { long_help_ = std::move(text); return *this; }
Arg& Arg::action(ArgAction action) { action_ = action; return *this; }
Arg& Arg::value_parser(ValueParser parser) { parser_ = std::move(parser); return *this; }
Arg& Arg::possible_values(std::vector<std::string> values) {
  possible_values_ = std::move(values);
  return *this;
}
Arg& Arg::value_delimiter(char delimiter) { delimiter_ = delimiter; return *this; }
Arg& Arg::default_value(std::string value) { default_ = std::move(value); return *this; }
Arg& Arg::required(bool required) { required_ = required; return *this; }
// Every call adds one more id, and duplicates are kept; the parser checks the conflict in both
// directions.
Arg& Arg::conflicts_with(std::string id) { conflicts_.push_back(std::move(id)); return *this; }
Arg& Arg::allow_hyphen_values(bool allow) { allow_hyphen_ = allow; return *this; }
Arg& Arg::global(bool global) { global_ = global; return *this; }
Arg& Arg::trailing_var_arg(bool trailing) { trailing_ = trailing; return *this; }
Arg& Arg::multiple(bool multiple) { multiple_ = multiple; return *this; }

ArgGroup::ArgGroup(std::string id) : id_(std::move(id)) {}
ArgGroup& ArgGroup::arg(std::string id) { args_.push_back(std::move(id)); return *this; }
// Appends to the ids already added by arg() rather than replacing them.
ArgGroup& ArgGroup::args(std::vector<std::string> ids) {
  for (std::string& id : ids) args_.push_back(std::move(id));
  return *this;
}
ArgGroup& ArgGroup::required(bool required) { required_ = required; return *this; }
ArgGroup& ArgGroup::multiple(bool multiple) { multiple_ = multiple; return *this; }

Command::Command(std::string name) : name_(std::move(name)) {}
Command& Command::version(std::string version) { version_ = std::move(version); return *this; }
Command& Command::about(std::string text) { about_ = std::move(text); return *this; }
// Declaration order matters: the parser fills positionals in the order they were added.
Command& Command::arg(Arg arg) { args_.push_back(std::move(arg)); return *this; }
Command& Command::group(ArgGroup group) { groups_.push_back(std::move(group)); return *this; }
Command& Command::subcommand(Command sub) { subcommands_.push_back(std::move(sub)); return *this; }
Command& Command::visible_alias(std::string alias) { aliases_.push_back(std::move(alias)); return *this; }
Command& Command::subcommand_required(bool required) { subcommand_required_ = required; return *this; }
Command& Command::arg_required_else_help(bool on) { arg_required_else_help_ = on; return *this; }
Command& Command::help_subcommand(bool on) { help_subcommand_ = on; return *this; }
Command& Command::bin_name(std::string name) { bin_name_ = std::move(name); return *this; }

// ---------------------------------------------------------------------------------------------
// Command entry points

std::variant<ArgMatches, Error> Command::try_get_matches(const std::vector<std::string>& args) const {
  // prepare returns a fresh copy on each call, which is why this method can be const; an already
  // prepared command is returned as is.
  const Command top = Parser::prepare(*this);
  return Parser(args).run(top);
}

ArgMatches Command::get_matches(int argc, char** argv) {
  // argv[0] may be missing or null, in which case the bin name set earlier is kept.
  if (argc > 0 && argv[0] != nullptr) {
    std::string_view program = argv[0];
    // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is kept:
    // "a/b/tool" gives "tool" and "tool" stays "tool". A trailing '/' leaves an empty tail, which
    // is ignored.
    std::string_view last = program.substr(program.rfind('/') + 1);
    if (!last.empty()) bin_name_ = std::string(last);
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::variant<ArgMatches, Error> result = try_get_matches(args);
  // exit never returns, so the std::get below is reached only when parsing succeeded.
  if (Error* error = std::get_if<Error>(&result)) error->exit();
  return std::get<ArgMatches>(std::move(result));
}

std::string Command::render_help(bool long_help) const {
  // Rendered from the prepared copy, so -h/--help, -V/--version and the "help" subcommand are
  // listed.
  return Renderer::help(Parser::prepare(*this), long_help);
}

// Unlike render_help, this passes the command unprepared.
std::string Command::render_usage() const { return "Usage: " + Renderer::usage(*this, true); }

// ---------------------------------------------------------------------------------------------
// Matches

bool ArgMatches::contains_id(std::string_view id) const {
  auto it = args_.find(id);
  // An id that is present but has no values counts as absent; switches always get a value from the
  // parser's defaults, so they always count.
  return it != args_.end() && !it->second.values.empty();
}

bool ArgMatches::explicitly_given(std::string_view id) const {
  auto it = args_.find(id);
  // explicit_ is set only when an occurrence is parsed; defaults leave it false.
  return it != args_.end() && it->second.explicit_;
}

std::optional<std::pair<std::string, const ArgMatches*>> ArgMatches::subcommand() const {
  if (!subcommand_) return std::nullopt;
  // The pointer refers to the shared matches owned by this object and stays valid while this
  // object lives.
  return std::make_pair(subcommand_name_, subcommand_.get());
}

Error missing_argument(std::string_view id) {
  // Only the message is built here; it is not formatted against any command.
  return Error(ErrorKind::MissingRequiredArgument,
               "The following required argument was not provided: " + std::string(id));
}

}  // namespace support::cli
