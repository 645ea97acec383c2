// What the command-line layer shows: help texts, usage lines, the names of arguments in
// messages, and command-line errors rendered against their command and printed. Private to
// libs/support.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "libs/support/cli.h"

namespace support::cli {
namespace internal {

// Switches and the built-in help and version take no value.
inline bool is_switch(ArgAction action) { return action != ArgAction::Set && action != ArgAction::Append; }

/// `items` with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

/// "[possible values: a, b]", shown in help and in value errors.
std::string possible_values_list(const std::vector<std::string>& values);

}  // namespace internal

/// How commands and arguments are shown in help, usage lines and error messages.
class Renderer {
 public:
  static bool is_positional(const Arg& arg) { return arg.short_ == 0 && arg.long_.empty(); }
  static bool takes_value(const Arg& arg) { return is_positional(arg) || !internal::is_switch(arg.action_); }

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

}  // namespace support::cli
