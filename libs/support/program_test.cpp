/*
 * Checks what init_program sets up, each case in a death-test child: an uncaught std::bad_alloc or
 * std::length_error ends with "Error: out of memory" and status 1 while other exceptions still
 * abort, such a failure leaves no temporary file behind, and a write past the file-size limit
 * fails with EFBIG instead of killing the process. It also checks that catch_out_of_memory unwinds
 * the body's stack before it calls the failure handler.
 */
#include "libs/support/program.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/support/interrupt.h"

namespace support {
namespace {

// An exception that leaves a thread reaches std::terminate without unwinding anything: the
// path of a failure nobody caught.
template <class E>
void throw_on_a_thread() {
  std::thread([] { throw E("x"); }).join();
}

// A specialization, because std::bad_alloc has no constructor taking a message string as the
// general template's call needs.
template <>
void throw_on_a_thread<std::bad_alloc>() {
  std::thread([] { throw std::bad_alloc(); }).join();
}

TEST(ProgramDeathTest, UncaughtAllocationFailureEndsAsAFailedRun) {
  // The threadsafe style re-runs the test binary for the child instead of forking this process,
  // which matters since init_program starts the signal thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regex demands that the error line be the whole of stderr.
  EXPECT_EXIT(
      {
        init_program();
        throw_on_a_thread<std::bad_alloc>();
      },
      ::testing::ExitedWithCode(1), "^Error: out of memory\n$");
  EXPECT_EXIT(
      {
        init_program();
        throw_on_a_thread<std::length_error>();
      },
      ::testing::ExitedWithCode(1), "^Error: out of memory\n$");
  // Anything else stays the abort it was.
  EXPECT_EXIT(
      {
        init_program();
        throw_on_a_thread<std::runtime_error>();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST(ProgramDeathTest, AnAllocationFailureNobodyCaughtLeavesNoTemporary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fixed directory: the death test runs this body again in a new process, which must find it.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kmt-program-test-temporaries";
  // Cleared first: anything left in the directory would make the emptiness check fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  // The thread's bad_alloc reaches on_terminate, whose exit path must delete the temporary; exit
  // status 3 means it never existed to begin with.
  EXPECT_EXIT(
      {
        init_program();
        std::string path;
        const int fd = create_temporary((dir / "t.pcf").native(), 0600, path);
        if (fd < 0 || ::access(path.c_str(), F_OK) != 0) std::_Exit(3);
        throw_on_a_thread<std::bad_alloc>();
      },
      ::testing::ExitedWithCode(1), "^Error: out of memory\n$");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(ProgramDeathTest, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With a one-byte limit, the two-byte write is cut short to one byte and the next write gets
  // EFBIG; the statuses 3, 4 and 5 tell which step went wrong.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_DFL);  // whatever the test runner left
        init_program();
        rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        limit.rlim_cur = 1;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        std::string path = ::testing::TempDir() + "kmt-program-test-XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd < 0) std::_Exit(3);
        ::unlink(path.c_str());
        // The byte under the limit is written; the next write fails, as on a full disk.
        if (::write(fd, "ab", 2) != 1) std::_Exit(4);
        const bool refused = ::write(fd, "b", 1) < 0 && errno == EFBIG;
        std::_Exit(refused ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CatchOutOfMemory, UnwindsBeforeTheFailureValueIsMade) {
  std::vector<std::string> events;
  struct Guard {
    std::vector<std::string>& events;
    ~Guard() { events.push_back("unwound"); }
  };
  // Guard's destructor runs during unwinding, so "unwound" must come before the text that
  // on_memory records.
  auto result = catch_out_of_memory(
      [&]() -> Result<int> {
        Guard guard{events};
        throw std::bad_alloc();
      },
      [&](Error error) -> Result<int> {
        events.push_back(error.display());
        return error;
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(events, (std::vector<std::string>{"unwound", "out of memory"}));

  // Without a failure, on_memory is never called and the body's value passes through.
  auto fine = catch_out_of_memory([]() -> Result<int> { return 4; }, [](Error error) -> Result<int> { return error; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 4);
}

}  // namespace
}  // namespace support
