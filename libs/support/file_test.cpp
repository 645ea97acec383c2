#include "libs/support/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace support {
namespace {

TEST(ReadToString, GivesTheTextOrTheReasonItCannot) {
  auto dir = std::filesystem::temp_directory_path() / ("kmt_file_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "good.pcf") << "DEFAULT_OPTIONS\n";
  std::ofstream(dir / "bad.pcf") << "caf\xe9\n";

  auto good = read_to_string(dir / "good.pcf");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "DEFAULT_OPTIONS\n");

  auto bad = read_to_string(dir / "bad.pcf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");

  auto missing = read_to_string(dir / "missing.pcf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root_os_code(), ENOENT);

  auto directory = read_to_string(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().root_os_code(), EISDIR);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace support
