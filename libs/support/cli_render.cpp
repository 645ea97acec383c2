/*
 * Builds the text the command-line layer prints: usage lines, short and long help laid out in
 * aligned columns, and rendered errors with their exit behaviour. usage assembles one line from
 * the command's arguments, groups and subcommands. help wraps that line with Commands, Arguments
 * and Options sections drawn by append_commands and append_args. An Error of a display kind (help
 * or version) is its own rendered text from construction on. Any other kind gets its rendered text
 * from format against a command's usage, and exit prints the result to the stream its kind selects
 * and ends the process.
 */
#include "libs/support/cli_render.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "libs/support/error.h"
#include "libs/support/program.h"
#include "libs/support/terminal.h"

namespace support::cli {
namespace internal {

// Puts the separator only between items, so an empty vector gives an empty string and one item
// comes back unchanged; {"a", "b"} with ", " gives "a, b".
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

}  // namespace internal

namespace {

using internal::join;
using internal::possible_values_list;

// " " and `item`, appended in place: GCC 12 at -O3 reports a false overlap (-Wrestrict) for
// " " + a temporary string.
void append_spaced(std::string& out, std::string_view item) {
  out += ' ';
  out += item;
}

// Long help puts each argument's text on its own lines, indented this far.
constexpr std::size_t long_help_indent = 10;

// Kinds whose message is already the whole text to show, such as a help page, rather than an error
// to wrap with "error:" and a usage line.
bool is_display_kind(ErrorKind kind) {
  return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ||
         kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
}

// Appends text line by line, indenting every line after the first by `indent` spaces; the first
// line continues wherever out already ends, and empty lines get no indent so no trailing spaces
// appear. "a\n\nb" with indent 4 appends "a\n\n    b".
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


}  // namespace

// True when some required group lists the argument's id; the usage line then shows the group
// instead, so such an option does not count toward the [OPTIONS] tag.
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

// Ids in the group that match no argument of cmd are skipped, so a group naming none of them
// renders as "<>".
std::string Renderer::group_display(const Command& cmd, const ArgGroup& group) {
  std::vector<std::string> members;
  for (const std::string& id : group.args_) {
    if (const Arg* arg = find_arg(cmd, id)) members.push_back(display(*arg));
  }
  std::string out = "<";
  out += join(members, "|");
  out += '>';
  return out;
}

// Order in the line: name, [OPTIONS] when asked for and needed, required options, required groups,
// every positional, then the subcommand placeholder, in angle brackets when a subcommand is
// required.
std::string Renderer::usage(const Command& cmd, bool options_tag) {
  std::string out = usage_name(cmd);
  if (options_tag && needs_options_tag(cmd)) out += " [OPTIONS]";
  for (const Arg& arg : cmd.args_) {
    if (!is_positional(arg) && arg.required_) append_spaced(out, display(arg));
  }
  for (const ArgGroup& group : cmd.groups_) {
    bool member_required = std::any_of(group.args_.begin(), group.args_.end(), [&](const std::string& id) {
      const Arg* arg = find_arg(cmd, id);
      return arg != nullptr && arg->required_;
    });
    // A required group is shown only if none of its members is required itself, because a required
    // member already appears on its own earlier in the line.
    if (group.required_ && !member_required) append_spaced(out, group_display(cmd, group));
  }
  for (const Arg& arg : cmd.args_) {
    if (is_positional(arg)) append_spaced(out, display(arg));
  }
  if (!cmd.subcommands_.empty()) out += cmd.subcommand_required_ ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string Renderer::help(const Command& cmd, bool long_request) {
  // The long layout is used only when requested and at least one argument has long help text;
  // otherwise a long request still gets the short layout.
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
  // Arguments keep their declaration order within each section.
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
  // Texts start two spaces past the longest name; with "separar" (7) longest, "unir" gets 7 + 2 -
  // 4 = 5 spaces of padding, and continuation lines are indented to the same column 2 + 7 + 2 =
  // 11.
  for (const Command& sub : cmd.subcommands_) longest = std::max(longest, sub.name_.size());
  for (const Command& sub : cmd.subcommands_) {
    if (&sub != &cmd.subcommands_.front()) out += '\n';
    std::string text = sub.about_;
    if (!sub.aliases_.empty()) {
      text += (text.empty() ? "[aliases: " : " [aliases: ") + join(sub.aliases_, ", ") + "]";
    }
    out += "  " + sub.name_;
    // A subcommand with neither about text nor aliases gets its name alone, with no padding after
    // it.
    if (text.empty()) continue;
    out.append(longest + 2 - sub.name_.size(), ' ');
    append_indented(out, text, 2 + longest + 2);
  }
}

// The help text of an argument with its default and possible values.
std::string Renderer::arg_text(const Arg& arg, bool use_long) {
  std::string text = use_long && !arg.long_help_.empty() ? arg.long_help_ : arg.help_;
  std::vector<std::string> specs;
  // The default is listed only for arguments that take a value, so a switch's implicit default
  // never shows.
  if (arg.default_ && takes_value(arg)) specs.push_back("[default: " + *arg.default_ + "]");
  if (!arg.possible_values_.empty()) specs.push_back(possible_values_list(arg.possible_values_));
  if (specs.empty()) return text;
  // Long help separates the text from the specs by a blank line, short help by a space; with no
  // text the specs stand alone.
  if (!text.empty()) text += use_long ? "\n\n" : " ";
  return text + join(specs, " ");
}

// Short help aligns the texts in one column; long help puts them under each argument.
void Renderer::append_args(std::string& out, const std::vector<const Arg*>& args, bool use_long) {
  std::size_t longest = 0;
  for (const Arg* arg : args) longest = std::max(longest, display(*arg).size());
  // args must be non-empty; its first entry decides the layout for all of them, which fits because
  // help passes positionals and options as separate lists.
  const bool positionals = is_positional(*args.front());
  // Two spaces of margin, four more for options to leave room for a "-x, " prefix, the longest
  // display, then a gap of two; for tallar's options the longest is "--discard-first-state" (21),
  // so texts start at 2 + 4 + 21 + 2 = 29.
  const std::size_t column = 2 + (positionals ? 0 : 4) + longest + 2;
  for (const Arg* arg : args) {
    if (arg != args.front()) out += use_long ? "\n\n" : "\n";
    std::string head = "  ";
    // Options with a long name get "-x, " or four spaces so long names line up; an option with
    // only a short name already displays as "-x" and gets no prefix.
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
    // A head that already reaches the column gets two spaces instead, so the text never touches
    // the name.
    out.append(column > head.size() ? column - head.size() : 2, ' ');
    append_indented(out, text, column);
  }
}

// ---------------------------------------------------------------------------------------------
// Errors

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  // Display kinds carry their final text, so rendered_ is set here and format leaves it alone.
  if (is_display_kind(kind_)) rendered_ = message_;
}

Error& Error::format(const Command& cmd) {
  if (is_display_kind(kind_)) return *this;
  // options_tag is false here, so usage lines in error output never show [OPTIONS].
  rendered_ = "error: " + message_ + "\n\nUsage: " + Renderer::usage(cmd, false) +
              "\n\nFor more information, try '--help'.\n";
  return *this;
}

int Error::exit_code() const {
  // Only plain help and version succeed; help shown because arguments are missing shares status 2
  // with errors.
  return kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion ? 0 : 2;
}

void Error::exit() const {
  // Status 0 output goes to stdout, where a failed flush becomes an internal failure; everything
  // else goes to stderr, falling back to a bare "error:" line when format was never called.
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

}  // namespace support::cli
