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

TEST(ReadFile, StopsAtTheLimitWhateverTheSource) {
  auto dir = std::filesystem::temp_directory_path() / ("kmt_file_limit_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "at.pcf") << std::string(1000, 'a');
  std::ofstream(dir / "over.pcf") << std::string(1001, 'a');
  // Sparse: refused from its size, never read.
  std::ofstream(dir / "huge.pcf").close();
  std::filesystem::resize_file(dir / "huge.pcf", std::uintmax_t{1} << 40);

  auto at = read_file(dir / "at.pcf", 1000);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 1000u);
  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    std::string message;
  };
  const Case cases[] = {
      {dir / "over.pcf", 1000, "file larger than 1000 bytes"},
      {dir / "huge.pcf", max_whole_file, "file larger than 256 MiB"},
      {"/dev/zero", 1 << 20, "file larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    auto read = read_to_string(c.path, c.limit);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().display(), c.message) << c.path;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace support
