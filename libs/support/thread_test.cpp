/*
 * Checks that a started body runs and is joined on drop, that injected start failures follow the
 * armed pattern, and that moving onto a held thread joins it first.
 */
#include "libs/support/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace support {
namespace {

TEST(Thread, RunsItsBodyAndJoinsWhenDropped) {
  std::atomic<int> runs{0};
  {
    auto thread = Thread::start([&runs] { runs.fetch_add(1); });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->joinable());
  }
  // Read after the block, since the Thread's destructor has joined the body by then.
  EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, InjectedFailuresComeAfterTheAskedSuccessesAndStop) {
  std::atomic<int> runs{0};
  // With (2, 2), starts one and two succeed, three and four fail with EAGAIN, and five succeeds,
  // so three bodies run.
  testing::fail_thread_starts(2, 2);
  std::vector<bool> started;
  for (int i = 0; i < 5; ++i) {
    auto thread = Thread::start([&runs] { runs.fetch_add(1); });
    started.push_back(static_cast<bool>(thread));
    if (!thread) {
      EXPECT_EQ(thread.error().code(), EAGAIN);
    }
  }
  // Disarms the injection so later tests start threads normally.
  testing::fail_thread_starts(0, 0);
  EXPECT_EQ(started, (std::vector<bool>{true, true, false, false, true}));
  EXPECT_EQ(runs.load(), 3);
}

TEST(Thread, MovingOntoAHeldThreadJoinsItFirst) {
  std::atomic<int> runs{0};
  auto first = Thread::start([&runs] { runs.fetch_add(1); });
  auto second = Thread::start([&runs] { runs.fetch_add(1); });
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  EXPECT_FALSE(second->joinable());
  first->join();
  EXPECT_FALSE(first->joinable());
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace support
