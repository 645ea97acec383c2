/*
 * Tests the chop tool from its smallest decision up to whole runs. apply_window is checked record
 * by record: a helper parses a line, decides it under a window built from flag bits and prints
 * what is kept. The option group is checked by parsing argument lists with a bare command.
 * process_trace, chop_records and run are checked on files in a temporary directory, with an
 * in-memory writer standing in for a failing one. The last fixture changes into that directory and
 * checks that worker counts 1, 2 and 8 each give the same outcome as a reference pass that reads
 * one record at a time.
 */
#include "tools/chop/chop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/testing/temp_dir.h"
#include "libs/support/terminal.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view header = "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(1:1)\n";
// Two events on the same object: one at 150, inside the window [100, 200] that the file tests use,
// and one at 300, outside it. So chopped_text holds the header and only the first event.
const std::string trace_text = std::string(header) + "2:1:1:1:1:150:5:1\n2:1:1:1:1:300:5:1\n";
const std::string chopped_text = std::string(header) + "2:1:1:1:1:150:5:1\n";

// Each flag is its own bit, so several combine with |; window() turns each bit into one Args
// boolean.
enum Flags : unsigned { None = 0, Break = 1, First = 2, Last = 4, Boundary = 8 };

// Every other field keeps its default, so the output suffix is "chop" and compression is off.
chop::Args window(std::uint64_t start, std::uint64_t end, unsigned flags = None) {
  chop::Args args;
  args.start = start;
  args.end = end;
  args.break_state = (flags & Break) != 0;
  args.discard_first_state = (flags & First) != 0;
  args.discard_last_state = (flags & Last) != 0;
  args.discard_boundary_events = (flags & Boundary) != 0;
  return args;
}

// The line written for `line` under `args`, or "" when the record is dropped.
std::string chopped(std::string_view line, const chop::Args& args) {
  auto record = prv::TraceRecord::parse(line);
  EXPECT_TRUE(record) << line;
  // "?" keeps a parse failure apart from "", which means the record was dropped; the failure
  // itself is already recorded above.
  if (!record) return "?";
  if (!chop::apply_window(*record, args)) return "";
  std::string out;
  record->print(out);
  return out;
}

TEST(ChopWindow, EventsAndCommunicationsAreKeptInsideTheClosedWindow) {
  struct Case {
    std::string_view line, expect;
  };
  const Case cases[] = {
      // Events: both edges belong to the window; the record is kept whole with its pairs.
      {"2:1:1:1:1:100:5:1:6:2", "2:1:1:1:1:100:5:1:6:2"},
      {"2:1:1:1:1:200:5:1", "2:1:1:1:1:200:5:1"},
      {"2:1:1:1:1:99:5:1", ""},
      {"2:1:1:1:1:201:5:1", ""},
      {"2:1:1:1:1:150", "2:1:1:1:1:150"},
      // Communications: only the logical times count, the physical ones may lie anywhere.
      {"3:1:1:1:1:150:1:2:1:2:1:250:170:64:7", ""},
      {"3:1:1:1:1:150:1:2:1:2:1:180:900:64:7", "3:1:1:1:1:150:1:2:1:2:1:180:900:64:7"},
      {"3:1:1:1:1:100:50:2:1:2:1:200:300:64:7", "3:1:1:1:1:100:50:2:1:2:1:200:300:64:7"},
      {"3:1:1:1:1:99:150:2:1:2:1:150:150:64:7", ""},
      // Other lines pass verbatim whatever they hold.
      {"#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)", "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)"},
      {"c:1:1:2:1:2", "c:1:1:2:1:2"},
      {"", ""},
  };
  // Every case runs under the plain window [100, 200] with no flags, so the only difference
  // between kept and dropped is the record's times.
  for (const Case& c : cases) EXPECT_EQ(chopped(c.line, window(100, 200)), c.expect) << c.line;
  // An empty Other line is kept too; "" above only says its printed text is empty.
  auto empty = prv::TraceRecord::parse("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(chop::apply_window(*empty, window(100, 200)));
}

// A state line carries a begin and an end time. With Break, 50:100 is cut to 100:100, its begin
// moved onto the window start. A discard flag for the same edge drops the state even when Break is
// also set.
TEST(ChopWindow, StatesFollowTheTableWithDiscardsWinningOverBreak) {
  struct Case {
    std::string_view line;
    unsigned flags;
    std::string_view expect;
  };
  const Case cases[] = {
      // Inside: unchanged whatever the flags.
      {"1:1:1:1:1:100:200:3", None, "1:1:1:1:1:100:200:3"},
      {"1:1:1:1:1:100:200:3", Break | First | Last, "1:1:1:1:1:100:200:3"},
      // Crossing the start.
      {"1:1:1:1:1:50:100:3", None, "1:1:1:1:1:50:100:3"},
      {"1:1:1:1:1:50:100:3", Break, "1:1:1:1:1:100:100:3"},
      {"1:1:1:1:1:50:150:3", First, ""},
      {"1:1:1:1:1:50:150:3", Break | First, ""},
      {"1:1:1:1:1:50:150:3", Last, "1:1:1:1:1:50:150:3"},
      {"1:1:1:1:1:50:150:3", Break | Last, "1:1:1:1:1:100:150:3"},
      // Crossing the end.
      {"1:1:1:1:1:200:300:3", None, "1:1:1:1:1:200:300:3"},
      {"1:1:1:1:1:200:300:3", Break, "1:1:1:1:1:200:200:3"},
      {"1:1:1:1:1:150:300:3", Last, ""},
      {"1:1:1:1:1:150:300:3", Break | Last, ""},
      {"1:1:1:1:1:150:300:3", First, "1:1:1:1:1:150:300:3"},
      {"1:1:1:1:1:150:300:3", Break | First, "1:1:1:1:1:150:200:3"},
      // Outside, and spanning the whole window: dropped also when break_state would cut.
      {"1:1:1:1:1:50:99:3", None, ""},
      {"1:1:1:1:1:201:300:3", Break, ""},
      {"1:1:1:1:1:50:300:3", None, ""},
      {"1:1:1:1:1:50:300:3", Break, ""},
      // A state whose end lies before its begin is judged by the same comparisons.
      {"1:1:1:1:1:150:50:3", None, ""},
      {"1:1:1:1:1:300:150:3", Break, ""},
      // The option without effect.
      {"1:1:1:1:1:50:100:3", Boundary, "1:1:1:1:1:50:100:3"},
      {"2:1:1:1:1:200:5:1", Boundary, "2:1:1:1:1:200:5:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chopped(c.line, window(100, 200, c.flags)), c.expect) << c.line << " flags " << c.flags;
  }
}

TEST(ChopWindow, DegenerateWindows) {
  // start > end admits no timed record at all, only Other lines.
  const chop::Args inverted = window(200, 100, Break);
  // Each line is timed: two events, a state inside, a state around, and a communication. None can
  // satisfy start <= t <= end when start is 200 and end is 100.
  for (std::string_view line : {"2:1:1:1:1:150:5:1", "2:1:1:1:1:100", "1:1:1:1:1:150:150:1",
                                "1:1:1:1:1:50:300:1", "3:1:1:1:1:150:1:2:1:2:1:150:1:1:1"}) {
    EXPECT_EQ(chopped(line, inverted), "") << line;
  }
  EXPECT_EQ(chopped("# comment", inverted), "# comment");
  // start == end: records touching the instant, states cut onto it.
  const chop::Args instant = window(100, 100, Break);
  EXPECT_EQ(chopped("2:1:1:1:1:100:5:1", instant), "2:1:1:1:1:100:5:1");
  EXPECT_EQ(chopped("2:1:1:1:1:101:5:1", instant), "");
  EXPECT_EQ(chopped("1:1:1:1:1:100:100:1", instant), "1:1:1:1:1:100:100:1");
  // Both the state crossing the start (50:100) and the one crossing the end (100:150) are cut onto
  // the single instant 100.
  EXPECT_EQ(chopped("1:1:1:1:1:50:100:1", instant), "1:1:1:1:1:100:100:1");
  EXPECT_EQ(chopped("1:1:1:1:1:100:150:1", instant), "1:1:1:1:1:100:100:1");
  EXPECT_EQ(chopped("3:1:1:1:1:100:1:2:1:2:1:100:7:1:1", instant), "3:1:1:1:1:100:1:2:1:2:1:100:7:1:1");
  // The largest time is an ordinary value: no overflow at the top of the range.
  const chop::Args top = window(18446744073709551614ULL, 18446744073709551615ULL, Break);
  EXPECT_EQ(chopped("2:1:1:1:1:18446744073709551615", top), "2:1:1:1:1:18446744073709551615");
  // The state 0..max crosses only the start of [max-1, max], since its end equals the window end,
  // so Break moves its begin to max-1.
  EXPECT_EQ(chopped("1:1:1:1:1:0:18446744073709551615:1", top),
            "1:1:1:1:1:18446744073709551614:18446744073709551615:1");
}

// ---- Command line ----

support::cli::Command tallar() { return chop::Args::augment_args(support::cli::Command("tallar")); }

// Parses through the tool's own option group. On a refusal or a failed conversion it records a
// non-fatal failure and returns default Args, so the rest of the test still runs.
chop::Args parse_ok(const std::vector<std::string>& argv) {
  auto parsed = tallar().try_get_matches(argv);
  if (auto* err = std::get_if<support::cli::Error>(&parsed)) {
    ADD_FAILURE() << err->message();
    return {};
  }
  auto args = chop::Args::from_arg_matches(std::get<support::cli::ArgMatches>(parsed));
  EXPECT_TRUE(args);
  return args ? *args : chop::Args{};
}

TEST(ChopArgs, DefaultsAndEveryOption) {
  // "+05" reads as 5, so a leading plus and leading zeros are accepted.
  chop::Args plain = parse_ok({"--start", "1", "--end", "+05"});
  EXPECT_EQ(plain.start, 1u);
  EXPECT_EQ(plain.end, 5u);
  EXPECT_EQ(plain.sufix, "chop");
  EXPECT_FALSE(plain.compress || plain.break_state || plain.discard_first_state ||
               plain.discard_last_state || plain.discard_boundary_events);

  // "-e0" gives the short option's value in the same argument. The boundary flag is spelled with
  // underscores; the hyphenated spelling is refused in the next test.
  chop::Args all = parse_ok({"-c", "--sufix", "cut", "-s", "18446744073709551615", "-e0", "--break-state",
                             "--discard-first-state", "--discard-last-state", "--discard_boundary_events"});
  EXPECT_TRUE(all.compress && all.break_state && all.discard_first_state && all.discard_last_state &&
              all.discard_boundary_events);
  EXPECT_EQ(all.sufix, "cut");
  EXPECT_EQ(all.start, 18446744073709551615ULL);
  EXPECT_EQ(all.end, 0u);

  // The parser takes an empty suffix; the tool refuses it before touching files.
  EXPECT_EQ(parse_ok({"--sufix", "", "-s", "1", "-e", "2"}).sufix, "");
}

TEST(ChopArgs, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> argv;
    std::string_view message;
  };
  // Each refusal comes from the parser itself, exits with code 2, and is matched only on the start
  // of its message.
  const Case cases[] = {
      {{"--end", "5"}, "the following required arguments were not provided:"},
      {{"--start", "5"}, "the following required arguments were not provided:"},
      {{"--start", "x", "-e", "5"}, "invalid value 'x' for '--start <START>': invalid digit found in string"},
      {{"--start=-1", "-e", "5"}, "invalid value '-1' for '--start <START>': invalid digit found in string"},
      {{"--start", "18446744073709551616", "-e", "5"},
       "invalid value '18446744073709551616' for '--start <START>': number too large to fit in target type"},
      {{"-s", "1", "--end", ""}, "invalid value '' for '--end <END>': cannot parse integer from empty string"},
      {{"-s", "1", "-e", "5", "--discard-boundary-events"}, "unexpected argument '--discard-boundary-events' found"},
      {{"-s", "1", "--start", "2", "-e", "5"}, "the argument '--start <START>' cannot be used multiple times"},
      {{"-s", "1", "-e", "5", "-c", "-c"}, "the argument '--compress' cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    auto parsed = tallar().try_get_matches(c.argv);
    std::string argv;
    for (const std::string& a : c.argv) argv += a + " ";
    ASSERT_TRUE(std::holds_alternative<support::cli::Error>(parsed)) << argv;
    const auto& err = std::get<support::cli::Error>(parsed);
    EXPECT_EQ(err.exit_code(), 2) << argv;
    EXPECT_EQ(err.message().substr(0, c.message.size()), c.message) << argv;
  }
}

TEST(ChopArgs, AbsentIdIsReportedByName) {
  // A command without the tool's options yields empty matches. from_arg_matches then fails on the
  // first id it reads, which the message shows is compress.
  auto parsed = support::cli::Command("bare").try_get_matches({});
  ASSERT_TRUE(std::holds_alternative<support::cli::ArgMatches>(parsed));
  auto args = chop::Args::from_arg_matches(std::get<support::cli::ArgMatches>(parsed));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().kind(), support::cli::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(args.error().message(), "The following required argument was not provided: compress");
}

// ---- Files ----

class ChopFiles : public support::test::TempDirTest {
 protected:
  fs::path path(std::string_view name) const { return dir_ / name; }
  void write(std::string_view name, std::string_view text) const {
    // Binary mode keeps CR LF and every other byte exactly as given.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    // A missing file reads as an empty string; the worker tests rely on this for outputs that were
    // never written.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool exists(std::string_view name) const { return fs::exists(path(name)); }
  // A three-file trace t with a header, an event inside and one outside [100, 200].
  void write_trace() const {
    write("t.prv", trace_text);
    write("t.pcf", "DEFAULT_OPTIONS\n");
    write("t.row", "LEVEL THREAD SIZE 1\n");
  }
};

// Turns a result into "success" or its whole debug chain, so a failed ASSERT_EQ prints the cause.
std::string failure_of(const support::Result<void>& result) {
  if (result) return "success";
  return result.error().debug();
}

TEST_F(ChopFiles, WritesTheWindowAndCopiesPcfAndRow) {
  write_trace();
  ASSERT_EQ(failure_of(chop::process_trace(window(100, 200), path("t.prv"))), "success");
  EXPECT_EQ(read("t.chop.prv"), chopped_text);
  EXPECT_EQ(read("t.chop.pcf"), "DEFAULT_OPTIONS\n");
  EXPECT_EQ(read("t.chop.row"), "LEVEL THREAD SIZE 1\n");
  EXPECT_EQ(read("t.prv"), trace_text) << "the input is untouched";
}

// t.chop.pcf exists beforehand, longer and with mode 0666. After the run it holds exactly the new
// text, so the copy truncates, and both copies carry their source's mode.
TEST_F(ChopFiles, CopiesReplaceTargetsAndTakeTheSourcePermissions) {
  write_trace();
  fs::permissions(path("t.pcf"), fs::perms(0640));
  fs::permissions(path("t.row"), fs::perms(0600));
  write("t.chop.pcf", "an older and much longer configuration file\n");
  fs::permissions(path("t.chop.pcf"), fs::perms(0666));
  ASSERT_EQ(failure_of(chop::process_trace(window(100, 200), path("t.prv"))), "success");
  EXPECT_EQ(read("t.chop.pcf"), "DEFAULT_OPTIONS\n");
  // perms::mask keeps only the permission bits for the comparison.
  EXPECT_EQ(fs::status(path("t.chop.pcf")).permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_EQ(fs::status(path("t.chop.row")).permissions() & fs::perms::mask, fs::perms(0600));
}

// One directory serves three failures in the order process_trace meets them; each later case
// reuses the files the earlier ones left behind.
TEST_F(ChopFiles, FailuresInTheirOrderAndWhatTheyLeave) {
  // Missing input: nothing is created.
  auto missing = chop::process_trace(window(100, 200), path("none.prv"));
  ASSERT_FALSE(missing);
  // display() gives only the outermost context; the OS cause lies further down the debug chain.
  EXPECT_EQ(missing.error().display(), "creating prv reader for event finding");
  EXPECT_NE(missing.error().debug().find("file not found "), std::string::npos);
  EXPECT_FALSE(exists("none.chop.prv"));

  // Missing .pcf: the output trace is complete, nothing else.
  write_trace();
  fs::remove(path("t.pcf"));
  auto no_pcf = chop::process_trace(window(100, 200), path("t.prv"));
  ASSERT_FALSE(no_pcf);
  EXPECT_EQ(no_pcf.error().display(), "copying pcf file");
  EXPECT_EQ(no_pcf.error().root_os_code(), ENOENT);
  EXPECT_EQ(read("t.chop.prv"), chopped_text);
  // The .pcf is copied before the .row, so a .pcf failure means the .row copy was never tried.
  EXPECT_FALSE(exists("t.chop.row"));

  // Missing .row: the new .prv and .pcf stay.
  write("t.pcf", "DEFAULT_OPTIONS\n");
  fs::remove(path("t.row"));
  auto no_row = chop::process_trace(window(100, 200), path("t.prv"));
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().display(), "copying row file");
  // This .pcf comes from the present run: it was written before the .row copy failed.
  EXPECT_TRUE(exists("t.chop.pcf"));
}

// Each suffix is refused both with a real trace and with a missing one. The missing one must fail
// without the reader's "file not found", which shows the suffix check comes before any file is
// opened.
TEST_F(ChopFiles, SuffixThatWouldOverwriteTheInputIsRefusedBeforeAnyFileIsTouched) {
  write_trace();
  for (std::string sufix : {"", "a/b", "/"}) {
    chop::Args args = window(100, 200);
    args.sufix = sufix;
    EXPECT_FALSE(chop::process_trace(args, path("t.prv"))) << sufix;
    // Even a missing trace is not looked at: the suffix is refused first.
    auto missing = chop::process_trace(args, path("none.prv"));
    ASSERT_FALSE(missing) << sufix;
    EXPECT_EQ(missing.error().debug().find("file not found"), std::string::npos) << sufix;
  }
  EXPECT_EQ(read("t.prv"), trace_text);
  EXPECT_EQ(read("t.pcf"), "DEFAULT_OPTIONS\n");
  // Only t.prv, t.pcf and t.row remain, so no output file was created for any refused suffix.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// A writer into memory; with a tiny buffer every record reaches `consume` at once.
class MemoryWriter final : public prv::ByteWriter {
 public:
  // capacity goes to ByteWriter; a non-zero fail_with makes every block fail with that OS error.
  explicit MemoryWriter(std::size_t capacity, int fail_with = 0) : ByteWriter(capacity), fail_with_(fail_with) {}
  ~MemoryWriter() override { finish_on_drop(); }
  std::string text;

 private:
  // Appends each block the base class hands over, or fails without storing it.
  support::Result<void> consume(std::string_view block) override {
    if (fail_with_ != 0) return support::Error::os(fail_with_);
    text += block;
    return support::ok();
  }
  support::Result<void> sync() override { return support::ok(); }
  support::Result<void> complete() override { return support::ok(); }
  int fail_with_;
};

// The input mixes several line kinds: a non-canonical event ("+0150" with CR LF), a bad state
// line, an event outside the window, and a state crossing the start with no line end. The output
// holds the header, the event printed canonically as 150 without the CR, and the state cut by
// Break to 100:160.
TEST_F(ChopFiles, PassWritesKeptRecordsAndStopsAtTheFirstFailedWrite) {
  write("t.prv", "#h\n2:1:1:1:1:+0150:5:3\r\n1:1:1:1:1:0:x\n2:1:1:1:1:999:5:3\n1:1:1:1:1:50:160:2");
  auto input = kelmotra_utils::PathBuilder::create(path("t.prv"));
  ASSERT_TRUE(input);

  auto reader = prv::RecordReader::open(*input);
  ASSERT_TRUE(reader);
  MemoryWriter memory(1 << 16);
  ASSERT_EQ(failure_of(chop::chop_records(*reader, window(100, 200, Break), memory)), "success");
  ASSERT_EQ(failure_of(memory.finish()), "success");
  EXPECT_EQ(memory.text, "#h\n2:1:1:1:1:150:5:3\n1:1:1:1:1:100:160:2\n");
  // The bad line goes into the reader's report rather than the output, and it does not count as a
  // read failure.
  ASSERT_EQ(reader->bad_records().size(), 1u);
  EXPECT_EQ(reader->bad_records()[0].line, "1:1:1:1:1:0:x");
  EXPECT_FALSE(reader->take_failure());

  auto again = prv::RecordReader::open(*input);
  ASSERT_TRUE(again);
  // A one-byte capacity sends the first record, the header, straight to consume, where it fails
  // with ENOSPC.
  MemoryWriter full(1, ENOSPC);
  auto failed = chop::chop_records(*again, window(100, 200), full);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(), "writing record\n\nCaused by:\n    " + support::OsError(ENOSPC).display());
  // The header's write failed; the records after it were never taken from the reader.
  prv::TraceRecord* next = again->next();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->is_event());
  EXPECT_EQ(next->event().time, 150u);
}

TEST_F(ChopFiles, RunStopsAtTheFirstFailingTraceAndWrapsItsChain) {
  write_trace();
  // The missing trace comes first, so the valid trace after it must never be opened.
  auto result = chop::run(window(100, 200), {path("none.prv"), path("t.prv")});
  ASSERT_FALSE(result);
  const std::string debug = result.error()->debug();
  // rfind at 0 checks a prefix: the error name, an open parenthesis, then the chain's debug text
  // from its outer context down to the OS cause.
  EXPECT_EQ(debug.rfind("KmtTallarError(creating prv reader for event finding\n\nCaused by:\n    file not found ", 0), 0u)
      << debug;
  EXPECT_EQ(debug.back(), ')');
  EXPECT_FALSE(exists("t.chop.prv")) << "the trace after the failure is not touched";

  // An empty list succeeds even with the inverted window 1..0, since no trace is opened.
  EXPECT_TRUE(chop::run(window(1, 0), {}));
}

// A trace of many small blocks with every kind of line: canonical and non-canonical records on
// both sides of the window and across its edges, CR LF ends, comments, empty lines, and more bad
// lines than a report keeps in memory; the last line has no line end.
std::string mixed_trace() {
  // The header ends in CR LF and is followed by a line starting with c; both are Other lines that
  // pass verbatim.
  std::string text = "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(4:1)\r\nc:1:1:2:1:2\n";
  for (std::uint64_t i = 0; i < 3000; ++i) {
    // i * 7 % 1000 walks over times 0 to 999, so records fall before, inside and after the window
    // [300, 700] used below. For example, i = 50 gives t = 350.
    const std::string t = std::to_string(i * 7 % 1000);
    const std::string later = std::to_string(i * 7 % 1000 + 150);
    // i % 9 picks the kind of line, so each kind recurs about 333 times in the 3000 iterations.
    switch (i % 9) {
      case 0: text += "2:1:1:" + std::to_string(i % 4 + 1) + ":1:" + t + ":50000001:" + std::to_string(i) + "\n"; break;
      case 1: text += "1:1:1:1:1:" + t + ":" + later + ":1\n"; break;
      case 2: text += "3:1:1:1:1:" + t + ":" + t + ":2:1:2:1:" + later + ":" + later + ":64:7\n"; break;
      case 3: text += "2:1:1:1:1:" + t + ":5:1:6:2:7:3\r\n"; break;
      case 4: text += "1:1:1:1:1:+0" + t + ":0" + later + ":2\n"; break;
      // Case 5 alternates three bad shapes by i % 4: a state with a non-numeric end, an event line
      // cut short, and a communication with one field more than the good ones.
      case 5: text += i % 4 == 0 ? "1:1:1:1:1:0:x\n" : i % 4 == 1 ? "2:1:1:1\n" : "3:1:1:1:1:1:1:2:1:2:1:1:1:1:1:9\n"; break;
      case 6: text += "# note " + t + "\n"; break;
      // A state from t to t + 1000 always ends after 700. For i = 7, t is 49 and the state 49:1049
      // spans the whole window; for i = 52, t is 364 and the state crosses only the end.
      case 7: text += "1:1:1:1:1:" + t + ":" + std::to_string(i * 7 % 1000 + 1000) + ":3\n"; break;
      default: text += "\n"; break;
    }
  }
  // The last record has no line end, so the reader must still return it at the end of input.
  return text + "2:1:1:1:1:500:5:1";
}

// Everything a run leaves: its result, what it printed, and the files it wrote.
struct Outcome {
  std::string result, stdout_text, prv, report;
  // Equality compares all four texts byte for byte; the printer below shows only their sizes, so a
  // mismatch message stays readable.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "result [" << o.result << "] stdout of " << o.stdout_text.size() << " bytes, prv of " << o.prv.size()
            << " bytes, report of " << o.report.size() << " bytes";
}

class ChopWorkers : public ChopFiles {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ChopFiles::SetUp());
    // The bad-records report goes to the current directory.
    old_dir_ = fs::current_path();
    // The current directory changes for the whole test. TearDown restores it before the base
    // fixture removes the temporary directory.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_dir_);
    ChopFiles::TearDown();
  }

  // The outcome of `pass`, which writes the chopped trace of `trace`.
  template <class Pass>
  Outcome outcome_of(const chop::Args& args, std::string_view trace, const Pass& pass) {
    // The output name is the trace's name up to its first dot, then ".chop.prv", then ".gz" when
    // compressing or when the input is gzip. For example, "t.prv.gz" gives "t.chop.prv.gz".
    const std::string output = std::string(trace.substr(0, trace.find('.'))) + ".chop.prv" +
                               (args.compress || trace.ends_with(".gz") ? ".gz" : "");
    // Both files are removed first, so a pass that writes nothing reads back as "" instead of the
    // previous iteration's text.
    fs::remove(path(prv::bad_records_file));
    fs::remove(path(output));
    ::testing::internal::CaptureStdout();
    Outcome outcome;
    outcome.result = failure_of(pass());
    // support::out() is flushed before the capture ends, so its buffered lines land in
    // stdout_text.
    EXPECT_TRUE(support::out().flush());
    outcome.stdout_text = ::testing::internal::GetCapturedStdout();
    outcome.prv = read(output);
    outcome.report = read(prv::bad_records_file);
    return outcome;
  }

  Outcome chop(const chop::Args& args, std::string_view trace, std::size_t workers) {
    return outcome_of(args, trace, [&] {
      // Only the worker count varies between calls; the other two options stay fixed.
      return chop::process_trace(args, path(trace), {workers, 4096, prv::max_line_length});
    });
  }

  // The same pass one record at a time, over the record reader: what every worker count matches.
  Outcome chop_one_at_a_time(const chop::Args& args, std::string_view trace) {
    // The reference follows process_trace's steps from opening to the report, with the same
    // context texts. It copies no .pcf or .row and applies no suffix checks.
    return outcome_of(args, trace, [&]() -> support::Result<void> {
      auto input = kelmotra_utils::PathBuilder::create(path(trace));
      if (!input) return std::move(input).error();
      kelmotra_utils::PathBuilder output = *input;
      output.with_sufix(args.sufix);
      if (args.compress) output.set_compressed(true);
      auto reader = prv::RecordReader::open(*input);
      if (!reader) return std::move(reader).error().into_context("creating prv reader for event finding");
      auto writer = prv::create_prv_writer(output);
      if (!writer) return std::move(writer).error().context("creating prv writer");
      if (auto pass = chop::chop_records(*reader, args, **writer); !pass) return pass;
      // A read failure is returned before the writer is finished, as process_trace does.
      if (auto failure = reader->take_failure()) return std::move(*failure);
      if (auto finished = (*writer)->finish(); !finished) return std::move(finished).error().context("flushing prv file");
      // Returns the result of reporting the bad records; Outcome compares that report through
      // stdout and the report file.
      return reader->report_bad_records();
    });
  }

  fs::path old_dir_;
};

TEST_F(ChopWorkers, ManyWorkersWriteAndReportWhatOneWrites) {
  const std::string text = mixed_trace();
  write("t.prv", text);
  write("t.pcf", "DEFAULT_OPTIONS\n");
  write("t.row", "LEVEL THREAD SIZE 1\n");
  // The same trace as gzip, and cut short part-way: a read failure after about half the lines.
  for (std::string_view name : {"t.prv.gz", "cut.prv.gz"}) {
    auto gz = prv::create_file_writer(path(name), true, 0);
    ASSERT_TRUE(gz);
    ASSERT_TRUE((*gz)->write_all(text));
    ASSERT_TRUE((*gz)->finish());
  }
  // Cutting the compressed file to half its size makes reading fail part-way, after some records
  // are already written.
  fs::resize_file(path("cut.prv.gz"), fs::file_size(path("cut.prv.gz")) / 2);
  write("cut.pcf", "DEFAULT_OPTIONS\n");
  write("cut.row", "LEVEL THREAD SIZE 1\n");

  // Three inputs, three flag sets and both compress settings give 18 combinations, each run with
  // 1, 2 and 8 workers.
  const unsigned flag_sets[] = {None, Break, First | Last};
  for (std::string_view trace : {"t.prv", "t.prv.gz", "cut.prv.gz"}) {
    for (unsigned flags : flag_sets) {
      for (bool compress : {false, true}) {
        chop::Args args = window(300, 700, flags);
        args.compress = compress;
        const Outcome one = chop(args, trace, 1);
        EXPECT_EQ(one, chop_one_at_a_time(args, trace)) << trace << ", flags " << flags << ", compress " << compress;
        // Even the cut input leaves output, since files written before a failure stay on disk.
        EXPECT_NE(one.prv, "") << trace;
        if (trace == "cut.prv.gz") {
          EXPECT_NE(one.result.find("reading trace "), std::string::npos) << one.result;
        } else {
          EXPECT_EQ(one.result, "success");
          EXPECT_NE(one.report, "") << "more bad lines than stdout shows";
        }
        // Each larger count must equal the single-worker outcome, which itself must equal the
        // reference.
        for (std::size_t workers : {2, 8}) {
          EXPECT_EQ(chop(args, trace, workers), one) << trace << ", flags " << flags << ", compress " << compress
                                                     << ", " << workers << " workers";
        }
      }
    }
  }
}

}  // namespace
