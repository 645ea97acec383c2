// What the threads doing the gzip work of libs/prv share: the read-ahead thread, the deflate
// pool's threads and a parallel gzip writer's output thread. Each is started with
// support::Thread::start; one that does not start leaves its work to the thread that asked for
// it. None lets an allocation failure escape: it becomes the failure of the stream it works for.
// Private to libs/prv.
#pragma once

#include <cstddef>
#include <new>

#include "libs/support/injected_failures.h"

namespace prv::internal {

/// The kinds of gzip work, as the allocation failures of the tests name them.
enum class GzipWork { read_ahead, new_block, deflate, output };

namespace testing {
/// For tests of the failure paths: after `after` more steps of that kind, the next `count` fail
/// with std::bad_alloc, as an allocation failing there would. The steps are the read-ahead
/// thread making a block, a writing thread making a block for a deflate pool, a block being
/// deflated (on a pool thread, or on the writing thread of a pool without any) and a deflated
/// block being written out. (0, 0) ends it.
void fail_allocations(GzipWork work, std::size_t after, std::size_t count);
}  // namespace testing

namespace detail {
inline support::testing::InjectedFailures injected_failures[4];
}  // namespace detail

inline void testing::fail_allocations(GzipWork work, std::size_t after, std::size_t count) {
  detail::injected_failures[static_cast<int>(work)].arm(after, count);
}

/// Throws std::bad_alloc when a test asked this step to fail; one relaxed load otherwise.
inline void take_injected_failure(GzipWork work) {
  if (detail::injected_failures[static_cast<int>(work)].take()) throw std::bad_alloc();
}

}  // namespace prv::internal
