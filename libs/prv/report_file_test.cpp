#include "libs/prv/internal/report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "libs/support/testing/temp_dir.h"

namespace prv::internal {
namespace {

namespace fs = std::filesystem;
using support::test::file_contents;

class ReportFileTest : public support::test::TempDirTest {
 protected:
  std::string report() const { return (dir_ / "kelmotra_bad_records.out").native(); }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static void put(ReportFile& file, std::string_view text) {
    auto writer = file.writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all(text));
    ASSERT_TRUE((*writer)->finish());
  }
};

// What each kind of entry at the report's path holds once a report is written, and once one is
// taken back: the report never leaves a piece of a list, nor removes what it did not make.
TEST_F(ReportFileTest, WritesInPlaceAndTakesBackOnlyWhatItMade) {
  enum class Before { nothing, longer_report, dangling_link };
  for (Before before : {Before::nothing, Before::longer_report, Before::dangling_link}) {
    SCOPED_TRACE(static_cast<int>(before));
    fs::remove_all(dir_ / "kelmotra_bad_records.out");
    fs::remove_all(dir_ / "target");
    if (before == Before::longer_report) {
      write(report(), std::string(10000, 'x'));
      ASSERT_EQ(::chmod(report().c_str(), 0640), 0);
    }
    if (before == Before::dangling_link) fs::create_symlink("target", report());

    {
      auto file = ReportFile::open(report());
      ASSERT_TRUE(file);
      put(*file, "one\n");
    }
    EXPECT_EQ(file_contents(report()), "one\n");

    auto file = ReportFile::open(report());
    ASSERT_TRUE(file);
    EXPECT_EQ(file_contents(report()), "") << "emptied as it is opened";
    put(*file, "half a li");
    file->undo();
    switch (before) {
      case Before::nothing:
        // Made by the first report, so the second one found it: emptied, not removed.
        EXPECT_TRUE(fs::exists(report()));
        EXPECT_EQ(file_contents(report()), "");
        break;
      case Before::longer_report:
        EXPECT_EQ(file_contents(report()), "");
        EXPECT_EQ(fs::status(report()).permissions(), fs::perms(0640));
        break;
      case Before::dangling_link:
        EXPECT_TRUE(fs::is_symlink(report()));
        EXPECT_EQ(file_contents(dir_ / "target"), "");
        break;
    }
  }
}

TEST_F(ReportFileTest, ReportThatMadeTheFileRemovesIt) {
  auto file = ReportFile::open(report());
  ASSERT_TRUE(file);
  put(*file, "half a li");
  file->undo();
  EXPECT_FALSE(fs::exists(fs::symlink_status(report())));
}

TEST_F(ReportFileTest, OpenFailsWithTheSystemsError) {
  fs::create_directory(report());
  auto file = ReportFile::open(report());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().root_os_code(), EISDIR);
}

// A run waits while another holds the file; when that one removed the file it had made and a
// third made a new one meanwhile, the waiting run writes the new file, never the removed one.
TEST_F(ReportFileTest, WaitsForTheRunHoldingTheFileAndWritesTheFileAtThePath) {
  write(report(), "the list of the run holding it\n");
  const int held = ::open(report().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::atomic<bool> opened{false};
  std::thread waiting([&] {
    auto file = ReportFile::open(report());
    opened = true;
    ASSERT_TRUE(file);
    put(*file, "the waiting run's list\n");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opened) << "opened while another run held the file";
  // The holder takes back the file it made; another run makes a new one.
  ASSERT_EQ(::unlink(report().c_str()), 0);
  write(report(), "");
  ::close(held);
  waiting.join();
  EXPECT_EQ(file_contents(report()), "the waiting run's list\n");
}

}  // namespace
}  // namespace prv::internal
