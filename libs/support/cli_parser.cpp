/*
 * Parses a command line against a prepared Command, keeping one Level of state per command
 * entered. parse_level runs parse_args, then apply_defaults, then validate, so defaults never
 * count as given and the checks see the final values. A subcommand name opens a child Level that
 * reads on from the same cursor next_ and takes the rest of the arguments; the child is parsed and
 * validated before its parent's defaults and checks run, and global values are copied between the
 * two. Every error is formatted against the command it arose in and is carried up as a Failure;
 * help and version requests travel the same way.
 */
#include "libs/support/cli_parser.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "libs/support/cli_render.h"
#include "libs/support/error.h"
#include "libs/support/terminal.h"

namespace support::cli {
namespace {

using internal::join;
using internal::possible_values_list;

constexpr std::string_view help_command_about =
    "Print this message or the help of the given subcommand(s)";

// The pieces of one occurrence's value: split at the delimiter when there is one.
std::vector<std::string_view> split_value(std::string_view raw, char delimiter) {
  std::vector<std::string_view> pieces;
  // Without a delimiter the raw text is one piece, and an empty value stays one empty piece.
  if (delimiter == 0) return {raw};
  std::size_t start = 0;
  // With ',' as the delimiter, "a,,b" gives "a", "", "b" and "a," gives "a", ""; an empty raw text
  // still gives one empty piece.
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

Parser::Level::Level(const Command& command) : cmd(command) {
  for (const Arg& arg : cmd.args_) {
    // Positionals are filled in declaration order; the pointers point into cmd.args_, so the
    // command must outlive the Level and must not change its args.
    if (Renderer::is_positional(arg)) positionals.push_back(&arg);
  }
}

Command Parser::help_command() {
  Command help("help");
  help.about(std::string(help_command_about));
  // This positional only describes "help" in its own help and usage; show_help_of_path reads the
  // names itself.
  help.arg(Arg("subcommand").value_name("COMMAND").multiple(true).help("Print help for the subcommand(s)"));
  // This flag keeps prepare from adding -h/--help to this command and makes parse_subcommand
  // divert to show_help_of_path.
  help.help_command_ = true;
  return help;
}

Command Parser::prepare(const Command& cmd) {
  // prepared_ makes repeated preparing a no-op, so the built-in args are never added twice.
  if (cmd.prepared_) return cmd;
  Command out = cmd;
  out.prepared_ = true;
  // A declared arg with the id "help" replaces the built-in one.
  if (!cmd.help_command_ && Renderer::find_arg(cmd, "help") == nullptr) {
    Arg help = Arg("help").short_name('h').long_name("help").action(ArgAction::Help).help("Print help");
    // When any arg has a long help, -h and --help say different things, and their texts point at
    // each other.
    if (Renderer::has_long_help(cmd)) {
      help.help("Print help (see more with '--help')").long_help("Print help (see a summary with '-h')");
    }
    out.args_.push_back(std::move(help));
  }
  if (!cmd.version_.empty() && Renderer::find_arg(cmd, "version") == nullptr) {
    out.arg(Arg("version").short_name('V').long_name("version").action(ArgAction::Version)
                .help("Print version"));
  }
  // The built-in help comes after the declared subcommands, so a declared subcommand named "help"
  // is found first.
  if (!cmd.subcommands_.empty() && cmd.help_subcommand_) out.subcommands_.push_back(help_command());
  return out;
}

// The subcommand as parsed: named by its path in usage lines, with the parent's global args.
Command Parser::prepare_subcommand(const Command& parent, const Command& sub) {
  Command out = sub;
  // The bin name becomes the parent's usage name followed by this name, so errors at deeper levels
  // show the whole path.
  out.bin_name_ = Renderer::usage_name(parent) + " " + sub.name_;
  // The built-in help takes only subcommand names.
  if (sub.help_command_) return prepare(out);
  for (const Arg& arg : parent.args_) {
    // The subcommand's own arg with the same id wins. The parent was itself prepared this way, so
    // globals from every ancestor reach deeper levels.
    if (arg.global_ && Renderer::find_arg(out, arg.id_) == nullptr) out.args_.push_back(arg);
  }
  return prepare(out);
}

const Arg* Parser::find_long(const Command& cmd, std::string_view name) {
  for (const Arg& arg : cmd.args_) {
    // Args without a long name are skipped, so an empty name, as in "--=x", matches nothing.
    if (!arg.long_.empty() && arg.long_ == name) return &arg;
  }
  return nullptr;
}

const Arg* Parser::find_short(const Command& cmd, char c) {
  for (const Arg& arg : cmd.args_) {
    // A short name of 0 means the arg has none.
    if (arg.short_ != 0 && arg.short_ == c) return &arg;
  }
  return nullptr;
}

const Command* Parser::find_subcommand(const Command& cmd, std::string_view name) {
  for (const Command& sub : cmd.subcommands_) {
    // The first match in declaration order wins, and aliases match too; the matches still record
    // the real name.
    if (sub.name_ == name) return &sub;
    if (std::find(sub.aliases_.begin(), sub.aliases_.end(), name) != sub.aliases_.end()) return &sub;
  }
  return nullptr;
}

// Whether a short cluster (without its '-') is made of short options: every character up to
// the first option that takes a value (the rest being that value) names one.
bool Parser::names_only_shorts(const Command& cmd, std::string_view cluster) {
  // With -c a switch and -f taking a value, "cfx" gives true (x is the value of -f), while "cz"
  // gives false when there is no -z; an empty cluster gives true.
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
  // Without '=', find gives npos and npos - 2 makes substr take the whole rest, so "--name" and
  // "--name=v" both look up "name".
  if (arg.starts_with("--")) return find_long(cmd, arg.substr(2, arg.find('=') - 2)) != nullptr;
  // "-" alone is never an option, so it can serve as a value.
  return arg.size() > 1 && arg[0] == '-' && names_only_shorts(cmd, arg.substr(1));
}

bool Parser::next_takes_hyphen(const Level& lv) {
  return lv.next_positional < lv.positionals.size() && lv.positionals[lv.next_positional]->allow_hyphen_;
}

Error Parser::fail(const Command& cmd, ErrorKind kind, std::string message) {
  Error error(kind, std::move(message));
  // Formatting at once keeps the usage of the command where the error arose, even after the error
  // has passed up through its parents.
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
  // next_ is shared by all levels: a subcommand keeps reading from where its parent stopped.
  while (next_ < args_.size()) {
    std::string_view arg = args_[next_++];
    // Checked before "--", so once escaped, a second "--" becomes a positional value.
    if (lv.trailing || lv.escaped) {
      if (Failure failure = push_positional(lv, arg)) return failure;
      continue;
    }
    if (arg == "--") {
      lv.escaped = true;
      continue;
    }
    // Subcommand names are looked up before options and positionals, and the child takes the rest,
    // so this level's loop ends here.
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
    // The whole text, including any "=value", becomes the positional's value.
    if (next_takes_hyphen(lv)) return push_positional(lv, arg);
    return fail(lv.cmd, ErrorKind::UnknownArgument, "unexpected argument '--" + lossy_utf8(name) + "' found");
  }
  if (!Renderer::takes_value(*option)) {
    // A switch takes no "=value": "--verbose=x" is a TooManyValues error.
    if (equals == std::string_view::npos) return set_switch(lv, *option, true);
    return fail(lv.cmd, ErrorKind::TooManyValues,
                "unexpected value '" + lossy_utf8(body.substr(equals + 1)) + "' for '--" + option->long_ +
                    "' found; no more were expected");
  }
  // "--opt=" gives an empty value, which goes on to the possible-values check and the value
  // parser.
  if (equals != std::string_view::npos) return add_value(lv, *option, body.substr(equals + 1));
  return take_option_value(lv, *option);
}

Parser::Failure Parser::parse_short(Level& lv, std::string_view arg) {
  std::string_view cluster = arg.substr(1);
  // For example "-5", when there is no -5 option and the next positional allows hyphens, is that
  // positional's value as a whole.
  if (!names_only_shorts(lv.cmd, cluster) && next_takes_hyphen(lv)) return push_positional(lv, arg);
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const Arg* option = find_short(lv.cmd, cluster[i]);
    if (option == nullptr) {
      // Switches earlier in the cluster are already recorded, but the parse fails anyway.
      return fail(lv.cmd, ErrorKind::UnknownArgument,
                  "unexpected argument '-" + lossy_utf8(cluster.substr(i, 1)) + "' found");
    }
    if (!Renderer::takes_value(*option)) {
      if (Failure failure = set_switch(lv, *option, false)) return failure;
      continue;
    }
    std::string_view rest = cluster.substr(i + 1);
    // "-o=v" and "-ov" both give "v"; "-o" alone takes the next argument.
    if (rest.starts_with('=')) return add_value(lv, *option, rest.substr(1));
    if (!rest.empty()) return add_value(lv, *option, rest);
    return take_option_value(lv, *option);
  }
  return std::nullopt;
}

// The value of an option given apart: the next argument, unless that one names an option.
Parser::Failure Parser::take_option_value(Level& lv, const Arg& arg) {
  // "-o -x" fails when -x is an option, even though it could be read as a value; "-o -5" takes
  // "-5" when no -5 option exists.
  if (next_ < args_.size() && !names_option(lv.cmd, args_[next_])) return add_value(lv, arg, args_[next_++]);
  std::string message = "a value is required for '" + Renderer::display(arg) + "' but none was supplied";
  if (!arg.possible_values_.empty()) message += "\n  " + possible_values_list(arg.possible_values_);
  return fail(lv.cmd, ErrorKind::InvalidValue, std::move(message));
}

Parser::Failure Parser::push_positional(Level& lv, std::string_view arg) {
  // Once every positional is filled, the error kind depends on whether the command has
  // subcommands.
  if (lv.next_positional >= lv.positionals.size()) {
    if (!lv.cmd.subcommands_.empty()) {
      return fail(lv.cmd, ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + lossy_utf8(arg) + "'");
    }
    return fail(lv.cmd, ErrorKind::UnknownArgument, "unexpected argument '" + lossy_utf8(arg) + "' found");
  }
  const Arg& positional = *lv.positionals[lv.next_positional];
  if (Failure failure = add_value(lv, positional, arg)) return failure;
  if (positional.trailing_) lv.trailing = true;
  // A multiple positional stays current, so it absorbs every later positional value.
  if (!positional.multiple_) ++lv.next_positional;
  return std::nullopt;
}

Parser::Failure Parser::parse_subcommand(Level& lv, const Command& sub) {
  // The built-in help gets no Level of its own; it ends the parse with a help request.
  if (sub.help_command_) return show_help_of_path(lv);
  const Command command = prepare_subcommand(lv.cmd, sub);
  Level child(command);
  // A failure in the child returns at once, so the subcommand is validated before its parent.
  if (Failure failure = parse_level(child)) return failure;
  // Global values show on both levels; the ones given deeper win.
  for (const Arg& arg : lv.cmd.args_) {
    if (!arg.global_) continue;
    auto it = child.matches.args_.find(arg.id_);
    // A global given in the child overrides the parent's value; otherwise a value given at the
    // parent is copied down. When neither level was given it, each keeps its own default.
    if (it != child.matches.args_.end() && it->second.explicit_) {
      // The parent's validation runs after this, so a global given in the subcommand counts as
      // given in the parent's conflict and required checks.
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
  // A copy is made because each step replaces `current` with a newly prepared subcommand.
  Command current = lv.cmd;
  while (next_ < args_.size()) {
    std::string_view name = args_[next_++];
    const Command* sub = find_subcommand(current, name);
    if (sub == nullptr) {
      // The error is formatted against the level that lacks the name.
      return fail(current, ErrorKind::InvalidSubcommand,
                  "unrecognized subcommand '" + lossy_utf8(name) + "'");
    }
    Command next = prepare_subcommand(current, *sub);
    current = std::move(next);
  }
  // Always the long help, with the DisplayHelp kind, so it exits with status 0; every later
  // argument, options included, is read as a name.
  return Error(ErrorKind::DisplayHelp, Renderer::help(current, true));
}

// The slot of `arg` for one more occurrence; `repeated` tells whether it was given before.
ArgMatches::Values& Parser::occurrence(Level& lv, const Arg& arg, bool& repeated) {
  ArgMatches::Values& slot = lv.matches.args_[arg.id_];
  // `repeated` is true only after an explicit occurrence; `order` counts distinct args in the
  // order they were first given.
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
    // -h always shows the short help; --help shows the long one only when some arg has a long
    // help.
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
  // SetTrue stores true and SetFalse stores false; the parser's default for each is the opposite.
  slot.values.emplace_back(arg.action_ == ArgAction::SetTrue);
  return std::nullopt;
}

Parser::Failure Parser::add_value(Level& lv, const Arg& arg, std::string_view raw) {
  bool repeated = false;
  ArgMatches::Values& slot = occurrence(lv, arg, repeated);
  // A positional may repeat only when it is multiple; an option may repeat unless its action is
  // Set, so Append collects its values.
  const bool once = Renderer::is_positional(arg) ? !arg.multiple_ : arg.action_ == ArgAction::Set;
  if (repeated && once) {
    return fail(lv.cmd, ErrorKind::ArgumentConflict,
                "the argument '" + Renderer::display(arg) + "' cannot be used multiple times");
  }
  // With ',' as the delimiter, "a,b" adds two values; if the second fails, the first stays stored,
  // but the parse fails.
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
  // The exact raw piece is checked before the value parser runs; an empty piece gets the "value is
  // required" wording.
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
    // Without a parser the value is stored as std::string, as string_parser does.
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
  // An empty reason leaves no ": " at the end.
  if (!why.reason.empty()) message += ": " + why.reason;
  return fail(lv.cmd, why.kind, std::move(message));
}

Parser::Failure Parser::apply_defaults(Level& lv) {
  for (const Arg& arg : lv.cmd.args_) {
    auto it = lv.matches.args_.find(arg.id_);
    // An arg with any value, whether given or copied down as a global, keeps it.
    if (it != lv.matches.args_.end() && !it->second.values.empty()) continue;
    if (arg.action_ == ArgAction::SetTrue || arg.action_ == ArgAction::SetFalse) {
      lv.matches.args_[arg.id_].values.emplace_back(arg.action_ == ArgAction::SetFalse);
      continue;
    }
    // Defaults pass through the same checks as given values, so a bad default fails every parse.
    // They are not marked explicit, so they never count as given.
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
  // `given` counts only explicitly given args at this level, so any option or positional given
  // avoids the help; choosing a subcommand avoids it as well.
  if (!has_subcommand && lv.cmd.arg_required_else_help_ && lv.given == 0) {
    return Error(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, Renderer::help(lv.cmd, false));
  }
  if (!has_subcommand && lv.cmd.subcommand_required_) {
    std::vector<std::string> names;
    // The prepared command's list includes the built-in "help".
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
    // An id names the arg directly or names a group that contains it.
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
    // Two members of one group that is not `multiple` exclude each other.
    return !group.multiple_ && in_group(group, a) && in_group(group, b);
  });
}

Parser::Failure Parser::check_conflicts(const Level& lv) {
  std::vector<const Arg*> given_args;
  for (const Arg& arg : lv.cmd.args_) {
    if (given(lv, arg.id_)) given_args.push_back(&arg);
  }
  // Sorted by first-given order, so the error names the earliest given arg: "--b --a" reports
  // '--b' first.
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
    // One conflicting arg is quoted inline; several are listed on lines of their own.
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
    // A required group is missing when none of its ids has an explicit value at this level.
    if (group.required_ && std::none_of(group.args_.begin(), group.args_.end(), given_id)) {
      missing.push_back(Renderer::group_display(lv.cmd, group));
    }
  }
  for (const Arg& arg : lv.cmd.args_) {
    if (Renderer::is_positional(arg) && missing_arg(arg)) missing.push_back(Renderer::display(arg));
  }
  if (missing.empty()) return std::nullopt;
  // All missing items are reported in one error.
  return fail(lv.cmd, ErrorKind::MissingRequiredArgument,
              "the following required arguments were not provided:\n  " + join(missing, "\n  "));
}

}  // namespace support::cli
