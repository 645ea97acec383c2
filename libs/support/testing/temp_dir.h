// Test support, for unit tests only: a fresh directory for each test that reads or writes files,
// so that no test sees another's files and none is left behind, even by a failed test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace support::test {

/// A fixture whose dir_ is a new, empty directory under the system's temporary directory,
/// removed with all it holds after the test. A fixture with its own SetUp calls this one first,
/// as ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp()): when no directory can be made, dir_ is empty.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kmt-test-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "making a temporary directory";
    dir_ = pattern;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;  // best effort: a leftover temporary directory fails no test
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

/// The bytes of the file at `path`; empty when it cannot be read.
inline std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace support::test
