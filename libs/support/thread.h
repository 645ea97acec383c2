// The threads of the suite. Each starts with a small stack, since every large buffer lives on the
// heap: a run with dozens of threads then reserves megabytes of address space, not gigabytes, and
// fits under a login node's `ulimit -v`. A start that fails is a value, never an exception or an
// abort, so that a pass can go on with the threads it got or fail as any failure does.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "libs/support/error.h"
#include "libs/support/result.h"

namespace support {

/// The stack of every thread started here. The deepest user is a gzip stream's inflate or
/// deflate call, well under it.
inline constexpr std::size_t thread_stack_size = 512 * 1024;

/// A joinable thread, joined on destruction (never std::terminate).
class Thread {
 public:
  Thread() noexcept = default;
  Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  /// Joins the thread held before, if any.
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      join();
      handle_ = other.handle_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  /// Runs `body` (moved or copied in) on a new thread. Fails, starting nothing and allocating
  /// nothing, with the OS error: EAGAIN when the system or `ulimit -u` has no thread left, ENOMEM
  /// when there is no memory for its stack or its state. `body` must not throw: an exception
  /// leaving it ends the process (an allocation failure as "Error: out of memory", status 1).
  template <class Body>
  static Result<Thread, OsError> start(Body&& body) {
    using Stored = std::decay_t<Body>;
    Stored* stored = nullptr;
    try {
      stored = new Stored(std::forward<Body>(body));
    } catch (const std::bad_alloc&) {
      return OsError(ENOMEM);
    }
    auto started = start_raw(&run<Stored>, stored);
    if (!started) delete stored;
    return started;
  }

  bool joinable() const noexcept { return joinable_; }
  /// Waits for the thread to end; nothing when none is held.
  void join() noexcept;
  /// Lets the thread run on its own; it is no longer held.
  void detach() noexcept;

 private:
  template <class Stored>
  static void* run(void* argument) noexcept {
    std::unique_ptr<Stored> body(static_cast<Stored*>(argument));
    (*body)();
    return nullptr;
  }
  static Result<Thread, OsError> start_raw(void* (*entry)(void*), void* argument);

  pthread_t handle_{};
  bool joinable_ = false;
};

namespace testing {
/// For tests of the paths that go on with fewer threads: after `after` more starts succeed, the
/// next `count` fail with EAGAIN, as on a machine out of threads. (0, 0) ends it.
void fail_thread_starts(std::size_t after, std::size_t count);
}  // namespace testing

}  // namespace support
