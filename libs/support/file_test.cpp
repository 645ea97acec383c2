/*
 * Runs read_file, read_to_string and refuse_special_file against real paths made in each test's
 * own temporary directory, dir_. The cases cover a good text, bytes that are not UTF-8 and a
 * missing file. They also cover each kind of non-regular file, including one reached through a
 * symbolic link. The size limit is checked whether the size comes from stat, is far too large to
 * read, or is not given at all.
 */
#include "libs/support/file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "libs/support/testing/temp_dir.h"

namespace support {
namespace {

using ReadToString = test::TempDirTest;
using ReadFile = test::TempDirTest;

TEST_F(ReadToString, GivesTheTextOrTheReasonItCannot) {
  std::ofstream(dir_ / "good.pcf") << "DEFAULT_OPTIONS\n";
  // The lone "\xe9" byte makes the content invalid UTF-8, so read_file succeeds but read_to_string
  // fails.
  std::ofstream(dir_ / "bad.pcf") << "caf\xe9\n";

  auto good = read_to_string(dir_ / "good.pcf");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "DEFAULT_OPTIONS\n");

  auto bad = read_to_string(dir_ / "bad.pcf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");

  auto missing = read_to_string(dir_ / "missing.pcf");
  ASSERT_FALSE(missing);
  // The open's OS error stays as the chain's root, so root_os_code still finds ENOENT.
  EXPECT_EQ(missing.error().root_os_code(), ENOENT);
}

// What stands where a .pcf or .row is looked for is named, never waited on nor read.
TEST_F(ReadFile, NamesWhatIsNoRegularFile) {
  std::ofstream(dir_ / "t.pcf") << "x";
  std::filesystem::create_directory(dir_ / "d.pcf");
  // No writer ever opens this FIFO: only read_file's non-blocking open keeps the test from hanging
  // on it.
  ASSERT_EQ(::mkfifo((dir_ / "f.pcf").c_str(), 0600), 0);
  // Binding a UNIX socket leaves a socket file on disk. Opening it fails, so read_file falls back
  // to refuse_special_file to name it.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "s.pcf").native();
  // sun_path must also hold the terminating NUL, hence the strict comparison.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // Links are followed: an endless device behind a .pcf's name is a device.
  std::filesystem::create_symlink("/dev/zero", dir_ / "z.pcf");

  struct Case {
    std::filesystem::path path;
    std::string kind;
  };
  const Case cases[] = {
      {dir_ / "d.pcf", "is a directory"},
      {dir_ / "f.pcf", "is a FIFO"},
      {dir_ / "s.pcf", "is a socket"},
      {"/dev/null", "is a device"},
      {dir_ / "z.pcf", "is a device"},
  };
  for (const Case& c : cases) {
    // The expected error is the path, a space and the kind, and as a single link its debug form is
    // just that message.
    const std::string message = c.path.native() + " " + c.kind;
    auto read = read_file(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().debug(), message) << c.path;
    auto refused = refuse_special_file(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().debug(), message) << c.path;
  }
  ::close(listener);
  // The open that follows reports a missing file.
  EXPECT_TRUE(refuse_special_file(dir_ / "t.pcf"));
  // A missing path passes too: its stat fails and the report is left to the open.
  EXPECT_TRUE(refuse_special_file(dir_ / "missing.pcf"));
}

TEST_F(ReadFile, StopsAtTheLimitWhateverTheSource) {
  std::ofstream(dir_ / "at.pcf") << std::string(1000, 'a');
  std::ofstream(dir_ / "over.pcf") << std::string(1001, 'a');
  // Sparse: refused from its size, never read.
  std::ofstream(dir_ / "huge.pcf").close();
  // The sparse file is one TiB, far above max_whole_file, so it is refused from st_size before any
  // buffer is allocated.
  std::filesystem::resize_file(dir_ / "huge.pcf", std::uintmax_t{1} << 40);

  auto at = read_file(dir_ / "at.pcf", 1000);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 1000u);
  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    std::string message;
  };
  // With limit 16, a file of 1001 bytes fails at once from its size. The maps file reports size 0,
  // so the buffer starts at 1 byte and doubles to 17. Its longer text then passes 16 bytes and
  // fails.
  const Case cases[] = {
      {dir_ / "over.pcf", 1000, "file larger than 1000 bytes"},
      {dir_ / "huge.pcf", max_whole_file, "file larger than 256 MiB"},
      // A kernel file tells no size: read on until the limit.
      {"/proc/self/maps", 16, "file larger than 16 bytes"},
  };
  for (const Case& c : cases) {
    // The size failure comes from read_file, before any UTF-8 check runs.
    auto read = read_to_string(c.path, c.limit);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().display(), c.message) << c.path;
  }
}

}  // namespace
}  // namespace support
