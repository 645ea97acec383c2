#include "libs/support/program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {
namespace {

// An exception that leaves a thread reaches std::terminate without unwinding anything: the
// path of a failure nobody caught.
template <class E>
void throw_on_a_thread() {
  std::thread([] { throw E("x"); }).join();
}

template <>
void throw_on_a_thread<std::bad_alloc>() {
  std::thread([] { throw std::bad_alloc(); }).join();
}

TEST(ProgramDeathTest, UncaughtAllocationFailureEndsAsAFailedRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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

TEST(CatchOutOfMemory, UnwindsBeforeTheFailureValueIsMade) {
  std::vector<std::string> events;
  struct Guard {
    std::vector<std::string>& events;
    ~Guard() { events.push_back("unwound"); }
  };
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

  auto fine = catch_out_of_memory([]() -> Result<int> { return 4; }, [](Error error) -> Result<int> { return error; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 4);
}

}  // namespace
}  // namespace support
