/*
 * Tests the command-line layer end to end: small commands are built, parsed with try_get_matches,
 * and their matches, error kinds, messages and rendered help are compared with exact expected
 * text. parse_ok and parse_err record a test failure instead of aborting when the result holds the
 * other alternative. They then return empty matches or a placeholder error, so the case loops keep
 * checking the remaining cases. describe() labels every expectation with the arguments of its
 * case. A death test finally runs get_matches in a child process to check the exit status and
 * which stream gets the output.
 */
#include "libs/support/cli.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace support::cli {
namespace {

using Args = std::vector<std::string>;

// A main program shaped like kmt: subcommands with their own options, and the global trailing
// trace list declared on the top command.
Command tallar_command() {
  // Every tallar option except discard_first_state is in the "Args" group, which is not required,
  // so the usage line lists --start and --end on their own because they are required themselves.
  Command cmd("tallar");
  cmd.group(ArgGroup("Args").args({"compress", "sufix", "start", "end"}).multiple(true));
  cmd.arg(Arg("compress").short_name('c').long_name("compress").action(ArgAction::SetTrue)
              .help("compress the output traces with gzip"));
  // Because of the default, sufix is always present in the matches, but counts as explicitly given
  // only when typed.
  cmd.arg(Arg("sufix").long_name("sufix").value_name("SUFIX").default_value("chop")
              .help("the sufix to use for the new files"));
  cmd.arg(Arg("start").short_name('s').long_name("start").value_name("START").required()
              .value_parser(u64_parser()).help("start time of the cutter"));
  cmd.arg(Arg("end").short_name('e').long_name("end").value_name("END").required()
              .value_parser(u64_parser()).help("end time of the cutter"));
  // Having no help text, this switch shows as a bare line in tallar's help.
  cmd.arg(Arg("discard_first_state").long_name("discard-first-state").action(ArgAction::SetTrue));
  // Both aliases select tallar, and the command list shows them as "[aliases: t, chop]".
  return cmd.about("Chop a trace with a start and end time").visible_alias("t").visible_alias("chop");
}

Command unir_command() {
  Command cmd("unir");
  // This is the only argument of unir with long help, which makes --help on unir use the long
  // layout while -h keeps the short one.
  cmd.arg(Arg("type_groups_str").short_name('t').long_name("types").value_name("EVENT_TYPES")
              .action(ArgAction::Append).value_parser(utf8_string_parser())
              .help("unify the event values of the event types listed in EVENT_TYPES")
              .long_help("unify the event values of the event types listed in EVENT_TYPES.\n\nEvery use "
                         "of the flag will create a group of these types."));
  // possible_values are matched exactly and case-sensitively, so "Lopwen" is rejected, as
  // CliErrors expects.
  cmd.arg(Arg("profile").short_name('p').long_name("profile").value_name("PROFILE")
              .action(ArgAction::Append).possible_values({"draskel", "lopwen"})
              .conflicts_with("type_groups_str").help("predefined groups of types made for specific tools"));
  // The conflict holds only when --no-squash-values is actually given; squash_values sitting at
  // its default true does not trigger it.
  cmd.arg(Arg("no_overlap_groups").long_name("no-overlap-types").action(ArgAction::SetTrue)
              .conflicts_with("squash_values"));
  // SetFalse: the value is true unless the switch is given, and giving it twice is an error like
  // any repeated switch.
  cmd.arg(Arg("squash_values").long_name("no-squash-values").action(ArgAction::SetFalse));
  // Required and not multiple: giving neither member is a missing-argument error shown as
  // "<--types <EVENT_TYPES>|--profile <PROFILE>>", and giving both is a conflict reported from
  // whichever came first.
  cmd.group(ArgGroup("mode").args({"type_groups_str", "profile"}).required().multiple(false));
  return cmd.about("Join event values among traces and types by semantic").visible_alias("u");
}

Command separar_command() {
  Command cmd("separar");
  cmd.arg(Arg("useful").short_name('u').long_name("useful").value_name("DURATION")
              .value_parser(u64_parser()));
  // force and reuse name each other, and the conflict message starts from the one given first.
  cmd.arg(Arg("force").short_name('f').long_name("force").action(ArgAction::SetTrue).conflicts_with("reuse"));
  cmd.arg(Arg("reuse").long_name("reuse").action(ArgAction::SetTrue).conflicts_with("force"));
  // Each -p value is split at ',' and every piece is checked against the possible values; pieces
  // from repeated uses add up in order, duplicates kept, and an empty piece is an error.
  cmd.arg(Arg("profiles").short_name('p').long_name("profile").value_name("PROFILES")
              .action(ArgAction::Append).value_delimiter(',')
              .possible_values({"lopwen", "mpi", "open-mp", "flushing", "counters"}));
  return cmd.visible_alias("s");
}

Arg traces_arg() {
  // The trace list: optional and multiple, so it displays as "[TRACE]..."; it accepts values
  // starting with '-', and once it has a value every later argument is a trace; global, so it
  // shows in both the top command's and the subcommand's matches.
  return Arg("traces").value_name("TRACE").help("the traces to process").multiple().allow_hyphen_values()
      .trailing_var_arg().value_parser(path_parser()).global();
}

Command kmt_command() {
  Command cmd("kelmotra");
  // The "Cli" group holds only traces.
  cmd.group(ArgGroup("Cli").arg("traces").multiple(true));
  cmd.subcommand(unir_command()).subcommand(tallar_command()).subcommand(separar_command());
  // A required subcommand plus arg_required_else_help makes an empty command line show kmt's help
  // as an error with status 2.
  cmd.subcommand_required().arg_required_else_help();
  cmd.arg(traces_arg());
  // Usage lines show bin_name "kmt", while the version text uses the command name, giving
  // "kelmotra 0.1.0".
  return cmd.version("0.1.0").about("A set of tools to manipulate paraver traces.").bin_name("kmt");
}

// A standalone program with two required positionals before the trace list.
Command label_command() {
  // The two required positionals come before the traces and do not accept hyphen values, so while
  // either is next an unknown option is an error, not a value.
  Command cmd("kmtlabel");
  cmd.arg(Arg("csv_file").value_name("CSV_FILE").required().value_parser(path_parser())
              .help("The file to translate"));
  cmd.arg(Arg("event_type").value_name("EVENT_TYPE").required().value_parser(u64_parser()));
  cmd.arg(traces_arg());
  return cmd.version("0.1.0").bin_name("kmtlabel");
}

Command check_command() {
  // check has no subcommands, so no help subcommand, and no arg_required_else_help, so an empty
  // command line parses to defaults.
  Command cmd("kmtcheck");
  cmd.arg(Arg("exhaustive_check").short_name('e').long_name("exhaustive").action(ArgAction::SetTrue));
  cmd.arg(traces_arg());
  return cmd.version("0.1.0").about("Check that a trace is not ill-formated.").bin_name("kmtcheck");
}

// On an error the failure is recorded with the rendered text and empty matches are returned, so
// later expectations fail without crashing.
ArgMatches parse_ok(const Command& cmd, const Args& args) {
  auto result = cmd.try_get_matches(args);
  if (const Error* error = std::get_if<Error>(&result)) {
    ADD_FAILURE() << "unexpected failure: " << error->rendered();
    return ArgMatches();
  }
  return std::get<ArgMatches>(std::move(result));
}

// On success the placeholder InvalidValue error with an empty message is returned, so the caller's
// kind check fails too.
Error parse_err(const Command& cmd, const Args& args) {
  auto result = cmd.try_get_matches(args);
  if (Error* error = std::get_if<Error>(&result)) return std::move(*error);
  ADD_FAILURE() << "parse succeeded";
  return Error(ErrorKind::InvalidValue, "");
}

// Brackets keep empty arguments visible: {"a", ""} gives "[a] [] ".
std::string describe(const Args& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + arg + "] ";
  return out;
}

// The subcommand's matches, checked to be the expected subcommand.
const ArgMatches& sub_of(const ArgMatches& top, const std::string& name) {
  // A static empty result keeps the returned reference valid when the subcommand is missing or
  // misnamed.
  static const ArgMatches empty;
  auto chosen = top.subcommand();
  if (!chosen || chosen->first != name) {
    ADD_FAILURE() << "no subcommand " << name;
    return empty;
  }
  return *chosen->second;
}

// Values may be separate arguments, attached with '=', glued to a short name, or taken by the last
// option of a switch cluster; "+5" reads as 5 and the largest 64-bit value is accepted. Alias
// cases also check that matches report the subcommand as "tallar".
TEST(CliParse, AcceptsTheUsualOptionForms) {
  struct Case {
    Args args;
    std::uint64_t start, end;
    bool compress;
    std::string sufix;
  };
  const Case cases[] = {
      {{"tallar", "--start", "1", "--end", "5"}, 1, 5, false, "chop"},
      {{"tallar", "--start=1", "--end=+5", "--sufix=x"}, 1, 5, false, "x"},
      {{"tallar", "-s", "1", "-e5"}, 1, 5, false, "chop"},
      {{"tallar", "-s=1", "-e", "18446744073709551615"}, 1, 18446744073709551615u, false, "chop"},
      // A cluster of switches may end with an option that takes the rest as its value.
      {{"tallar", "-cs7", "-e", "9"}, 7, 9, true, "chop"},
      // Empty values are values; a value may begin with '-' when it names no option.
      {{"tallar", "--sufix", "", "-s", "0", "-e", "0"}, 0, 0, false, ""},
      {{"tallar", "--sufix=", "-s", "0", "-e", "0"}, 0, 0, false, ""},
      {{"tallar", "--sufix", "-x", "-s", "0", "-e", "0"}, 0, 0, false, "-x"},
      // Aliases select the subcommand, which is reported by its own name.
      {{"t", "-c", "-s", "1", "-e", "2"}, 1, 2, true, "chop"},
      {{"chop", "--compress", "-s", "1", "-e", "2"}, 1, 2, true, "chop"},
  };
  for (const Case& c : cases) {
    ArgMatches top = parse_ok(kmt_command(), c.args);
    const ArgMatches& sub = sub_of(top, "tallar");
    ASSERT_NE(sub.get_one<std::uint64_t>("start"), nullptr) << describe(c.args);
    EXPECT_EQ(*sub.get_one<std::uint64_t>("start"), c.start) << describe(c.args);
    EXPECT_EQ(*sub.get_one<std::uint64_t>("end"), c.end) << describe(c.args);
    EXPECT_EQ(*sub.get_one<bool>("compress"), c.compress) << describe(c.args);
    EXPECT_EQ(*sub.get_one<std::string>("sufix"), c.sufix) << describe(c.args);
    // No trace was given, so the list is empty even though the matches hold no traces entry.
    EXPECT_TRUE(top.get_many<std::string>("traces").empty()) << describe(c.args);
  }
}

// The trace list takes any argument that names no option of the current subcommand, and from its
// first value on it takes every argument, whatever it looks like.
TEST(CliParse, TracesComeLastAndTakeWhatNamesNoOption) {
  struct Case {
    Args args;
    Args traces;
    bool compress;
  };
  const Case cases[] = {
      {{"tallar", "-s", "1", "-e", "5", "-x.prv"}, {"-x.prv"}, false},
      {{"tallar", "-s", "1", "-e", "5", "a.prv", "-c"}, {"a.prv", "-c"}, false},
      {{"tallar", "-s", "1", "-e", "5", "a.prv", "a.prv"}, {"a.prv", "a.prv"}, false},
      // After the first trace even option spellings, "--", help and subcommand names are traces.
      {{"tallar", "-s", "1", "-e", "5", "a", "--sufix", "x", "--", "--help", "-h", "unir"},
       {"a", "--sufix", "x", "--", "--help", "-h", "unir"}, false},
      // "--" ends the options.
      {{"t", "-s", "1", "-e", "5", "--", "-c", "--end"}, {"-c", "--end"}, false},
      // Unknown options where the trace list is next: no partial use of a cluster.
      {{"tallar", "-s", "1", "-e", "5", "-cx"}, {"-cx"}, false},
      {{"tallar", "-c", "-s", "1", "-e", "5", "--foo=bar", "-c"}, {"--foo=bar", "-c"}, true},
      {{"tallar", "-s", "1", "-e", "5", "-V"}, {"-V"}, false},
      {{"tallar", "-s", "1", "-e", "5", "-"}, {"-"}, false},
      // Subcommands have no version switch.
      {{"unir", "-t", "1", "--version"}, {"--version"}, false},
  };
  for (const Case& c : cases) {
    // Each case also checks that some subcommand was chosen before reading its matches.
    ArgMatches top = parse_ok(kmt_command(), c.args);
    auto chosen = top.subcommand();
    ASSERT_TRUE(chosen) << describe(c.args);
    // The global list shows in the top command's matches and in the subcommand's.
    EXPECT_EQ(top.get_many<std::string>("traces"), c.traces) << describe(c.args);
    EXPECT_EQ(chosen->second->get_many<std::string>("traces"), c.traces) << describe(c.args);
    if (chosen->first == "tallar") {
      EXPECT_EQ(*chosen->second->get_one<bool>("compress"), c.compress) << describe(c.args);
    }
  }
}

// Required positionals fill before traces; "+5" becomes 5, and after "--" even "-x.csv" goes to
// csv_file. For check, "-e" after a trace is a trace, but before it, it sets the switch.
TEST(CliParse, StandaloneCommandsFillTheirPositionalsFirst) {
  ArgMatches label = parse_ok(label_command(), {"data.tsv", "+5", "t.prv", "-x", "--help"});
  EXPECT_EQ(*label.get_one<std::string>("csv_file"), "data.tsv");
  EXPECT_EQ(*label.get_one<std::uint64_t>("event_type"), 5u);
  EXPECT_EQ(label.get_many<std::string>("traces"), (Args{"t.prv", "-x", "--help"}));
  ArgMatches escaped = parse_ok(label_command(), {"--", "-x.csv", "7", "-y"});
  EXPECT_EQ(*escaped.get_one<std::string>("csv_file"), "-x.csv");
  EXPECT_EQ(escaped.get_many<std::string>("traces"), (Args{"-y"}));

  // Without arg_required_else_help an empty command line parses to the defaults.
  ArgMatches empty = parse_ok(check_command(), {});
  EXPECT_FALSE(*empty.get_one<bool>("exhaustive_check"));
  EXPECT_FALSE(empty.contains_id("traces"));
  ArgMatches after = parse_ok(check_command(), {"t.prv", "-e"});
  EXPECT_FALSE(*after.get_one<bool>("exhaustive_check"));
  EXPECT_EQ(after.get_many<std::string>("traces"), (Args{"t.prv", "-e"}));
  ArgMatches before = parse_ok(check_command(), {"-e", "t.prv"});
  EXPECT_TRUE(*before.get_one<bool>("exhaustive_check"));
  EXPECT_EQ(before.get_many<std::string>("traces"), (Args{"t.prv"}));
}

// contains_id is true for a default and for switches left alone, explicitly_given only for what
// was typed; an optional list with no value is absent. Append keeps repeated equal values, and an
// absent Append argument gives an empty list.
TEST(CliParse, DefaultsAreValuesButNotGiven) {
  ArgMatches top = parse_ok(kmt_command(), {"tallar", "-s", "1", "-e", "2"});
  const ArgMatches& tallar = sub_of(top, "tallar");
  EXPECT_TRUE(tallar.contains_id("sufix"));
  EXPECT_FALSE(tallar.explicitly_given("sufix"));
  EXPECT_TRUE(tallar.contains_id("compress"));
  EXPECT_FALSE(tallar.explicitly_given("compress"));
  EXPECT_TRUE(tallar.explicitly_given("start"));
  EXPECT_FALSE(top.contains_id("traces"));

  ArgMatches unir_top = parse_ok(kmt_command(), {"u", "-p", "lopwen", "--profile", "lopwen"});
  const ArgMatches& unir = sub_of(unir_top, "unir");
  EXPECT_EQ(unir.get_many<std::string>("profile"), (Args{"lopwen", "lopwen"}));
  EXPECT_FALSE(unir.contains_id("type_groups_str"));
  EXPECT_TRUE(unir.get_many<std::string>("type_groups_str").empty());
  EXPECT_TRUE(*unir.get_one<bool>("squash_values"));
  ArgMatches unsquashed = parse_ok(kmt_command(), {"unir", "-t", "1", "--no-squash-values"});
  EXPECT_FALSE(*sub_of(unsquashed, "unir").get_one<bool>("squash_values"));
  // A switch left at its default does not count for conflicts.
  ArgMatches overlap = parse_ok(kmt_command(), {"unir", "-t", "1", "--no-overlap-types"});
  EXPECT_TRUE(*sub_of(overlap, "unir").get_one<bool>("no_overlap_groups"));
}

// -p values split at commas and accumulate across uses in command-line order, duplicates included.
TEST(CliParse, DelimitedValuesAddUpInOrder) {
  ArgMatches top = parse_ok(kmt_command(), {"separar", "-p", "mpi,open-mp", "-p", "lopwen", "-p", "mpi"});
  EXPECT_EQ(sub_of(top, "separar").get_many<std::string>("profiles"),
            (Args{"mpi", "open-mp", "lopwen", "mpi"}));
}

// Every case must fail with its kind and, when the expected message is non-empty, with exactly
// that message; each of these errors exits with status 2.
TEST(CliErrors, KindAndMessage) {
  struct Case {
    Command cmd;
    Args args;
    ErrorKind kind;
    std::string message;
  };
  // The possible-values list of separar's -p, appended to its value errors after a newline and
  // indent.
  const std::string possible = "\n  [possible values: lopwen, mpi, open-mp, flushing, counters]";
  // "--foo" at the top names no option while the trace list is next, so it becomes a trace and
  // "tallar" after it too, hence a missing subcommand; an empty argument is not a trace value.
  // Pieces are compared without trimming, so " flushing" fails, and label's positionals reject
  // "-x" and "--foo".
  const Case cases[] = {
      // A trace before the subcommand makes everything after it a trace.
      {kmt_command(), {"a.prv", "tallar", "-s", "1", "-e", "5"}, ErrorKind::MissingSubcommand,
       "'kmt' requires a subcommand but one was not provided\n  [subcommands: unir, tallar, separar, help]"},
      {kmt_command(), {"--foo", "tallar"}, ErrorKind::MissingSubcommand, ""},
      {kmt_command(), {"tallar", "-s", "1", "-e", "5", ""}, ErrorKind::InvalidValue,
       "a value is required for '[TRACE]...' but none was supplied"},
      {kmt_command(), {""}, ErrorKind::InvalidValue,
       "a value is required for '[TRACE]...' but none was supplied"},
      // Required arguments and typed values.
      {kmt_command(), {"tallar", "-e", "5"}, ErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided:\n  --start <START>"},
      {kmt_command(), {"tallar"}, ErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided:\n  --start <START>\n  --end <END>"},
      {kmt_command(), {"tallar", "-s", "x", "-e", "5"}, ErrorKind::ValueValidation,
       "invalid value 'x' for '--start <START>': invalid digit found in string"},
      {kmt_command(), {"tallar", "-s", "18446744073709551616"}, ErrorKind::ValueValidation,
       "invalid value '18446744073709551616' for '--start <START>': number too large to fit in target type"},
      {kmt_command(), {"tallar", "--start="}, ErrorKind::ValueValidation,
       "invalid value '' for '--start <START>': cannot parse integer from empty string"},
      {kmt_command(), {"tallar", "-s", "-5"}, ErrorKind::ValueValidation,
       "invalid value '-5' for '--start <START>': invalid digit found in string"},
      {kmt_command(), {"tallar", "-s"}, ErrorKind::InvalidValue,
       "a value is required for '--start <START>' but none was supplied"},
      {kmt_command(), {"tallar", "--sufix", "-c", "-s", "1", "-e", "5"}, ErrorKind::InvalidValue,
       "a value is required for '--sufix <SUFIX>' but none was supplied"},
      // Given twice, or a value for a switch.
      {kmt_command(), {"tallar", "--sufix", "a", "--sufix=b"}, ErrorKind::ArgumentConflict,
       "the argument '--sufix <SUFIX>' cannot be used multiple times"},
      {kmt_command(), {"tallar", "-c", "--compress"}, ErrorKind::ArgumentConflict,
       "the argument '--compress' cannot be used multiple times"},
      {kmt_command(), {"unir", "-t", "1", "--no-squash-values", "--no-squash-values"},
       ErrorKind::ArgumentConflict,
       "the argument '--no-squash-values' cannot be used multiple times"},
      {kmt_command(), {"tallar", "--compress=yes"}, ErrorKind::TooManyValues,
       "unexpected value 'yes' for '--compress' found; no more were expected"},
      // Groups and conflicts, reported from the argument given first.
      {kmt_command(), {"unir"}, ErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided:\n  <--types <EVENT_TYPES>|--profile <PROFILE>>"},
      {kmt_command(), {"unir", "-t", "1", "-p", "lopwen"}, ErrorKind::ArgumentConflict,
       "the argument '--types <EVENT_TYPES>' cannot be used with '--profile <PROFILE>'"},
      {kmt_command(), {"unir", "-p", "lopwen", "-t", "1"}, ErrorKind::ArgumentConflict,
       "the argument '--profile <PROFILE>' cannot be used with '--types <EVENT_TYPES>'"},
      {kmt_command(), {"unir", "-t", "1", "--no-squash-values", "--no-overlap-types"},
       ErrorKind::ArgumentConflict,
       "the argument '--no-squash-values' cannot be used with '--no-overlap-types'"},
      {kmt_command(), {"separar", "-f", "--reuse"}, ErrorKind::ArgumentConflict,
       "the argument '--force' cannot be used with '--reuse'"},
      // Possible values are checked per delimited piece, exactly and case for case.
      {kmt_command(), {"unir", "-p", "Lopwen"}, ErrorKind::InvalidValue,
       "invalid value 'Lopwen' for '--profile <PROFILE>'\n  [possible values: draskel, lopwen]"},
      {kmt_command(), {"separar", "-p", "mpi,MPI"}, ErrorKind::InvalidValue,
       "invalid value 'MPI' for '--profile <PROFILES>'" + possible},
      {kmt_command(), {"separar", "-p", "mpi, flushing"}, ErrorKind::InvalidValue,
       "invalid value ' flushing' for '--profile <PROFILES>'" + possible},
      {kmt_command(), {"separar", "-p", "mpi,"}, ErrorKind::InvalidValue,
       "a value is required for '--profile <PROFILES>' but none was supplied" + possible},
      {kmt_command(), {"separar", "-p", "open_mp\xff"}, ErrorKind::InvalidValue,
       "invalid value 'open_mp\xef\xbf\xbd' for '--profile <PROFILES>'" + possible},
      {kmt_command(), {"separar", "-u", "1.5"}, ErrorKind::ValueValidation,
       "invalid value '1.5' for '--useful <DURATION>': invalid digit found in string"},
      {kmt_command(), {"unir", "-t", "1\xff"}, ErrorKind::InvalidUtf8,
       "invalid UTF-8 was detected in one or more arguments"},
      // The help subcommand only knows subcommand names.
      {kmt_command(), {"help", "nope"}, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'nope'"},
      // While a positional that refuses hyphen values is next, unknown options are errors.
      {label_command(), {}, ErrorKind::MissingRequiredArgument,
       "the following required arguments were not provided:\n  <CSV_FILE>\n  <EVENT_TYPE>"},
      {label_command(), {"-x", "5"}, ErrorKind::UnknownArgument, "unexpected argument '-x' found"},
      {label_command(), {"a.csv", "--foo"}, ErrorKind::UnknownArgument, "unexpected argument '--foo' found"},
      {label_command(), {"a.csv", "x"}, ErrorKind::ValueValidation,
       "invalid value 'x' for '<EVENT_TYPE>': invalid digit found in string"},
      {check_command(), {"-ee"}, ErrorKind::ArgumentConflict,
       "the argument '--exhaustive' cannot be used multiple times"},
      {Command("x").arg(Arg("file").required()), {"a", "b"}, ErrorKind::UnknownArgument,
       "unexpected argument 'b' found"},
  };
  // The message is checked only when the case gives one, since some cases care about the kind
  // alone.
  for (const Case& c : cases) {
    Error error = parse_err(c.cmd, c.args);
    EXPECT_EQ(error.kind(), c.kind) << describe(c.args);
    if (!c.message.empty()) {
      EXPECT_EQ(error.message(), c.message) << describe(c.args);
    }
    EXPECT_EQ(error.exit_code(), 2) << describe(c.args);
  }
}

// Rendered errors use the usage of the subcommand being parsed ("kmt tallar ...") without
// [OPTIONS]; an error at the top level uses kmt's usage.
TEST(CliErrors, RenderWithTheUsageOfTheSubcommandPath) {
  EXPECT_EQ(parse_err(kmt_command(), {"t", "-e", "5"}).rendered(),
            "error: the following required arguments were not provided:\n  --start <START>\n\n"
            "Usage: kmt tallar --start <START> --end <END> [TRACE]...\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(parse_err(kmt_command(), {"a.prv", "tallar"}).rendered(),
            "error: 'kmt' requires a subcommand but one was not provided\n"
            "  [subcommands: unir, tallar, separar, help]\n\n"
            "Usage: kmt [TRACE]... <COMMAND>\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(parse_err(label_command(), {"a.csv"}).rendered(),
            "error: the following required arguments were not provided:\n  <EVENT_TYPE>\n\n"
            "Usage: kmtlabel <CSV_FILE> <EVENT_TYPE> [TRACE]...\n\nFor more information, try '--help'.\n");
  // A tool's own error is rendered against the command it is given.
  Error missing = missing_argument("compress");
  EXPECT_EQ(missing.kind(), ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(missing.format(kmt_command()).rendered(),
            "error: The following required argument was not provided: compress\n\n"
            "Usage: kmt [TRACE]... <COMMAND>\n\nFor more information, try '--help'.\n");
}

// Expected short help of kmt: commands padded to "separar", options to "--version" (column 2 + 4 +
// 9 + 2 = 17), and the help subcommand and -h, -V built in.
const char* const kmt_help =
    "A set of tools to manipulate paraver traces.\n\n"
    "Usage: kmt [TRACE]... <COMMAND>\n\n"
    "Commands:\n"
    "  unir     Join event values among traces and types by semantic [aliases: u]\n"
    "  tallar   Chop a trace with a start and end time [aliases: t, chop]\n"
    "  separar  [aliases: s]\n"
    "  help     Print this message or the help of the given subcommand(s)\n\n"
    "Arguments:\n"
    "  [TRACE]...  the traces to process\n\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Subcommands get -h but no -V; [OPTIONS] appears because compress, sufix and discard-first-state
// are optional and outside any required group.
const char* const tallar_help =
    "Chop a trace with a start and end time\n\n"
    "Usage: kmt tallar [OPTIONS] --start <START> --end <END> [TRACE]...\n\n"
    "Arguments:\n"
    "  [TRACE]...  the traces to process\n\n"
    "Options:\n"
    "  -c, --compress             compress the output traces with gzip\n"
    "      --sufix <SUFIX>        the sufix to use for the new files [default: chop]\n"
    "  -s, --start <START>        start time of the cutter\n"
    "  -e, --end <END>            end time of the cutter\n"
    "      --discard-first-state\n"
    "  -h, --help                 Print help\n";

// -h, --help and the help subcommand, with or without a subcommand name or alias, all give
// DisplayHelp with status 0 and the same page.
TEST(CliHelp, RequestsPrintTheHelpOfTheirCommand) {
  struct Case {
    Args args;
    std::string text;
  };
  const Case cases[] = {
      {{"-h"}, kmt_help},
      {{"--help"}, kmt_help},
      {{"help"}, kmt_help},
      {{"help", "t"}, tallar_help},
      {{"tallar", "--help"}, tallar_help},
      {{"chop", "-s", "x", "-h"}, ""},  // the value error comes first
      {{"tallar", "-s", "1", "-h", "-s", "2"}, tallar_help},
  };
  for (const Case& c : cases) {
    // A value error found before -h wins, while -h ahead of a repeated -s shows help before the
    // repeat is reported.
    Error shown = parse_err(kmt_command(), c.args);
    if (c.text.empty()) {
      EXPECT_EQ(shown.kind(), ErrorKind::ValueValidation) << describe(c.args);
      continue;
    }
    EXPECT_EQ(shown.kind(), ErrorKind::DisplayHelp) << describe(c.args);
    EXPECT_EQ(shown.exit_code(), 0) << describe(c.args);
    EXPECT_EQ(shown.rendered(), c.text) << describe(c.args);
  }
}

TEST(CliHelp, EmptyCommandLineShowsHelpAsAnError) {
  // Same text as -h, but this kind makes the process exit with status 2.
  Error shown = parse_err(kmt_command(), {});
  EXPECT_EQ(shown.kind(), ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  EXPECT_EQ(shown.exit_code(), 2);
  EXPECT_EQ(shown.rendered(), kmt_help);
}

TEST(CliHelp, LongHelpShowsLongTextsUnderEachArgument) {
  // unir has long help, so -h gives the short layout with a hint on the help line, while --help
  // indents each text by 10 under its argument.
  const std::string short_help = parse_err(kmt_command(), {"unir", "-h"}).rendered();
  EXPECT_NE(short_help.find("  -t, --types <EVENT_TYPES>  unify the event values of the event types "
                            "listed in EVENT_TYPES\n"),
            std::string::npos)
      << short_help;
  EXPECT_NE(short_help.find("  -p, --profile <PROFILE>    predefined groups of types made for specific tools "
                            "[possible values: draskel, lopwen]\n"),
            std::string::npos)
      << short_help;
  EXPECT_NE(short_help.find("Usage: kmt unir [OPTIONS] <--types <EVENT_TYPES>|--profile <PROFILE>> "
                            "[TRACE]...\n"),
            std::string::npos)
      << short_help;
  EXPECT_NE(short_help.find("Print help (see more with '--help')"), std::string::npos) << short_help;

  const std::string long_help = parse_err(kmt_command(), {"unir", "--help"}).rendered();
  EXPECT_NE(long_help.find("  -t, --types <EVENT_TYPES>\n"
                           "          unify the event values of the event types listed in EVENT_TYPES.\n\n"
                           "          Every use of the flag will create a group of these types.\n\n"
                           "  -p, --profile <PROFILE>\n"
                           "          predefined groups of types made for specific tools\n\n"
                           "          [possible values: draskel, lopwen]\n\n"
                           "      --no-overlap-types\n\n"),
            std::string::npos)
      << long_help;
  // "help u" renders the same long page as "unir --help".
  EXPECT_EQ(parse_err(kmt_command(), {"help", "u"}).rendered(), long_help);
}

TEST(CliHelp, HelpSubcommandDescribesItself) {
  // The built-in help subcommand has its own help page, with a "[COMMAND]..." positional and no
  // options section.
  EXPECT_EQ(parse_err(kmt_command(), {"help", "help"}).rendered(),
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: kmt help [COMMAND]...\n\n"
            "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n");
}

TEST(CliHelp, VersionOnlyOnCommandsThatHaveOne) {
  // -V also works ahead of a subcommand name.
  for (const Args& args : {Args{"-V"}, Args{"--version"}, Args{"-V", "tallar"}}) {
    Error shown = parse_err(kmt_command(), args);
    EXPECT_EQ(shown.kind(), ErrorKind::DisplayVersion) << describe(args);
    EXPECT_EQ(shown.rendered(), "kelmotra 0.1.0\n") << describe(args);
    EXPECT_EQ(shown.exit_code(), 0) << describe(args);
  }
  EXPECT_EQ(parse_err(check_command(), {"--version"}).rendered(), "kmtcheck 0.1.0\n");
  // Without subcommands there is no help subcommand: "help" is a trace.
  EXPECT_EQ(parse_ok(check_command(), {"help"}).get_many<std::string>("traces"), (Args{"help"}));
  EXPECT_EQ(check_command().render_help(),
            "Check that a trace is not ill-formated.\n\n"
            "Usage: kmtcheck [OPTIONS] [TRACE]...\n\n"
            "Arguments:\n  [TRACE]...  the traces to process\n\n"
            "Options:\n"
            "  -e, --exhaustive\n"
            "  -h, --help        Print help\n"
            "  -V, --version     Print version\n");
}

// get_matches ends the process: help and version on stdout with status 0, errors on stderr
// with status 2, the usage naming the program by the last part of argv[0]. The death test
// matches what the child writes on stderr, so the watched stream is moved there and the other
// one dropped.
[[noreturn]] void run_label(std::vector<std::string> argv, bool watch_stdout) {
  // With watch_stdout the child's stdout goes to the death test's stderr and its stderr to
  // /dev/null; otherwise only stdout is dropped.
  int null = open("/dev/null", O_WRONLY);
  if (watch_stdout) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  } else {
    dup2(null, STDOUT_FILENO);
  }
  std::vector<char*> pointers;
  // get_matches takes char pointers, so they point into argv's own strings, which stay alive until
  // the process exits.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  label_command().get_matches(static_cast<int>(pointers.size()), pointers.data());
  // Reached only when get_matches returns after a successful parse; status 99 tells that case
  // apart.
  std::exit(99);
}

TEST(CliExitDeathTest, StatusAndStreamFollowTheKind) {
  // A regex: brackets and dots are escaped, and the usage shows "kmtlabel" although argv[0] is a
  // full path.
  const char* const error = "^error: invalid value 'x' for '<EVENT_TYPE>': invalid digit found in string\n\n"
                            "Usage: kmtlabel <CSV_FILE> <EVENT_TYPE> \\[TRACE\\]\\.\\.\\.\n\n"
                            "For more information, try '--help'\\.\n$";
  EXPECT_EXIT(run_label({"/opt/kmt/bin/kmtlabel", "a.csv", "x"}, false), testing::ExitedWithCode(2), error);
  EXPECT_EXIT(run_label({"/opt/kmt/bin/kmtlabel", "a.csv", "x"}, true), testing::ExitedWithCode(2), "^$");
  EXPECT_EXIT(run_label({"kmtlabel", "--version"}, true), testing::ExitedWithCode(0),
              "^kmtlabel 0\\.1\\.0\n$");
  EXPECT_EXIT(run_label({"kmtlabel", "--version"}, false), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(run_label({"kmtlabel", "-h"}, true), testing::ExitedWithCode(0), "^Usage: kmtlabel <CSV_FILE>");
  // A successful parse prints nothing on either stream and ends with the 99 of run_label.
  EXPECT_EXIT(run_label({"kmtlabel", "a.csv", "5"}, false), testing::ExitedWithCode(99), "^$");
}

}  // namespace
}  // namespace support::cli
