/*
 * Tests of the separar tool: command-line parsing through Args::augment_args and
 * Args::from_arg_matches, Profile names and ranges, the helpers useful_min_duration,
 * progress_total and output_dir, and prepare_output_dir against whatever stands at the output
 * path. The PrepareOutputDir tests either commit an FsTransaction or let it go out of scope
 * uncommitted, then check what was kept or restored. The SepararWorkers tests run run_with on 1, 2
 * and 8 workers and require identical outcomes. They also compare the trace files with those of a
 * pass that feeds records one at a time to Filter::apply. Both fixtures work inside TempDirTest's
 * dir_.
 */
#include "tools/kelmotra_separar/kelmotra_separar.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "libs/prv/reader.h"
#include "libs/prv/trace_io.h"
#include "libs/support/terminal.h"
#include "libs/support/testing/temp_dir.h"

namespace kelmotra_separar {
namespace {

namespace fs = std::filesystem;
using support::cli::ErrorKind;

// Runs the same command the tool builds; the result holds either the parser's error or
// from_arg_matches' error, else the Args read back.
std::variant<Args, support::cli::Error> parse(std::vector<std::string> argv) {
  support::cli::Command cmd = Args::augment_args(support::cli::Command("separar"));
  auto matches = cmd.try_get_matches(argv);
  if (auto* error = std::get_if<support::cli::Error>(&matches)) return *error;
  auto args = Args::from_arg_matches(std::get<support::cli::ArgMatches>(matches));
  if (!args) return args.error();
  return std::move(*args);
}

// A parse error records a non-fatal failure with its message and returns default Args, so the
// calling test keeps going.
Args parse_ok(std::vector<std::string> argv) {
  auto parsed = parse(argv);
  if (auto* error = std::get_if<support::cli::Error>(&parsed)) {
    ADD_FAILURE() << error->message();
    return Args();
  }
  return std::get<Args>(std::move(parsed));
}

TEST(SepararArgs, DefaultsWithoutOptions) {
  const Args args = parse_ok({});
  EXPECT_FALSE(args.compress);
  EXPECT_FALSE(args.useful.has_value());
  EXPECT_FALSE(args.force);
  EXPECT_FALSE(args.reuse);
  EXPECT_TRUE(args.profiles.empty());
  EXPECT_FALSE(args.keep_others);
  EXPECT_EQ(args.sufix, "partials");
}

TEST(SepararArgs, EveryOptionIsRead) {
  // 18446744073709551615 is 2^64-1, the largest --useful accepted; one more is refused among the
  // CommandLineErrors cases.
  const Args args = parse_ok({"-c", "-u", "18446744073709551615", "-f", "--keep-others", "--sufix", "x"});
  EXPECT_TRUE(args.compress);
  EXPECT_EQ(args.useful, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(args.force);
  EXPECT_TRUE(args.keep_others);
  EXPECT_EQ(args.sufix, "x");
  // Short, long and '=' forms are all read. An empty suffix passes the parser; the check on the
  // suffix happens only in run.
  EXPECT_TRUE(parse_ok({"--reuse", "--useful", "0"}).reuse);
  EXPECT_EQ(parse_ok({"--useful=0"}).useful, 0u);
  EXPECT_EQ(parse_ok({"--sufix", ""}).sufix, "");
}

TEST(SepararArgs, ProfilesAddUpInOrderWithRepetitions) {
  using P = std::vector<Profile>;
  // Each -p takes a comma list and repeated -p options append, so order and duplicates survive
  // parsing.
  EXPECT_EQ(parse_ok({"-p", "mpi,open-mp", "-p", "lopwen"}).profiles, (P{Profile::Mpi, Profile::OpenMp, Profile::Lopwen}));
  EXPECT_EQ(parse_ok({"--profile", "mpi,mpi"}).profiles, (P{Profile::Mpi, Profile::Mpi}));
  EXPECT_EQ(parse_ok({"--profile=flushing,counters"}).profiles, (P{Profile::Flushing, Profile::Counters}));
}

TEST(SepararArgs, CommandLineErrors) {
  struct Case {
    std::vector<std::string> argv;
    bool conflict;  // else a refused value (the parser may call it invalid or failed validation)
  };
  // Profile names are exact and case-sensitive, with a hyphen rather than an underscore and no
  // trimming of blanks. --useful refuses signs, fractions and anything above 2^64-1, and --force
  // conflicts with --reuse in either order.
  const Case cases[] = {
      {{"-p", "MPI"}, false},
      {{"-p", "open_mp"}, false},
      {{"-p", "mpi, flushing"}, false},  // the second name starts with a blank
      {{"--useful", "-1"}, false},
      {{"--useful", "1.5"}, false},
      {{"--useful", "18446744073709551616"}, false},
      {{"--force", "--reuse"}, true},
      {{"--reuse", "-f"}, true},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.argv);
    auto* error = std::get_if<support::cli::Error>(&parsed);
    // Every case has at least two words, so argv[1] always exists to label the failure.
    ASSERT_NE(error, nullptr) << c.argv[1];
    if (c.conflict) {
      EXPECT_EQ(error->kind(), ErrorKind::ArgumentConflict) << c.argv[1];
    } else {
      EXPECT_TRUE(error->kind() == ErrorKind::InvalidValue || error->kind() == ErrorKind::ValueValidation)
          << c.argv[1];
    }
  }
}

TEST(SepararArgs, UnknownProfileListsThePossibleValues) {
  auto parsed = parse({"-p", "MPI"});
  auto* error = std::get_if<support::cli::Error>(&parsed);
  ASSERT_NE(error, nullptr);
  // The list of possible values follows the order of Profile::all.
  EXPECT_NE(error->message().find("[possible values: lopwen, mpi, open-mp, flushing, counters]"), std::string::npos)
      << error->message();
}

TEST(SepararProfile, NamesAndRanges) {
  struct Case {
    Profile profile;
    std::string_view typed, output;
    EventTypeRange range;
  };
  // Ranges are inclusive at both ends. Flushing is a single type, and only open-mp has an output
  // name that differs from its typed name.
  const Case cases[] = {
      {Profile::Lopwen, "lopwen", "lopwen", {81000, 82000}},
      {Profile::Mpi, "mpi", "mpi", {50000000, 59000000}},
      {Profile::OpenMp, "open-mp", "omp", {60000000, 69999999}},
      {Profile::Flushing, "flushing", "flushing", {40000003, 40000003}},
      {Profile::Counters, "counters", "counters", {41999999, 42999999}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.profile.typed_name(), c.typed);
    EXPECT_EQ(c.profile.output_name(), c.output) << c.typed;
    EXPECT_EQ(c.profile.range(), c.range) << c.typed;
    EXPECT_EQ(Profile::from_name(c.typed), c.profile) << c.typed;
  }
  // The output name "omp" is not a name that can be typed.
  EXPECT_FALSE(Profile::from_name("omp"));
  EXPECT_TRUE(Profile(Profile::Mpi).range().contains(59000000));
  EXPECT_FALSE(Profile(Profile::Mpi).range().contains(59000001));
}

TEST(SepararUseful, MinimumDurationIsMicrosecondsTimesThousandSaturating) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(useful_min_duration(0), 0u);
  EXPECT_EQ(useful_min_duration(5), 5000u);
  // max / 1000 is 18446744073709551, and times 1000 that is 18446744073709551000, which still
  // fits; one more overflows and saturates to max.
  EXPECT_EQ(useful_min_duration(max / 1000), max / 1000 * 1000);
  EXPECT_EQ(useful_min_duration(max / 1000 + 1), max);
  EXPECT_EQ(useful_min_duration(max), max);
}

TEST(SepararProgress, TotalIsTheSizeScaledUpForCompressedTraces) {
  EXPECT_EQ(progress_total(1000, false), 1000u);
  EXPECT_EQ(progress_total(1000, true), 5000u);
  // max/4 times 5 exceeds 2^64-1, so the total saturates.
  EXPECT_EQ(progress_total(std::numeric_limits<std::uint64_t>::max() / 4, true),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(SepararOutputDir, BesideTheBaseNamedAfterItAndTheSuffix) {
  // The suffix follows a "." after the whole file name, even one that already holds a dot. An
  // empty suffix gives the base itself, while "" and "/" have no file name, so there is no
  // directory.
  EXPECT_EQ(output_dir("traces/run", "partials"), fs::path("traces/run.partials"));
  EXPECT_EQ(output_dir("run", "partials"), fs::path("run.partials"));
  EXPECT_EQ(output_dir("/abs/a.b", "x"), fs::path("/abs/a.b.x"));
  EXPECT_EQ(output_dir("traces/run", ""), fs::path("traces/run"));
  EXPECT_FALSE(output_dir("", "partials"));
  EXPECT_FALSE(output_dir("/", "partials"));
}

class PrepareOutputDir : public support::test::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    partials_ = dir_ / "t.partials";
  }
  // The default ofstream mode truncates, so a later write replaces an earlier one.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path partials_;
};

// Leaving the scope without commit rolls back, which removes the created directory even with a
// file written into it.
TEST_F(PrepareOutputDir, CreatesAnAbsentDirectoryAndRollsItBack) {
  {
    kelmotra_utils::FsTransaction transaction;
    ASSERT_TRUE(prepare_output_dir(partials_, false, false, transaction));
    EXPECT_TRUE(fs::is_directory(partials_));
    write(partials_ / "t.mpi.prv", "x");
  }
  EXPECT_FALSE(fs::exists(partials_));
}

TEST_F(PrepareOutputDir, RefusesWhatStandsThere) {
  struct Case {
    bool dir;  // a directory, else a regular file
    bool reuse;
    PrepareDirError::Kind kind;
  };
  // Reuse of an existing directory succeeds and is tested separately; these are only the refusals.
  const Case cases[] = {
      {true, false, PrepareDirError::Kind::AlreadyExists},
      {false, false, PrepareDirError::Kind::AlreadyExists},
      {false, true, PrepareDirError::Kind::ItsNotADir},
  };
  for (const Case& c : cases) {
    if (c.dir) {
      fs::create_directory(partials_);
    } else {
      write(partials_, "keep");
    }
    {
      kelmotra_utils::FsTransaction transaction;
      auto prepared = prepare_output_dir(partials_, false, c.reuse, transaction);
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().kind(), c.kind);
    }
    // A refusal changes nothing: a directory stays a directory and a file stays a non-directory;
    // remove_all then resets the path for the next case.
    EXPECT_EQ(fs::is_directory(partials_), c.dir) << "left as it was";
    fs::remove_all(partials_);
  }
}

TEST_F(PrepareOutputDir, ReuseKeepsAnExistingDirectoryThroughARollback) {
  fs::create_directory(partials_);
  write(partials_ / "old", "old");
  {
    kelmotra_utils::FsTransaction transaction;
    // A rollback after reuse leaves what was already inside untouched.
    ASSERT_TRUE(prepare_output_dir(partials_, false, true, transaction));
  }
  EXPECT_EQ(read(partials_ / "old"), "old");
}

TEST_F(PrepareOutputDir, ForceMovesARegularFileAsideUntilTheCommit) {
  write(partials_, "user file");
  {
    kelmotra_utils::FsTransaction transaction;
    // Force moves the regular file aside to "<name>.temp" beside it, and the commit then deletes
    // it.
    ASSERT_TRUE(prepare_output_dir(partials_, true, false, transaction));
    EXPECT_TRUE(fs::is_directory(partials_));
    EXPECT_EQ(read(dir_ / "t.partials.temp"), "user file");
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_TRUE(fs::is_directory(partials_));
  EXPECT_FALSE(fs::exists(dir_ / "t.partials.temp"));
}

TEST_F(PrepareOutputDir, ForcedFileComesBackOnRollback) {
  write(partials_, "user file");
  {
    kelmotra_utils::FsTransaction transaction;
    // The rollback moves the file back under its name and leaves no ".temp" behind.
    ASSERT_TRUE(prepare_output_dir(partials_, true, false, transaction));
  }
  EXPECT_EQ(read(partials_), "user file");
  EXPECT_FALSE(fs::exists(dir_ / "t.partials.temp"));
}

TEST_F(PrepareOutputDir, ForceReplacesASymbolicLinkButNeverADirectory) {
  fs::create_directory(dir_ / "target");
  write(dir_ / "target" / "kept", "kept");
  fs::create_directory_symlink(dir_ / "target", partials_);
  {
    kelmotra_utils::FsTransaction transaction;
    // Force replaces the link itself, not its target: the target's file is still readable after
    // the commit.
    ASSERT_TRUE(prepare_output_dir(partials_, true, false, transaction));
    EXPECT_FALSE(fs::is_symlink(partials_));
    EXPECT_TRUE(fs::is_directory(partials_));
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_EQ(read(dir_ / "target" / "kept"), "kept");

  // Now a real, committed directory stands at the path, which force cannot remove. rfind(text, 0)
  // == 0 is a starts-with test.
  kelmotra_utils::FsTransaction transaction;
  auto prepared = prepare_output_dir(partials_, true, false, transaction);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), PrepareDirError::Kind::Io);
  EXPECT_EQ(prepared.error().display().rfind("preparing output dir: Is a directory", 0), 0u)
      << prepared.error().display();
}

TEST_F(PrepareOutputDir, MissingParentIsAnIoError) {
  kelmotra_utils::FsTransaction transaction;
  auto prepared = prepare_output_dir(dir_ / "missing" / "t.partials", false, false, transaction);
  ASSERT_FALSE(prepared);
  // Code 2 is ENOENT: the parent directory does not exist.
  EXPECT_EQ(prepared.error().debug().rfind("Io(Os { code: 2, kind: NotFound", 0), 0u) << prepared.error().debug();
}


// ---- The record pass on workers ----

// A trace of many 4 KiB blocks with every kind of line: a header ending in CR LF, communicator
// and comment lines, events whose pairs go to several profiles and to none, events that a
// profile takes whole, events without pairs, long and short useful states, communications,
// non-canonical but valid lines (leading zeros, '+'), CR LF ends, empty lines and more bad
// lines than standard output shows; the last line has no line end. No flushing event occurs.
std::string many_blocks_trace() {
  // The header ends in CR LF and is followed by a communicator line.
  std::string text = "#Paraver (01/01/2026 at 00:00):100000_ns:0:1:4(1:1,1:1,1:1,1:1)\r\nc:1:1:2:1:2\n";
  // The value of i % 12 picks the line kind, and t = i * 13 keeps times rising. Case 5 gives 84
  // non-numeric lines, 83 short ones and 83 comments, so 167 bad lines in all.
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const std::string task = std::to_string(i % 4 + 1);
    const std::string t = std::to_string(i * 13);
    const std::string v = std::to_string(i % 7);
    switch (i % 12) {
      // This line has pairs for mpi (50000001), omp (60000002) and counters (42000001), plus type
      // 7, which no profile takes.
      case 0: text += "2:1:1:" + task + ":1:" + t + ":50000001:" + v + ":60000002:1:42000001:" + v + ":7:8\n"; break;
      // The state durations are 4999, 5000 and 5001 ns in turn, around the 5000 ns minimum that
      // --useful 5 gives.
      case 1: text += "1:1:1:" + task + ":1:" + t + ":" + std::to_string(i * 13 + 4999 + i / 12 % 3) + ":1\n"; break;
      case 2: text += "3:1:1:" + task + ":1:" + t + ":" + t + ":1:1:2:1:" + t + ":" + t + ":64:7\n"; break;
      // This line puts the upper bound of mpi and the lower bound of lopwen on one line, with a
      // "+0" time and CR LF.
      case 3: text += "2:1:1:" + task + ":1:+0" + t + ":59000000:1:81000:" + v + "\r\n"; break;
      case 4: text += "1:1:1:" + task + ":1:0" + t + ":" + std::to_string(i * 13 + 6000) + ":01\n"; break;
      case 5: text += i / 12 % 3 == 0 ? "1:1:1:1:1:0:x\n" : i / 12 % 3 == 1 ? "2:1:1:1\n" : "# note " + t + "\n"; break;
      // Both pairs are mpi types, so that profile takes the whole event.
      case 6: text += "2:1:1:" + task + ":1:" + t + ":50000002:" + v + ":50000003:1\n"; break;
      case 7: text += "2:1:1:" + task + ":1:" + t + "\n"; break;
      // This line holds the upper bounds of counters and omp.
      case 8: text += "2:1:1:" + task + ":1:" + t + ":42999999:" + v + ":69999999:2\r\n"; break;
      case 9: text += "1:1:1:" + task + ":1:" + t + ":" + std::to_string(i * 13 + 7000) + ":2\n"; break;
      case 10: text += "c:1:2:1:1\n"; break;
      default: text += "\n"; break;
    }
  }
  // The final line has no line end and carries lopwen and mpi pairs.
  return text + "2:1:1:2:1:40000:81000:1:50000001:2";
}

class SepararWorkers : public support::test::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // The bad-records report goes to the current directory.
    old_dir_ = fs::current_path();
    // The current directory moves into dir_ so that the report lands there; TearDown restores it
    // before the base teardown.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_dir_);
    TempDirTest::TearDown();
  }

  void write_trace(std::string_view name, std::string_view text, bool compressed) const {
    // A ".prv" and a ".prv.gz" of the same name share one pair of pcf and row files.
    auto out = prv::create_file_writer(dir_ / (std::string(name) + (compressed ? ".prv.gz" : ".prv")), compressed, 0);
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->write_all(text));
    ASSERT_TRUE((*out)->finish());
    std::ofstream(dir_ / (std::string(name) + ".pcf")) << "DEFAULT_OPTIONS\n";
    std::ofstream(dir_ / (std::string(name) + ".row")) << "LEVEL THREAD SIZE 1\n";
  }

  // Everything a run leaves: its result, what it printed, the report file and every file of
  // the output directory.
  struct Outcome {
    std::string result, stdout_text, report;
    std::map<std::string, std::string> files;
    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
      os << "result [" << o.result << "] stdout [" << o.stdout_text << "] report of " << o.report.size()
         << " bytes, files:";
      for (const auto& [name, bytes] : o.files) os << " " << name << " (" << bytes.size() << " bytes)";
      return os;
    }
  };

  Outcome separar(const Args& args, std::string_view trace, std::size_t workers) {
    // The directory name is cut at the first '.', so "t.prv" and "t.prv.gz" map to the same
    // directory. It and the report are removed first so that no earlier run leaks in.
    const fs::path dir = dir_ / (std::string(trace.substr(0, trace.find('.'))) + "." + args.sufix);
    fs::remove_all(dir);
    fs::remove(dir_ / prv::bad_records_file);
    ::testing::internal::CaptureStdout();
    // The blocks of 4096 bytes split the trace into many blocks.
    auto result = run_with(args, {dir_ / trace}, {workers, 4096, prv::max_line_length});
    // Flushing support::out makes its buffered text land in the capture before it ends.
    EXPECT_TRUE(support::out().flush());
    Outcome outcome;
    outcome.stdout_text = ::testing::internal::GetCapturedStdout();
    outcome.result = result ? "success" : result.error()->debug();
    outcome.report = support::test::file_contents(dir_ / prv::bad_records_file);
    if (fs::is_directory(dir)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        outcome.files[entry.path().filename().string()] = support::test::file_contents(entry.path());
      }
    }
    return outcome;
  }

  // The outputs' trace files of a pass one parsed record at a time over the record reader, each
  // record offered to the filters in order through Filter::apply, with the bad-records report:
  // what every worker count must write. Only the outputs that the tool keeps are listed.
  Outcome separar_one_at_a_time(const Args& args, std::string_view trace) {
    const fs::path dir = dir_ / "one_at_a_time";
    fs::remove_all(dir);
    fs::create_directory(dir);
    fs::remove(dir_ / prv::bad_records_file);
    // The outputs are redirected into "one_at_a_time" beside the trace, so they never collide with
    // the tool's own directory.
    kelmotra_utils::PathBuilder output_base = *kelmotra_utils::PathBuilder::create(dir_ / trace);
    output_base.with_dir(dir.filename());
    if (args.compress) output_base.set_compressed(true);
    std::vector<Filter> filters;
    std::vector<Profile> profiles;
    // Repeated profiles are dropped here, keeping the first occurrence and its order.
    for (Profile profile : args.profiles) {
      if (std::find(profiles.begin(), profiles.end(), profile) != profiles.end()) continue;
      profiles.push_back(profile);
      filters.push_back(*profile.filter(output_base));
    }
    if (args.useful) {
      filters.push_back(*Filter::create("useful_" + std::to_string(*args.useful) + "us", output_base,
                                        UsefulStates{{1}, useful_min_duration(*args.useful)}));
    }
    // Without --keep-others, "others" is an empty trace file that takes nothing.
    Filter others = *Filter::create("others", output_base, Others{});
    // "others" comes last, so it only sees records that every earlier filter left.
    if (args.keep_others) {
      filters.push_back(std::move(others));
    } else {
      EXPECT_TRUE(others.complete());
    }

    auto reader = prv::RecordReader::open(*kelmotra_utils::PathBuilder::create(dir_ / trace));
    EXPECT_TRUE(reader);
    Outcome outcome;
    // A failed apply or an empty remainder stops the walk, so a record fully taken by one filter
    // reaches no later filter.
    while (prv::TraceRecord* record = reader->next()) {
      for (Filter& filter : filters) {
        auto remainder = filter.apply(*record);
        EXPECT_TRUE(remainder);
        if (!remainder || !*remainder) break;
      }
    }
    // This reference is only meaningful for an unbroken trace, so no read failure may occur.
    EXPECT_FALSE(reader->take_failure());
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(reader->report_bad_records());
    EXPECT_TRUE(support::out().flush());
    ::testing::internal::GetCapturedStdout();
    outcome.result = "success";
    outcome.report = support::test::file_contents(dir_ / prv::bad_records_file);
    // The empty "others" trace file is listed even when it is not kept, so the tool's directory
    // must hold it too.
    if (!args.keep_others) {
      outcome.files[others.output().prv_path().filename().string()] =
          support::test::file_contents(others.output().prv_path());
    }
    for (Filter& filter : filters) {
      EXPECT_TRUE(filter.complete());
      // Empty outputs are left out, in the same way as the removed flushing output.
      if (filter.empty()) continue;
      outcome.files[filter.output().prv_path().filename().string()] =
          support::test::file_contents(filter.output().prv_path());
    }
    return outcome;
  }

  // The trace files among the files of `outcome`, with its result and report.
  static Outcome trace_files_of(Outcome outcome) {
    outcome.stdout_text.clear();
    // Only trace files are compared; pcf and row copies and the printed notes are not.
    std::erase_if(outcome.files, [](const auto& file) {
      return !file.first.ends_with(".prv") && !file.first.ends_with(".prv.gz");
    });
    return outcome;
  }

  fs::path old_dir_;
};

TEST_F(SepararWorkers, ManyWorkersWriteAndReportWhatOneDoes) {
  const std::string text = many_blocks_trace();
  ASSERT_NO_FATAL_FAILURE(write_trace("t", text, false));
  ASSERT_NO_FATAL_FAILURE(write_trace("t", text, true));
  // Cut short part-way: a read failure after about half the lines.
  ASSERT_NO_FATAL_FAILURE(write_trace("cut", text, true));
  // Truncating the compressed file at half its size makes the read fail part-way through.
  fs::resize_file(dir_ / "cut.prv.gz", fs::file_size(dir_ / "cut.prv.gz") / 2);

  struct Case {
    const char* name;
    Args args;
    std::vector<std::string> taking;  // the outputs that must have taken records
    const char* note;                  // on standard output, or nullptr
  };
  Args profiles;
  profiles.profiles = {Profile::Mpi, Profile::OpenMp, Profile::Counters};
  // A --useful of 5 names the output "t.useful_5us".
  profiles.useful = 5;
  profiles.keep_others = true;
  Args empty_output;  // flushing stays empty and is removed with a note; others is not kept
  empty_output.profiles = {Profile::Lopwen, Profile::Flushing, Profile::Mpi};
  Args compressed;
  compressed.compress = true;
  compressed.profiles = {Profile::Counters};
  compressed.keep_others = true;
  const Case cases[] = {
      {"profiles, useful states and others",
       profiles,
       {"t.mpi.pcf", "t.omp.pcf", "t.counters.pcf", "t.useful_5us.pcf", "t.others.pcf"},
       nullptr},
      {"an empty output", empty_output, {"t.lopwen.pcf", "t.mpi.pcf"}, "flushing contained no record"},
      {"compressed outputs", compressed, {"t.counters.pcf", "t.others.pcf"}, nullptr},
  };
  for (const Case& c : cases) {
    for (std::string_view trace : {"t.prv", "t.prv.gz", "cut.prv.gz"}) {
      const Outcome one = separar(c.args, trace, 1);
      // A read failure must roll back everything, leaving no file in the output directory.
      if (trace == "cut.prv.gz") {
        EXPECT_NE(one.result.find("reading trace "), std::string::npos) << c.name << ": " << one.result;
        EXPECT_TRUE(one.files.empty()) << c.name << ": rolled back";
      } else {
        EXPECT_EQ(one.result, "success") << c.name;
        // The trace has more bad lines than standard output shows, so the report file must exist.
        EXPECT_NE(one.report, "") << c.name << ": more bad lines than stdout shows";
        for (const std::string& name : c.taking) EXPECT_EQ(one.files.count(name), 1u) << c.name << ": " << name;
        EXPECT_EQ(one.files.count("t.flushing.prv") + one.files.count("t.flushing.prv.gz"), 0u) << c.name;
        if (c.note != nullptr) {
          EXPECT_NE(one.stdout_text.find(c.note), std::string::npos) << c.name;
        }
        EXPECT_EQ(trace_files_of(one), separar_one_at_a_time(c.args, trace)) << c.name << ", " << trace;
      }
      // Every field must match the one-worker run, including the error text and standard output of
      // the cut trace.
      for (std::size_t workers : {2, 8}) {
        EXPECT_EQ(separar(c.args, trace, workers), one) << c.name << ", " << trace << ", " << workers << " workers";
      }
    }
  }
}

}  // namespace
}  // namespace kelmotra_separar
