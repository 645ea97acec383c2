#include "libs/support/thread.h"

#include <atomic>
#include <cerrno>

namespace support {
namespace {

// The injected failures of testing::fail_thread_starts.
std::atomic<std::size_t> starts_before_failing{0};
std::atomic<std::size_t> failing_starts{0};

// Whether this start is one the tests asked to fail.
bool injected_failure() {
  if (failing_starts.load(std::memory_order_relaxed) == 0) return false;
  std::size_t before = starts_before_failing.load(std::memory_order_relaxed);
  while (before > 0) {
    if (starts_before_failing.compare_exchange_weak(before, before - 1)) return false;
  }
  std::size_t left = failing_starts.load(std::memory_order_relaxed);
  while (left > 0) {
    if (failing_starts.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

Result<Thread, OsError> Thread::start_raw(void* (*entry)(void*), void* argument) {
  if (injected_failure()) return OsError(EAGAIN);
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return OsError(code);
  int code = pthread_attr_setstacksize(&attributes, thread_stack_size);
  Thread thread;
  if (code == 0) code = pthread_create(&thread.handle_, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  if (code != 0) return OsError(code);
  thread.joinable_ = true;
  return thread;
}

void Thread::join() noexcept {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() noexcept {
  if (!joinable_) return;
  pthread_detach(handle_);
  joinable_ = false;
}

void testing::fail_thread_starts(std::size_t after, std::size_t count) {
  starts_before_failing.store(after);
  failing_starts.store(count);
}

}  // namespace support
