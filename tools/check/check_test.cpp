/*
 * Checks that the parallel check prints and fails the same way for any worker count. Traces with
 * and without ill-formed lines, plain, gzipped and gzipped but cut short, are checked with one,
 * two and eight workers, and compared with a listing built one line at a time over the record
 * reader. Each outcome is one string: the captured stdout, then "-> ill-formed", "-> clean", or
 * "-> " and the failure's debug text.
 */
#include "tools/check/check.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/reader.h"
#include "libs/prv/trace_io.h"
#include "libs/support/testing/temp_dir.h"
#include "libs/support/terminal.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view pcf_text =
    "DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
    "LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
    "NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
    "STATES\n0 Idle\n1 Running\n\nSTATES_COLOR\n0 {117,195,255}\n1 {0,0,255}\n\n\n"
    "EVENT_TYPE\n0 50000001 MPI Point-to-point\nVALUES\n0 Outside MPI\n1 MPI_Send\n\n\n";

// Many small blocks of every kind of line, canonical or not, with CR LF ends; `bad_every` puts
// an ill-formed line (of one of the three errors) every so many lines, 0 none.
std::string trace_text(std::size_t bad_every) {
  std::string text = "#Paraver (01/01/2026 at 00:00):1000_ns:0:1:1(2:1)\r\nc:1:1\n";
  const char* const bad[] = {"1:1:1:1:1:0:x", "2:1:1:1", "3:1:1:1:1:1:1:2:1:2:1:1:1:1:1:9"};
  for (std::size_t i = 1; i <= 4000; ++i) {
    const std::string n = std::to_string(i);
    if (bad_every != 0 && i % bad_every == 0) {
      text += bad[i / bad_every % 3];
      text += '\n';
      continue;
    }
    switch (i % 5) {
      case 0: text += "2:1:1:1:1:" + n + ":50000001:" + n + "\n"; break;
      case 1: text += "1:1:1:1:1:" + n + ":" + n + "0:1\r\n"; break;
      case 2: text += "3:1:1:1:1:" + n + ":" + n + ":1:1:2:1:" + n + ":" + n + ":8:1\n"; break;
      // Spelled other than canonically, with a plus sign on the time and a leading zero on the
      // type, unlike the other record lines.
      case 3: text += "2:1:1:1:1:+" + n + ":050000001:1\n"; break;
      default: text += "# " + n + "\n"; break;
    }
  }
  // The last record has no line end, so a final line without a newline is read too.
  return text + "2:1:1:1:1:9:50000001:0";
}

class CheckWorkers : public support::test::TempDirTest {
 protected:

  // Writes the trace plain and gzipped, and a gzipped copy cut short about half-way.
  void write_traces(std::string_view name, const std::string& text) {
    std::ofstream(dir_ / (std::string(name) + ".prv"), std::ios::binary) << text;
    for (std::string suffix : {".prv.gz", ".cut.prv.gz"}) {
      auto gz = prv::create_file_writer(dir_ / (std::string(name) + suffix), true, 0);
      ASSERT_TRUE(gz);
      ASSERT_TRUE((*gz)->write_all(text));
      ASSERT_TRUE((*gz)->finish());
    }
    const fs::path cut = dir_ / (std::string(name) + ".cut.prv.gz");
    // Halving the compressed size cuts the gzip stream part-way, so reading the cut trace ends in
    // a read failure.
    fs::resize_file(cut, fs::file_size(cut) / 2);
    std::ofstream(dir_ / (std::string(name) + ".pcf"), std::ios::binary) << pcf_text;
    // The cut trace gets its own .pcf because check_trace also reads, parses and converts the
    // trace's .pcf.
    std::ofstream(dir_ / (std::string(name) + ".cut.pcf"), std::ios::binary) << pcf_text;
  }

  // The same listing one line at a time, over the record reader: what every worker count prints.
  std::string check_one_at_a_time(bool exhaustive, std::string_view trace) {
    auto paths = kelmotra_utils::PathBuilder::create(dir_ / trace);
    EXPECT_TRUE(paths);
    auto results = prv::RecordResults::open(*paths);
    EXPECT_TRUE(results);
    std::string seen;
    bool ill_formed = false;
    while (auto item = results->next()) {
      if (item->bad == nullptr) continue;
      check::append_ill_formed_line(seen, *item->bad);
      ill_formed = true;
      if (!exhaustive) break;
    }
    // In the default mode the listing stops at the first ill-formed line, before any later read
    // failure, so no failure is taken.
    if (ill_formed && !exhaustive) return seen + "-> ill-formed";
    if (auto failure = results->take_failure()) return seen + "-> " + failure->debug();
    return seen + (ill_formed ? "-> ill-formed" : "-> clean");
  }

  // What the check printed, then its result.
  std::string check(bool exhaustive, std::string_view trace, std::size_t workers) {
    ::testing::internal::CaptureStdout();
    // Only the worker count changes between calls; the header says a count of 1 reads on the
    // calling thread.
    auto result = check::check_trace(exhaustive, dir_ / trace, {workers, 2048, prv::max_line_length});
    // The listing is written through support::out, so it is flushed before the captured stdout is
    // read.
    EXPECT_TRUE(support::out().flush());
    std::string seen = ::testing::internal::GetCapturedStdout();
    seen += result ? (*result ? "-> ill-formed" : "-> clean") : "-> " + result.error().debug();
    return seen;
  }
};

TEST_F(CheckWorkers, ManyWorkersPrintAndFailAsOne) {
  write_traces("bad", trace_text(97));
  write_traces("good", trace_text(0));
  for (std::string_view trace : {"bad.prv", "bad.prv.gz", "bad.cut.prv.gz", "good.prv", "good.cut.prv.gz"}) {
    for (bool exhaustive : {false, true}) {
      const std::string one = check(exhaustive, trace, 1);
      EXPECT_EQ(one, check_one_at_a_time(exhaustive, trace)) << trace << (exhaustive ? " exhaustive" : "");
      for (std::size_t workers : {2, 8}) {
        EXPECT_EQ(check(exhaustive, trace, workers), one)
            << trace << (exhaustive ? " exhaustive, " : ", ") << workers << " workers";
      }
      if (trace == "bad.prv" && exhaustive) {
        EXPECT_EQ(one.substr(one.size() - 13), "-> ill-formed");
        // Each listed line ends in a newline and the result suffix has none, so 4000 / 97 = 41
        // newlines means each bad line was listed once.
        EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 4000 / 97) << "every ill-formed line, once";
      }
      if (trace == "good.cut.prv.gz") {
        // The good trace has no ill-formed line to stop at, so reading reaches the cut and the
        // read failure is the result.
        EXPECT_NE(one.find("reading trace "), std::string::npos) << one;
      }
    }
  }
}

}  // namespace
