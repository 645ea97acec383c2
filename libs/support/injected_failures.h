// Failures that tests inject into paths no real input reaches on demand (a thread that does not
// start, an allocation that fails on another thread): a counter each such path asks.
#pragma once

#include <atomic>
#include <cstddef>

namespace support::testing {

/// After `after` more steps that ask, the next `count` are told to fail; then none is. Lock-free,
/// so any thread may ask; one relaxed load when nothing is armed.
class InjectedFailures {
 public:
  /// Arms the counter; (0, 0) disarms it.
  void arm(std::size_t after, std::size_t count) {
    after_.store(after);
    count_.store(count);
  }

  /// Whether this step must fail.
  bool take() {
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    std::size_t after = after_.load();
    while (after > 0) {
      if (after_.compare_exchange_weak(after, after - 1)) return false;
    }
    std::size_t count = count_.load();
    while (count > 0) {
      if (count_.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::size_t> after_{0};
  std::atomic<std::size_t> count_{0};
};

}  // namespace support::testing
