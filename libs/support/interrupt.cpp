#include "libs/support/interrupt.h"

#include "libs/support/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace support {
namespace {

constinit StopRequests requests;

// Never destroyed: the signal thread may still use it while static objects are torn down.
struct Temporaries {
  std::mutex lock;
  std::vector<std::string> paths;
};
Temporaries& temporaries() {
  static Temporaries* registry = new Temporaries;
  return *registry;
}

void forget(std::vector<std::string>& paths, const std::string& path) {
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (*it == path) {
      paths.erase(it);
      return;
    }
  }
}

// The stop signals this process takes. One that it inherited ignored stays ignored: `nohup`
// ignores SIGHUP and a shell ignores SIGINT in a background job of a script, and a blocked
// signal is queued for sigwait even while ignored.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  return set;
}

std::int64_t monotonic_ns() {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Async-signal-safe: the handler calls it too.
[[noreturn]] void end_by_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::raise(signal);  // pending for this thread until unblocked just below
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::_Exit(128 + signal);
}

// Removes every temporary and ends the process. The lock is kept to the end, so that no
// temporary is created or renamed in between; a second caller waits here until the first one
// has ended the process.
[[noreturn]] void clean_up_and_end(int signal) {
  Temporaries& registry = temporaries();
  registry.lock.lock();
  for (const std::string& path : registry.paths) ::unlink(path.c_str());
  end_by_signal(signal);
}

[[noreturn]] void take_signals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (requests.take(signal, monotonic_ns())) clean_up_and_end(signal);
  }
}

// In place of the signal thread. Only records the signal, or ends the process without touching
// the registry, whose lock a handler may not take.
void take_in_handler(int signal) {
  const int saved = errno;
  if (requests.take(signal, monotonic_ns())) end_by_signal(signal);
  errno = saved;
}

void install_handler(const sigset_t& set) {
  struct sigaction action {};
  action.sa_handler = take_in_handler;
  action.sa_mask = set;  // one stop signal at a time per thread
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // Fails only for a signal that cannot be caught, which these are not.
    if (sigismember(&set, signal) == 1) ::sigaction(signal, &action, nullptr);
  }
}

std::string unique_tail() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) random = 0;
  char tail[48];
  std::snprintf(tail, sizeof tail, "%x%x%08x", static_cast<unsigned>(::getpid()), counter.fetch_add(1), random);
  return tail;
}

}  // namespace

void start_signal_thread() {
  const sigset_t set = stop_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;  // only for an invalid argument
  auto thread = Thread::start([set] { take_signals(set); });
  if (thread) {
    thread->detach();
    return;
  }
  // Nobody would take them while blocked; a signal that came meanwhile reaches the handler now.
  install_handler(set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void defer_interruptions() {
  // A signal taken just before is ending the process on another thread: anything this one
  // started now could be cut half-way.
  if (!requests.defer()) {
    for (;;) ::pause();
  }
}

int interruption() { return requests.signal(); }

void end_if_interrupted() {
  if (int signal = interruption()) clean_up_and_end(signal);
}

bool StopRequests::defer() {
  int mode = immediate;
  return mode_.compare_exchange_strong(mode, deferred) || mode == deferred;
}

bool StopRequests::take(int signal, std::int64_t now_ns) {
  int mode = immediate;
  if (mode_.compare_exchange_strong(mode, ending) || mode == ending) {
    int none = 0;
    signal_.compare_exchange_strong(none, signal);
    return true;
  }
  // The first signal claims the time before it is recorded, so that a handler taking one of
  // its burst on another thread at that moment never finds the time unset.
  std::int64_t first = no_signal;
  if (first_ns_.compare_exchange_strong(first, now_ns)) {
    int none = 0;
    signal_.compare_exchange_strong(none, signal);
    return false;
  }
  return now_ns - first >= burst_ns;
}

int create_temporary(const std::string& target, mode_t mode, std::string& path) {
  Temporaries& registry = temporaries();
  std::lock_guard guard(registry.lock);
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = target + ".kmt-" + unique_tail();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      registry.paths.push_back(path);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;  // errno is EEXIST
}

bool rename_temporary(const std::string& path, const std::string& target) {
  Temporaries& registry = temporaries();
  std::lock_guard guard(registry.lock);
  if (::rename(path.c_str(), target.c_str()) != 0) return false;
  forget(registry.paths, path);
  return true;
}

void remove_temporary(const std::string& path) {
  Temporaries& registry = temporaries();
  std::lock_guard guard(registry.lock);
  ::unlink(path.c_str());  // a temporary that is already gone is what was wanted
  forget(registry.paths, path);
}

void remove_temporaries_at_exit() {
  Temporaries& registry = temporaries();
  // No waiting: the lock may be held by the very thread that failed, half-way through a step.
  if (!registry.lock.try_lock()) return;
  for (const std::string& path : registry.paths) ::unlink(path.c_str());
}

}  // namespace support
