/*
 * Describes kelmotra_separar's options: augment_args registers seven arguments under the group
 * "Args", and from_arg_matches reads them back into Args by the same ids. The ids are plain
 * strings in both places, so renaming one means changing both. The flags and "sufix" (which has a
 * default) must be present in the matches, or a missing_argument error comes back. "useful" and
 * "profiles" are optional.
 */
#include "tools/kelmotra_separar/kelmotra_separar.h"

#include <string>
#include <utility>

namespace kelmotra_separar {
namespace {

using support::cli::Arg;
using support::cli::ArgAction;
using support::cli::Command;

// The typed name of each Profile, in Profile::all() order. These become the only values the parser
// admits for --profile.
std::vector<std::string> profile_names() {
  std::vector<std::string> names;
  for (Profile profile : Profile::all()) names.emplace_back(profile.typed_name());
  return names;
}

}  // namespace

Command Args::augment_args(Command cmd) {
  // multiple(true) lets any number of the group's arguments appear together.
  cmd.group(support::cli::ArgGroup("Args")
                .args({"compress", "useful", "force", "reuse", "profiles", "keep_others", "sufix"})
                .multiple(true));
  cmd.arg(Arg("compress")
              .short_name('c')
              .long_name("compress")
              .action(ArgAction::SetTrue)
              .help("compress the output traces with gzip"));
  cmd.arg(Arg("useful")
              .short_name('u')
              .long_name("useful")
              .value_name("DURATION")
              .value_parser(support::cli::u64_parser())
              .help("lower bound threashold to filter useful records in microseconds"));
  // --force and --reuse reject each other. Each declares the conflict, so either order on the
  // command line fails.
  cmd.arg(Arg("force").short_name('f').long_name("force").action(ArgAction::SetTrue).conflicts_with("reuse"));
  cmd.arg(Arg("reuse").long_name("reuse").action(ArgAction::SetTrue).conflicts_with("force"));
  // Append together with the ',' delimiter collects every name from every use: "-p a,b -p c" gives
  // three names, in that order.
  cmd.arg(Arg("profiles")
              .short_name('p')
              .long_name("profile")
              .value_name("PROFILES")
              .action(ArgAction::Append)
              .value_delimiter(',')
              .possible_values(profile_names())
              .help("is a comma separated list of the different even profiles selected"));
  cmd.arg(Arg("keep_others")
              .long_name("keep-others")
              .action(ArgAction::SetTrue)
              .help("will generate a trace with unfiltered events"));
  cmd.arg(Arg("sufix")
              .long_name("sufix")
              .value_name("SUFIX")
              .value_parser(support::cli::utf8_string_parser())
              .default_value("partials")
              .help("the sufix to use for the new files"));
  return cmd;
}

support::Result<Args, support::cli::Error> Args::from_arg_matches(const support::cli::ArgMatches& m) {
  Args args;
  const bool* compress = m.get_one<bool>("compress");
  if (compress == nullptr) return support::cli::missing_argument("compress");
  args.compress = *compress;
  // Without --useful, args.useful keeps its default from Args.
  if (const auto* useful = m.get_one<std::uint64_t>("useful")) args.useful = *useful;
  const bool* force = m.get_one<bool>("force");
  if (force == nullptr) return support::cli::missing_argument("force");
  args.force = *force;
  const bool* reuse = m.get_one<bool>("reuse");
  if (reuse == nullptr) return support::cli::missing_argument("reuse");
  args.reuse = *reuse;
  // One profile is pushed per name in the matches, in command-line order. With no --profile the
  // list stays empty.
  for (const std::string& name : m.get_many<std::string>("profiles")) {
    // The parser admits only the possible values, so every name is known here.
    if (auto profile = Profile::from_name(name)) args.profiles.push_back(*profile);
  }
  const bool* keep_others = m.get_one<bool>("keep_others");
  if (keep_others == nullptr) return support::cli::missing_argument("keep_others");
  args.keep_others = *keep_others;
  const std::string* sufix = m.get_one<std::string>("sufix");
  if (sufix == nullptr) return support::cli::missing_argument("sufix");
  args.sufix = *sufix;
  return args;
}

}  // namespace kelmotra_separar
