#include "libs/support/cli.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/terminal.h"

namespace support::cli {
namespace {

constexpr std::string_view help_command_about =
    "Print this message or the help of the given subcommand(s)";
// Long help puts each argument's text on its own lines, indented this far.
constexpr std::size_t long_help_indent = 10;

bool is_switch(ArgAction action) { return action != ArgAction::Set && action != ArgAction::Append; }

bool is_display_kind(ErrorKind kind) {
  return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ||
         kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

// "[possible values: a, b]", shown in help and in value errors.
std::string possible_values_list(const std::vector<std::string>& values) {
  return "[possible values: " + join(values, ", ") + "]";
}

// Appends `text`, indenting every line after the first by `indent` spaces (empty lines stay empty).
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (start != 0 && !line.empty()) out.append(indent, ' ');
    out += line;
    if (end == std::string_view::npos) return;
    out += '\n';
    start = end + 1;
  }
}

// The pieces of one occurrence's value: split at the delimiter when there is one.
std::vector<std::string_view> split_value(std::string_view raw, char delimiter) {
  std::vector<std::string_view> pieces;
  if (delimiter == 0) return {raw};
  std::size_t start = 0;
  while (true) {
    std::size_t end = raw.find(delimiter, start);
    if (end == std::string_view::npos) {
      pieces.push_back(raw.substr(start));
      return pieces;
    }
    pieces.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value parsers

ValueParser string_parser() {
  return [](std::string_view raw, ParseFailure&) -> std::optional<std::any> {
    return std::any(std::string(raw));
  };
}

ValueParser utf8_string_parser() {
  return [](std::string_view raw, ParseFailure& why) -> std::optional<std::any> {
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
      why.reason = ParseIntError(parsed.error).display();
      return std::nullopt;
    }
    return std::any(parsed.value);
  };
}

// ---------------------------------------------------------------------------------------------
// Builders

Arg::Arg(std::string id) : id_(std::move(id)) {}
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
Arg& Arg::conflicts_with(std::string id) { conflicts_.push_back(std::move(id)); return *this; }
Arg& Arg::allow_hyphen_values(bool allow) { allow_hyphen_ = allow; return *this; }
Arg& Arg::global(bool global) { global_ = global; return *this; }
Arg& Arg::trailing_var_arg(bool trailing) { trailing_ = trailing; return *this; }
Arg& Arg::multiple(bool multiple) { multiple_ = multiple; return *this; }

ArgGroup::ArgGroup(std::string id) : id_(std::move(id)) {}
ArgGroup& ArgGroup::arg(std::string id) { args_.push_back(std::move(id)); return *this; }
ArgGroup& ArgGroup::args(std::vector<std::string> ids) {
  for (std::string& id : ids) args_.push_back(std::move(id));
  return *this;
}
ArgGroup& ArgGroup::required(bool required) { required_ = required; return *this; }
ArgGroup& ArgGroup::multiple(bool multiple) { multiple_ = multiple; return *this; }

Command::Command(std::string name) : name_(std::move(name)) {}
Command& Command::version(std::string version) { version_ = std::move(version); return *this; }
Command& Command::about(std::string text) { about_ = std::move(text); return *this; }
Command& Command::arg(Arg arg) { args_.push_back(std::move(arg)); return *this; }
Command& Command::group(ArgGroup group) { groups_.push_back(std::move(group)); return *this; }
Command& Command::subcommand(Command sub) { subcommands_.push_back(std::move(sub)); return *this; }
Command& Command::visible_alias(std::string alias) { aliases_.push_back(std::move(alias)); return *this; }
Command& Command::subcommand_required(bool required) { subcommand_required_ = required; return *this; }
Command& Command::arg_required_else_help(bool on) { arg_required_else_help_ = on; return *this; }
Command& Command::help_subcommand(bool on) { help_subcommand_ = on; return *this; }
Command& Command::bin_name(std::string name) { bin_name_ = std::move(name); return *this; }

// ---------------------------------------------------------------------------------------------
// Help and usage

/// How commands and arguments are shown in help, usage lines and error messages.
class Renderer {
 public:
  static bool is_positional(const Arg& arg) { return arg.short_ == 0 && arg.long_.empty(); }
  static bool takes_value(const Arg& arg) { return is_positional(arg) || !is_switch(arg.action_); }

  /// "--start <START>", "--compress", "-x <X>", "<CSV_FILE>", "[TRACE]...".
  static std::string display(const Arg& arg) {
    std::string name = arg.value_name_;
    if (name.empty()) {
      for (char c : arg.id_) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (is_positional(arg)) {
      std::string out = arg.required_ ? "<" + name + ">" : "[" + name + "]";
      return arg.multiple_ ? out + "..." : out;
    }
    std::string out = arg.long_.empty() ? std::string{'-', arg.short_} : "--" + arg.long_;
    return takes_value(arg) ? out + " <" + name + ">" : out;
  }

  /// The name of the command in usage lines: "kmt tallar" for a subcommand being parsed.
  static const std::string& usage_name(const Command& cmd) {
    return cmd.bin_name_.empty() ? cmd.name_ : cmd.bin_name_;
  }

  static const Arg* find_arg(const Command& cmd, std::string_view id) {
    for (const Arg& arg : cmd.args_) {
      if (arg.id_ == id) return &arg;
    }
    return nullptr;
  }

  static bool has_long_help(const Command& cmd) {
    return std::any_of(cmd.args_.begin(), cmd.args_.end(),
                       [](const Arg& arg) { return !arg.long_help_.empty(); });
  }

  /// "<--types <EVENT_TYPES>|--profile <PROFILE>>".
  static std::string group_display(const Command& cmd, const ArgGroup& group);
  static std::string usage(const Command& cmd, bool options_tag);
  static std::string help(const Command& cmd, bool long_request);

 private:
  static bool in_required_group(const Command& cmd, const Arg& arg);
  static bool needs_options_tag(const Command& cmd);
  static void append_commands(std::string& out, const Command& cmd);
  static void append_args(std::string& out, const std::vector<const Arg*>& args, bool use_long);
  static std::string arg_text(const Arg& arg, bool use_long);
};

bool Renderer::in_required_group(const Command& cmd, const Arg& arg) {
  return std::any_of(cmd.groups_.begin(), cmd.groups_.end(), [&](const ArgGroup& group) {
    return group.required_ && std::find(group.args_.begin(), group.args_.end(), arg.id_) != group.args_.end();
  });
}

// "[OPTIONS]" stands for the options that are neither required nor built in.
bool Renderer::needs_options_tag(const Command& cmd) {
  return std::any_of(cmd.args_.begin(), cmd.args_.end(), [&](const Arg& arg) {
    return !is_positional(arg) && arg.action_ != ArgAction::Help && arg.action_ != ArgAction::Version &&
           !arg.required_ && !in_required_group(cmd, arg);
  });
}

std::string Renderer::group_display(const Command& cmd, const ArgGroup& group) {
  std::vector<std::string> members;
  for (const std::string& id : group.args_) {
    if (const Arg* arg = find_arg(cmd, id)) members.push_back(display(*arg));
  }
  return "<" + join(members, "|") + ">";
}

std::string Renderer::usage(const Command& cmd, bool options_tag) {
  std::string out = usage_name(cmd);
  if (options_tag && needs_options_tag(cmd)) out += " [OPTIONS]";
  for (const Arg& arg : cmd.args_) {
    if (!is_positional(arg) && arg.required_) out += " " + display(arg);
  }
  for (const ArgGroup& group : cmd.groups_) {
    bool member_required = std::any_of(group.args_.begin(), group.args_.end(), [&](const std::string& id) {
      const Arg* arg = find_arg(cmd, id);
      return arg != nullptr && arg->required_;
    });
    if (group.required_ && !member_required) out += " " + group_display(cmd, group);
  }
  for (const Arg& arg : cmd.args_) {
    if (is_positional(arg)) out += " " + display(arg);
  }
  if (!cmd.subcommands_.empty()) out += cmd.subcommand_required_ ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string Renderer::help(const Command& cmd, bool long_request) {
  const bool use_long = long_request && has_long_help(cmd);
  std::string out;
  if (!cmd.about_.empty()) out += cmd.about_ + "\n\n";
  out += "Usage: " + usage(cmd, true);
  if (!cmd.subcommands_.empty()) {
    out += "\n\nCommands:\n";
    append_commands(out, cmd);
  }
  std::vector<const Arg*> positionals;
  std::vector<const Arg*> options;
  for (const Arg& arg : cmd.args_) (is_positional(arg) ? positionals : options).push_back(&arg);
  if (!positionals.empty()) {
    out += "\n\nArguments:\n";
    append_args(out, positionals, use_long);
  }
  if (!options.empty()) {
    out += "\n\nOptions:\n";
    append_args(out, options, use_long);
  }
  out += '\n';
  return out;
}

void Renderer::append_commands(std::string& out, const Command& cmd) {
  std::size_t longest = 0;
  for (const Command& sub : cmd.subcommands_) longest = std::max(longest, sub.name_.size());
  for (const Command& sub : cmd.subcommands_) {
    if (&sub != &cmd.subcommands_.front()) out += '\n';
    std::string text = sub.about_;
    if (!sub.aliases_.empty()) {
      text += (text.empty() ? "[aliases: " : " [aliases: ") + join(sub.aliases_, ", ") + "]";
    }
    out += "  " + sub.name_;
    if (text.empty()) continue;
    out.append(longest + 2 - sub.name_.size(), ' ');
    append_indented(out, text, 2 + longest + 2);
  }
}

// The help text of an argument with its default and possible values.
std::string Renderer::arg_text(const Arg& arg, bool use_long) {
  std::string text = use_long && !arg.long_help_.empty() ? arg.long_help_ : arg.help_;
  std::vector<std::string> specs;
  if (arg.default_ && takes_value(arg)) specs.push_back("[default: " + *arg.default_ + "]");
  if (!arg.possible_values_.empty()) specs.push_back(possible_values_list(arg.possible_values_));
  if (specs.empty()) return text;
  if (!text.empty()) text += use_long ? "\n\n" : " ";
  return text + join(specs, " ");
}

// Short help aligns the texts in one column; long help puts them under each argument.
void Renderer::append_args(std::string& out, const std::vector<const Arg*>& args, bool use_long) {
  std::size_t longest = 0;
  for (const Arg* arg : args) longest = std::max(longest, display(*arg).size());
  const bool positionals = is_positional(*args.front());
  const std::size_t column = 2 + (positionals ? 0 : 4) + longest + 2;
  for (const Arg* arg : args) {
    if (arg != args.front()) out += use_long ? "\n\n" : "\n";
    std::string head = "  ";
    if (!arg->long_.empty()) head += arg->short_ != 0 ? std::string{'-', arg->short_, ',', ' '} : "    ";
    head += display(*arg);
    out += head;
    std::string text = arg_text(*arg, use_long);
    if (text.empty()) continue;
    if (use_long) {
      out += '\n';
      out.append(long_help_indent, ' ');
      append_indented(out, text, long_help_indent);
      continue;
    }
    out.append(column > head.size() ? column - head.size() : 2, ' ');
    append_indented(out, text, column);
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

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

Parser::Level::Level(const Command& command) : cmd(command) {
  for (const Arg& arg : cmd.args_) {
    if (Renderer::is_positional(arg)) positionals.push_back(&arg);
  }
}

Command Parser::help_command() {
  Command help("help");
  help.about(std::string(help_command_about));
  help.arg(Arg("subcommand").value_name("COMMAND").multiple(true).help("Print help for the subcommand(s)"));
  help.help_command_ = true;
  return help;
}

Command Parser::prepare(const Command& cmd) {
  if (cmd.prepared_) return cmd;
  Command out = cmd;
  out.prepared_ = true;
  if (!cmd.help_command_ && Renderer::find_arg(cmd, "help") == nullptr) {
    Arg help = Arg("help").short_name('h').long_name("help").action(ArgAction::Help).help("Print help");
    if (Renderer::has_long_help(cmd)) {
      help.help("Print help (see more with '--help')").long_help("Print help (see a summary with '-h')");
    }
    out.args_.push_back(std::move(help));
  }
  if (!cmd.version_.empty() && Renderer::find_arg(cmd, "version") == nullptr) {
    out.arg(Arg("version").short_name('V').long_name("version").action(ArgAction::Version)
                .help("Print version"));
  }
  if (!cmd.subcommands_.empty() && cmd.help_subcommand_) out.subcommands_.push_back(help_command());
  return out;
}

// The subcommand as parsed: named by its path in usage lines, with the parent's global args.
Command Parser::prepare_subcommand(const Command& parent, const Command& sub) {
  Command out = sub;
  out.bin_name_ = Renderer::usage_name(parent) + " " + sub.name_;
  // The built-in help takes only subcommand names.
  if (sub.help_command_) return prepare(out);
  for (const Arg& arg : parent.args_) {
    if (arg.global_ && Renderer::find_arg(out, arg.id_) == nullptr) out.args_.push_back(arg);
  }
  return prepare(out);
}

const Arg* Parser::find_long(const Command& cmd, std::string_view name) {
  for (const Arg& arg : cmd.args_) {
    if (!arg.long_.empty() && arg.long_ == name) return &arg;
  }
  return nullptr;
}

const Arg* Parser::find_short(const Command& cmd, char c) {
  for (const Arg& arg : cmd.args_) {
    if (arg.short_ != 0 && arg.short_ == c) return &arg;
  }
  return nullptr;
}

const Command* Parser::find_subcommand(const Command& cmd, std::string_view name) {
  for (const Command& sub : cmd.subcommands_) {
    if (sub.name_ == name) return &sub;
    if (std::find(sub.aliases_.begin(), sub.aliases_.end(), name) != sub.aliases_.end()) return &sub;
  }
  return nullptr;
}

// Whether a short cluster (without its '-') is made of short options: every character up to
// the first option that takes a value (the rest being that value) names one.
bool Parser::names_only_shorts(const Command& cmd, std::string_view cluster) {
  for (char c : cluster) {
    const Arg* arg = find_short(cmd, c);
    if (arg == nullptr) return false;
    if (Renderer::takes_value(*arg)) return true;
  }
  return true;
}

// Whether `arg` would be read as an option (or as "--") rather than as a value.
bool Parser::names_option(const Command& cmd, std::string_view arg) {
  if (arg == "--") return true;
  if (arg.starts_with("--")) return find_long(cmd, arg.substr(2, arg.find('=') - 2)) != nullptr;
  return arg.size() > 1 && arg[0] == '-' && names_only_shorts(cmd, arg.substr(1));
}

bool Parser::next_takes_hyphen(const Level& lv) {
  return lv.next_positional < lv.positionals.size() && lv.positionals[lv.next_positional]->allow_hyphen_;
}

Error Parser::fail(const Command& cmd, ErrorKind kind, std::string message) {
  Error error(kind, std::move(message));
  error.format(cmd);
  return error;
}

std::variant<ArgMatches, Error> Parser::run(const Command& top) {
  Level lv(top);
  if (Failure failure = parse_level(lv)) return std::move(*failure);
  return std::move(lv.matches);
}

Parser::Failure Parser::parse_level(Level& lv) {
  if (Failure failure = parse_args(lv)) return failure;
  if (Failure failure = apply_defaults(lv)) return failure;
  return validate(lv);
}

Parser::Failure Parser::parse_args(Level& lv) {
  while (next_ < args_.size()) {
    std::string_view arg = args_[next_++];
    if (lv.trailing || lv.escaped) {
      if (Failure failure = push_positional(lv, arg)) return failure;
      continue;
    }
    if (arg == "--") {
      lv.escaped = true;
      continue;
    }
    if (const Command* sub = find_subcommand(lv.cmd, arg)) return parse_subcommand(lv, *sub);
    Failure failure;
    if (arg.starts_with("--")) {
      failure = parse_long(lv, arg);
    } else if (arg.size() > 1 && arg[0] == '-') {
      failure = parse_short(lv, arg);
    } else {
      failure = push_positional(lv, arg);
    }
    if (failure) return failure;
  }
  return std::nullopt;
}

Parser::Failure Parser::parse_long(Level& lv, std::string_view arg) {
  std::string_view body = arg.substr(2);
  std::size_t equals = body.find('=');
  std::string_view name = body.substr(0, equals);
  const Arg* option = find_long(lv.cmd, name);
  if (option == nullptr) {
    if (next_takes_hyphen(lv)) return push_positional(lv, arg);
    return fail(lv.cmd, ErrorKind::UnknownArgument, "unexpected argument '--" + lossy_utf8(name) + "' found");
  }
  if (!Renderer::takes_value(*option)) {
    if (equals == std::string_view::npos) return set_switch(lv, *option, true);
    return fail(lv.cmd, ErrorKind::TooManyValues,
                "unexpected value '" + lossy_utf8(body.substr(equals + 1)) + "' for '--" + option->long_ +
                    "' found; no more were expected");
  }
  if (equals != std::string_view::npos) return add_value(lv, *option, body.substr(equals + 1));
  return take_option_value(lv, *option);
}

Parser::Failure Parser::parse_short(Level& lv, std::string_view arg) {
  std::string_view cluster = arg.substr(1);
  if (!names_only_shorts(lv.cmd, cluster) && next_takes_hyphen(lv)) return push_positional(lv, arg);
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const Arg* option = find_short(lv.cmd, cluster[i]);
    if (option == nullptr) {
      return fail(lv.cmd, ErrorKind::UnknownArgument,
                  "unexpected argument '-" + lossy_utf8(cluster.substr(i, 1)) + "' found");
    }
    if (!Renderer::takes_value(*option)) {
      if (Failure failure = set_switch(lv, *option, false)) return failure;
      continue;
    }
    std::string_view rest = cluster.substr(i + 1);
    if (rest.starts_with('=')) return add_value(lv, *option, rest.substr(1));
    if (!rest.empty()) return add_value(lv, *option, rest);
    return take_option_value(lv, *option);
  }
  return std::nullopt;
}

// The value of an option given apart: the next argument, unless that one names an option.
Parser::Failure Parser::take_option_value(Level& lv, const Arg& arg) {
  if (next_ < args_.size() && !names_option(lv.cmd, args_[next_])) return add_value(lv, arg, args_[next_++]);
  std::string message = "a value is required for '" + Renderer::display(arg) + "' but none was supplied";
  if (!arg.possible_values_.empty()) message += "\n  " + possible_values_list(arg.possible_values_);
  return fail(lv.cmd, ErrorKind::InvalidValue, std::move(message));
}

Parser::Failure Parser::push_positional(Level& lv, std::string_view arg) {
  if (lv.next_positional >= lv.positionals.size()) {
    if (!lv.cmd.subcommands_.empty()) {
      return fail(lv.cmd, ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + lossy_utf8(arg) + "'");
    }
    return fail(lv.cmd, ErrorKind::UnknownArgument, "unexpected argument '" + lossy_utf8(arg) + "' found");
  }
  const Arg& positional = *lv.positionals[lv.next_positional];
  if (Failure failure = add_value(lv, positional, arg)) return failure;
  if (positional.trailing_) lv.trailing = true;
  if (!positional.multiple_) ++lv.next_positional;
  return std::nullopt;
}

Parser::Failure Parser::parse_subcommand(Level& lv, const Command& sub) {
  if (sub.help_command_) return show_help_of_path(lv);
  const Command command = prepare_subcommand(lv.cmd, sub);
  Level child(command);
  if (Failure failure = parse_level(child)) return failure;
  // Global values show on both levels; the ones given deeper win.
  for (const Arg& arg : lv.cmd.args_) {
    if (!arg.global_) continue;
    auto it = child.matches.args_.find(arg.id_);
    if (it != child.matches.args_.end() && it->second.explicit_) {
      lv.matches.args_[arg.id_] = it->second;
    } else if (given(lv, arg.id_)) {
      child.matches.args_[arg.id_] = lv.matches.args_.find(arg.id_)->second;
    }
  }
  lv.matches.subcommand_name_ = sub.name_;
  lv.matches.subcommand_ = std::make_shared<ArgMatches>(std::move(child.matches));
  return std::nullopt;
}

// "help [COMMAND]...": the long help of the command that the names lead to.
Parser::Failure Parser::show_help_of_path(const Level& lv) {
  Command current = lv.cmd;
  while (next_ < args_.size()) {
    std::string_view name = args_[next_++];
    const Command* sub = find_subcommand(current, name);
    if (sub == nullptr) {
      return fail(current, ErrorKind::InvalidSubcommand,
                  "unrecognized subcommand '" + lossy_utf8(name) + "'");
    }
    Command next = prepare_subcommand(current, *sub);
    current = std::move(next);
  }
  return Error(ErrorKind::DisplayHelp, Renderer::help(current, true));
}

// The slot of `arg` for one more occurrence; `repeated` tells whether it was given before.
ArgMatches::Values& Parser::occurrence(Level& lv, const Arg& arg, bool& repeated) {
  ArgMatches::Values& slot = lv.matches.args_[arg.id_];
  repeated = slot.explicit_;
  if (!repeated) {
    slot.values.clear();
    slot.explicit_ = true;
    slot.order = lv.given++;
  }
  return slot;
}

Parser::Failure Parser::set_switch(Level& lv, const Arg& arg, bool long_form) {
  if (arg.action_ == ArgAction::Help) {
    const bool long_help = long_form && Renderer::has_long_help(lv.cmd);
    return Error(ErrorKind::DisplayHelp, Renderer::help(lv.cmd, long_help));
  }
  if (arg.action_ == ArgAction::Version) {
    return Error(ErrorKind::DisplayVersion, lv.cmd.name_ + " " + lv.cmd.version_ + "\n");
  }
  bool repeated = false;
  ArgMatches::Values& slot = occurrence(lv, arg, repeated);
  if (repeated) {
    return fail(lv.cmd, ErrorKind::ArgumentConflict,
                "the argument '" + Renderer::display(arg) + "' cannot be used multiple times");
  }
  slot.values.emplace_back(arg.action_ == ArgAction::SetTrue);
  return std::nullopt;
}

Parser::Failure Parser::add_value(Level& lv, const Arg& arg, std::string_view raw) {
  bool repeated = false;
  ArgMatches::Values& slot = occurrence(lv, arg, repeated);
  const bool once = Renderer::is_positional(arg) ? !arg.multiple_ : arg.action_ == ArgAction::Set;
  if (repeated && once) {
    return fail(lv.cmd, ErrorKind::ArgumentConflict,
                "the argument '" + Renderer::display(arg) + "' cannot be used multiple times");
  }
  for (std::string_view piece : split_value(raw, arg.delimiter_)) {
    if (Failure failure = add_piece(lv, arg, piece, slot)) return failure;
  }
  return std::nullopt;
}

// Checks one value against the possible values, then turns it into its typed value.
Parser::Failure Parser::add_piece(const Level& lv, const Arg& arg, std::string_view piece,
                                  ArgMatches::Values& slot) {
  const std::string name = Renderer::display(arg);
  const std::vector<std::string>& possible = arg.possible_values_;
  if (!possible.empty() && std::find(possible.begin(), possible.end(), piece) == possible.end()) {
    std::string message = piece.empty() ? "a value is required for '" + name + "' but none was supplied"
                                         : "invalid value '" + lossy_utf8(piece) + "' for '" + name + "'";
    return fail(lv.cmd, ErrorKind::InvalidValue, message + "\n  " + possible_values_list(possible));
  }
  ParseFailure why;
  std::optional<std::any> value;
  if (arg.parser_) {
    value = arg.parser_(piece, why);
  } else {
    value.emplace(std::string(piece));
  }
  if (value) {
    slot.values.push_back(std::move(*value));
    return std::nullopt;
  }
  switch (why.kind) {
    case ErrorKind::InvalidUtf8:
      return fail(lv.cmd, why.kind, "invalid UTF-8 was detected in one or more arguments");
    case ErrorKind::InvalidValue:
      return fail(lv.cmd, why.kind, "a value is required for '" + name + "' but none was supplied");
    default:
      break;
  }
  std::string message = "invalid value '" + lossy_utf8(piece) + "' for '" + name + "'";
  if (!why.reason.empty()) message += ": " + why.reason;
  return fail(lv.cmd, why.kind, std::move(message));
}

Parser::Failure Parser::apply_defaults(Level& lv) {
  for (const Arg& arg : lv.cmd.args_) {
    auto it = lv.matches.args_.find(arg.id_);
    if (it != lv.matches.args_.end() && !it->second.values.empty()) continue;
    if (arg.action_ == ArgAction::SetTrue || arg.action_ == ArgAction::SetFalse) {
      lv.matches.args_[arg.id_].values.emplace_back(arg.action_ == ArgAction::SetFalse);
      continue;
    }
    if (!arg.default_ || !Renderer::takes_value(arg)) continue;
    ArgMatches::Values& slot = lv.matches.args_[arg.id_];
    for (std::string_view piece : split_value(*arg.default_, arg.delimiter_)) {
      if (Failure failure = add_piece(lv, arg, piece, slot)) return failure;
    }
  }
  return std::nullopt;
}

bool Parser::given(const Level& lv, std::string_view id) {
  auto it = lv.matches.args_.find(id);
  return it != lv.matches.args_.end() && it->second.explicit_;
}

Parser::Failure Parser::validate(Level& lv) {
  const bool has_subcommand = lv.matches.subcommand_ != nullptr;
  if (!has_subcommand && lv.cmd.arg_required_else_help_ && lv.given == 0) {
    return Error(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, Renderer::help(lv.cmd, false));
  }
  if (!has_subcommand && lv.cmd.subcommand_required_) {
    std::vector<std::string> names;
    for (const Command& sub : lv.cmd.subcommands_) names.push_back(sub.name_);
    return fail(lv.cmd, ErrorKind::MissingSubcommand,
                "'" + Renderer::usage_name(lv.cmd) + "' requires a subcommand but one was not provided\n" +
                    "  [subcommands: " + join(names, ", ") + "]");
  }
  if (Failure failure = check_conflicts(lv)) return failure;
  return check_required(lv);
}

// Whether two different given args exclude each other: declared conflicts (either way, also
// through a group id) or membership of one group that takes a single member.
bool Parser::conflict(const Command& cmd, const Arg& a, const Arg& b) {
  auto in_group = [&](const ArgGroup& group, const Arg& arg) {
    return std::find(group.args_.begin(), group.args_.end(), arg.id_) != group.args_.end();
  };
  auto names = [&](const std::string& id, const Arg& arg) {
    if (id == arg.id_) return true;
    return std::any_of(cmd.groups_.begin(), cmd.groups_.end(),
                       [&](const ArgGroup& group) { return group.id_ == id && in_group(group, arg); });
  };
  for (const std::string& id : a.conflicts_) {
    if (names(id, b)) return true;
  }
  for (const std::string& id : b.conflicts_) {
    if (names(id, a)) return true;
  }
  return std::any_of(cmd.groups_.begin(), cmd.groups_.end(), [&](const ArgGroup& group) {
    return !group.multiple_ && in_group(group, a) && in_group(group, b);
  });
}

Parser::Failure Parser::check_conflicts(const Level& lv) {
  std::vector<const Arg*> given_args;
  for (const Arg& arg : lv.cmd.args_) {
    if (given(lv, arg.id_)) given_args.push_back(&arg);
  }
  std::sort(given_args.begin(), given_args.end(), [&](const Arg* a, const Arg* b) {
    return lv.matches.args_.find(a->id_)->second.order < lv.matches.args_.find(b->id_)->second.order;
  });
  for (const Arg* a : given_args) {
    std::vector<std::string> others;
    for (const Arg* b : given_args) {
      if (b != a && conflict(lv.cmd, *a, *b)) others.push_back(Renderer::display(*b));
    }
    if (others.empty()) continue;
    std::string message = "the argument '" + Renderer::display(*a) + "' cannot be used with";
    message += others.size() == 1 ? " '" + others.front() + "'" : ":\n  " + join(others, "\n  ");
    return fail(lv.cmd, ErrorKind::ArgumentConflict, std::move(message));
  }
  return std::nullopt;
}

// Lists the missing options, then the required groups with no member given, then positionals.
Parser::Failure Parser::check_required(const Level& lv) {
  auto missing_arg = [&](const Arg& arg) { return arg.required_ && !given(lv, arg.id_); };
  std::vector<std::string> missing;
  for (const Arg& arg : lv.cmd.args_) {
    if (!Renderer::is_positional(arg) && missing_arg(arg)) missing.push_back(Renderer::display(arg));
  }
  auto given_id = [&](const std::string& id) { return given(lv, id); };
  for (const ArgGroup& group : lv.cmd.groups_) {
    if (group.required_ && std::none_of(group.args_.begin(), group.args_.end(), given_id)) {
      missing.push_back(Renderer::group_display(lv.cmd, group));
    }
  }
  for (const Arg& arg : lv.cmd.args_) {
    if (Renderer::is_positional(arg) && missing_arg(arg)) missing.push_back(Renderer::display(arg));
  }
  if (missing.empty()) return std::nullopt;
  return fail(lv.cmd, ErrorKind::MissingRequiredArgument,
              "the following required arguments were not provided:\n  " + join(missing, "\n  "));
}

// ---------------------------------------------------------------------------------------------
// Command entry points

std::variant<ArgMatches, Error> Command::try_get_matches(const std::vector<std::string>& args) const {
  const Command top = Parser::prepare(*this);
  return Parser(args).run(top);
}

ArgMatches Command::get_matches(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) {
    std::string_view program = argv[0];
    std::string_view last = program.substr(program.rfind('/') + 1);
    if (!last.empty()) bin_name_ = std::string(last);
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::variant<ArgMatches, Error> result = try_get_matches(args);
  if (Error* error = std::get_if<Error>(&result)) error->exit();
  return std::get<ArgMatches>(std::move(result));
}

std::string Command::render_help(bool long_help) const {
  return Renderer::help(Parser::prepare(*this), long_help);
}

std::string Command::render_usage() const { return "Usage: " + Renderer::usage(*this, true); }

// ---------------------------------------------------------------------------------------------
// Errors and matches

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  if (is_display_kind(kind_)) rendered_ = message_;
}

Error& Error::format(const Command& cmd) {
  if (is_display_kind(kind_)) return *this;
  rendered_ = "error: " + message_ + "\n\nUsage: " + Renderer::usage(cmd, false) +
              "\n\nFor more information, try '--help'.\n";
  return *this;
}

int Error::exit_code() const {
  return kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion ? 0 : 2;
}

void Error::exit() const {
  if (exit_code() == 0) {
    out().write(rendered_);
    if (!out().flush()) {
      internal_failure(std::string("failed printing to stdout: ") + OsError(out().error()).display());
    }
    std::exit(0);
  }
  write_stderr(rendered_.empty() ? "error: " + message_ + "\n" : rendered_);
  std::exit(2);
}

bool ArgMatches::contains_id(std::string_view id) const {
  auto it = args_.find(id);
  return it != args_.end() && !it->second.values.empty();
}

bool ArgMatches::explicitly_given(std::string_view id) const {
  auto it = args_.find(id);
  return it != args_.end() && it->second.explicit_;
}

std::optional<std::pair<std::string, const ArgMatches*>> ArgMatches::subcommand() const {
  if (!subcommand_) return std::nullopt;
  return std::make_pair(subcommand_name_, subcommand_.get());
}

Error missing_argument(std::string_view id) {
  return Error(ErrorKind::MissingRequiredArgument,
               "The following required argument was not provided: " + std::string(id));
}

}  // namespace support::cli
