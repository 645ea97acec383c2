#include "libs/support/interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace support {
namespace {

std::atomic<int> recorded_signal{0};
std::atomic<bool> deferred{false};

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

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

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
    int none = 0;
    const bool first = recorded_signal.compare_exchange_strong(none, signal);
    if (first && deferred.load()) continue;  // the program winds down and ends by it itself
    clean_up_and_end(signal);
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
  sigset_t set = stop_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread(take_signals, set).detach();
  } catch (const std::system_error&) {
    // Without the thread nobody would take them: the default actions stay.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void defer_interruptions() { deferred.store(true); }

int interruption() { return recorded_signal.load(std::memory_order_relaxed); }

void end_if_interrupted() {
  if (int signal = interruption()) clean_up_and_end(signal);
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

}  // namespace support
