#include "libs/support/interrupt.h"

#include "libs/support/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace support {
namespace {

constinit StopRequests requests;

// The stop signals this process takes: a user's or a scheduler's, and SIGXCPU, by which a soft
// CPU-time limit (`ulimit -S -t`) asks it to stop before the hard one kills it.
constexpr int stop_signal_list[] = {SIGINT, SIGTERM, SIGHUP, SIGXCPU};

// Those to take. One that the process inherited ignored stays ignored: `nohup` ignores SIGHUP
// and a shell ignores SIGINT in a background job of a script, and a blocked signal is queued
// for sigwait even while ignored.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : stop_signal_list) {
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

// Signals whose default action writes a core file as it ends the process.
bool dumps_core(int signal) {
  switch (signal) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGSYS:
    case SIGXCPU:
    case SIGXFSZ: return true;
    default: return false;
  }
}

// Async-signal-safe: the handler calls it too.
[[noreturn]] void end_by_signal(int signal) {
  if (dumps_core(signal)) {
    // A stop request is no crash: it must not leave a core file in the user's directory.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
  }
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

// The temporaries that an ending process removes, and how it may read them without a lock.
//
// Their steps (a creation, a renaming, a removal) are serialized by `registry_lock`. An ending
// (a stop signal, taken by the signal thread or by a handler, or a failure nobody caught) takes
// no lock, since a handler may not: it marks the process as ending and removes the registered
// paths only when no step is under way, and otherwise leaves that to the thread whose step ends
// last.
// A thread counts itself in `steps` before it looks at `ending`, and the ending sets `ending`
// before it looks at `steps`; both in sequentially consistent order, so at least one of the two
// sees the other. Hence:
// - a step that saw no ending is counted, and the list is read only once it is over (the last
//   one out reads it): a rename in progress completes and its path leaves the list first, so
//   the finished target is never removed, and a creation in progress is registered first, so
//   its temporary is never left behind;
// - once the process is ending no step starts, so no temporary appears after the removal;
// - the list is read only while nobody changes it, and the step that changed it last
//   happens-before the reading (acquire on `steps`); a step never allocates, so no allocation
//   failure can leave it half-way, and a handler that interrupts a thread in the middle of one
//   returns for that very thread to finish it.
struct Temporary {
  std::string path;
  Temporary* next = nullptr;
};

// Never destroyed: a step may still run while static objects are torn down.
std::mutex& registry_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
constinit Temporary* registered = nullptr;  // changed only inside a step
constinit std::atomic<int> steps{0};        // threads inside a step, or about to be
// 0 while running; then the stop signal ending the process, or `exiting` for a failure.
constexpr int exiting = -1;
constinit std::atomic<int> ending{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads them");

// Async-signal-safe: only reads and unlink.
void remove_registered() {
  for (const Temporary* temporary = registered; temporary != nullptr; temporary = temporary->next) {
    ::unlink(temporary->path.c_str());
  }
}

// Takes `path` out of the list and returns its entry, for the caller to delete after the step.
Temporary* forget(const std::string& path) {
  for (Temporary** link = &registered; *link != nullptr; link = &(*link)->next) {
    if ((*link)->path == path) {
      Temporary* found = *link;
      *link = found->next;
      return found;
    }
  }
  return nullptr;
}

// Marks the process as ending by `how` and removes the temporaries, unless a step is under way:
// then the thread of the last one does so as it leaves it (false).
bool begin_ending(int how) {
  int running = 0;
  ending.compare_exchange_strong(running, how);
  if (steps.load() != 0) return false;
  remove_registered();
  return true;
}

void leave_step() {
  if (steps.fetch_sub(1) != 1) return;
  const int how = ending.load();
  if (how == 0) return;
  const int saved = errno;
  remove_registered();
  if (how != exiting) end_by_signal(how);
  errno = saved;  // the failing thread ends the process
}

// One step on the registry. Once the process is ending, none starts: the thread waits for the
// end, which another thread brings, instead of failing, so that no failure of its own is told.
class Step {
 public:
  // The lock is looked up first: its one allocation must not fall inside the step.
  Step() : lock_(registry_lock()) {
    steps.fetch_add(1);
    if (ending.load() != 0) {
      leave_step();  // ends the process when this was the last step
      for (;;) ::pause();
    }
    lock_.lock();
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  ~Step() {
    lock_.unlock();
    leave_step();
  }

 private:
  std::mutex& lock_;
};

[[noreturn]] void take_signals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    // When a step is under way, its thread ends the process as it leaves it.
    if (requests.take(signal, monotonic_ns()) && begin_ending(signal)) end_by_signal(signal);
  }
}

// In place of the signal thread, on whichever thread the signal lands: the same decisions, none
// of which takes a lock.
void take_in_handler(int signal) {
  const int saved = errno;
  if (requests.take(signal, monotonic_ns()) && begin_ending(signal)) end_by_signal(signal);
  errno = saved;
}

void install_handler(const sigset_t& set) {
  struct sigaction action {};
  action.sa_handler = take_in_handler;
  action.sa_mask = set;  // one stop signal at a time per thread
  action.sa_flags = SA_RESTART;
  for (int signal : stop_signal_list) {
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
  const int signal = interruption();
  if (signal == 0) return;
  if (begin_ending(signal)) end_by_signal(signal);
  for (;;) ::pause();  // the thread in a registry step ends the process as it leaves it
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
  // Past the soft CPU-time limit the kernel sends SIGXCPU again every CPU second, whether or not
  // anybody asked again: only a user's signal is a second request.
  if (signal == SIGXCPU) return false;
  return now_ns - first >= burst_ns;
}

int create_temporary(const std::string& target, mode_t mode, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Made before the step, which must not allocate.
    path = target + ".kmt-" + unique_tail();
    auto entry = std::make_unique<Temporary>(Temporary{path});
    int fd = -1;
    {
      Step step;
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        entry->next = registered;
        registered = entry.release();
      }
    }
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;  // errno is EEXIST
}

bool rename_temporary(const std::string& path, const std::string& target) {
  std::unique_ptr<Temporary> renamed;
  {
    Step step;
    if (::rename(path.c_str(), target.c_str()) != 0) return false;
    renamed.reset(forget(path));
  }
  return true;
}

void remove_temporary(const std::string& path) {
  std::unique_ptr<Temporary> removed;
  Step step;
  ::unlink(path.c_str());  // a temporary that is already gone is what was wanted
  removed.reset(forget(path));
}

void remove_temporaries_at_exit() {
  if (begin_ending(exiting)) return;
  // The thread in a step removes them as it leaves it, but the process may end before: wait for
  // it. A step is a few system calls and never allocates, so the failure is not inside one.
  while (steps.load() != 0) std::this_thread::yield();
  remove_registered();
}

}  // namespace support
