#include "libs/support/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "libs/support/testing/temp_dir.h"

namespace support {
namespace {

using ReadToString = test::TempDirTest;
using ReadFile = test::TempDirTest;

TEST_F(ReadToString, GivesTheTextOrTheReasonItCannot) {
  std::ofstream(dir_ / "good.pcf") << "DEFAULT_OPTIONS\n";
  std::ofstream(dir_ / "bad.pcf") << "caf\xe9\n";

  auto good = read_to_string(dir_ / "good.pcf");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "DEFAULT_OPTIONS\n");

  auto bad = read_to_string(dir_ / "bad.pcf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");

  auto missing = read_to_string(dir_ / "missing.pcf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root_os_code(), ENOENT);

  auto directory = read_to_string(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().root_os_code(), EISDIR);
}

TEST_F(ReadFile, StopsAtTheLimitWhateverTheSource) {
  std::ofstream(dir_ / "at.pcf") << std::string(1000, 'a');
  std::ofstream(dir_ / "over.pcf") << std::string(1001, 'a');
  // Sparse: refused from its size, never read.
  std::ofstream(dir_ / "huge.pcf").close();
  std::filesystem::resize_file(dir_ / "huge.pcf", std::uintmax_t{1} << 40);

  auto at = read_file(dir_ / "at.pcf", 1000);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 1000u);
  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    std::string message;
  };
  const Case cases[] = {
      {dir_ / "over.pcf", 1000, "file larger than 1000 bytes"},
      {dir_ / "huge.pcf", max_whole_file, "file larger than 256 MiB"},
      {"/dev/zero", 1 << 20, "file larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    auto read = read_to_string(c.path, c.limit);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().display(), c.message) << c.path;
  }
}

}  // namespace
}  // namespace support
