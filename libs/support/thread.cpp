/*
 * Starts pthreads with the fixed thread_stack_size and turns each pthread error code into an
 * OsError value. A process-wide injected-failure counter, armed by testing::fail_thread_starts, is
 * checked before any attribute or thread is made. join and detach give up the held handle once and
 * clear joinable_, so a later call, or the destructor, does nothing.
 */
#include "libs/support/thread.h"

#include <cerrno>

#include "libs/support/injected_failures.h"

namespace support {
namespace {

// The injected failures of testing::fail_thread_starts.
testing::InjectedFailures& injected_starts() {
  static testing::InjectedFailures failures;
  return failures;
}

}  // namespace

Result<Thread, OsError> Thread::start_raw(void* (*entry)(void*), void* argument) {
  if (injected_starts().take()) return OsError(EAGAIN);
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return OsError(code);
  int code = pthread_attr_setstacksize(&attributes, thread_stack_size);
  Thread thread;
  if (code == 0) code = pthread_create(&thread.handle_, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  if (code != 0) return OsError(code);
  // joinable_ is set only after pthread_create succeeds, so a failed Thread's destructor never
  // joins an unset handle.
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

void testing::fail_thread_starts(std::size_t after, std::size_t count) { injected_starts().arm(after, count); }

}  // namespace support
