#include "libs/support/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/support/testing/temp_dir.h"
#include "libs/support/thread.h"

namespace support {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The rule, with the clock readings given.

constexpr std::int64_t second = StopRequests::burst_ns;

TEST(StopRequests, SignalsOfOneBurstAreOneRequest) {
  struct Step {
    int signal;
    std::int64_t at;
    bool ends;
  };
  struct Case {
    const char* name;
    bool deferred;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"not deferred, the first signal ends", false, {{SIGTERM, 5, true}}},
      // A clock reading of zero is a time like any other.
      {"timeout's two signals", true, {{SIGTERM, 0, false}, {SIGTERM, 40'000, false}}},
      {"a process group's three", true, {{SIGINT, 7, false}, {SIGINT, 8, false}, {SIGINT, 9, false}}},
      // The burst runs from the first signal: a steady stream cannot hold the process for ever.
      {"a stream",
       true,
       {{SIGTERM, 3 * second, false},
        {SIGTERM, 3 * second + second / 2, false},
        {SIGTERM, 4 * second - 1, false},
        {SIGTERM, 4 * second, true}}},
      {"Ctrl-C again after a moment", true, {{SIGINT, -second, false}, {SIGINT, 2 * second, true}}},
      // Past a soft CPU-time limit the kernel repeats SIGXCPU every CPU second: no repeat is a
      // second request, however long the wind-down takes.
      {"not deferred, a CPU-time limit ends", false, {{SIGXCPU, 5, true}}},
      {"SIGXCPU repeated",
       true,
       {{SIGXCPU, 7, false},
        {SIGXCPU, 7 + second, false},
        {SIGXCPU, 7 + 2 * second, false},
        {SIGXCPU, 7 + 60 * second, false}}},
      {"SIGXCPU after a user's signal", true, {{SIGTERM, 0, false}, {SIGXCPU, 2 * second, false}}},
      // A user's signal is a request of its own, timed from the first SIGXCPU like any signal.
      {"Ctrl-C within a second of SIGXCPU", true, {{SIGXCPU, 0, false}, {SIGINT, second / 2, false}}},
      {"SIGTERM a moment after SIGXCPU",
       true,
       {{SIGXCPU, 0, false}, {SIGXCPU, second, false}, {SIGTERM, second + second / 2, true}}},
  };
  for (const Case& c : cases) {
    StopRequests requests;
    if (c.deferred) {
      ASSERT_TRUE(requests.defer()) << c.name;
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(requests.take(c.steps[i].signal, c.steps[i].at), c.steps[i].ends) << c.name << ", signal " << i;
    }
    EXPECT_EQ(requests.signal(), c.steps.front().signal) << c.name;
  }
}

TEST(StopRequests, TheFirstSignalIsTheOneRecorded) {
  StopRequests requests;
  EXPECT_EQ(requests.signal(), 0);
  ASSERT_TRUE(requests.defer());
  EXPECT_FALSE(requests.take(SIGINT, 10));
  EXPECT_FALSE(requests.take(SIGTERM, 11));
  EXPECT_TRUE(requests.take(SIGHUP, 10 + second));
  EXPECT_EQ(requests.signal(), SIGINT);
}

TEST(StopRequests, NoDeferralOnceASignalEndsTheProcess) {
  StopRequests requests;
  ASSERT_TRUE(requests.take(SIGHUP, 0));
  EXPECT_FALSE(requests.defer());
  EXPECT_TRUE(requests.take(SIGTERM, 1));
  EXPECT_EQ(requests.signal(), SIGHUP);

  StopRequests twice;
  EXPECT_TRUE(twice.defer());
  EXPECT_TRUE(twice.defer());
}

// ---------------------------------------------------------------------------------------------
// The process: the signal thread, or the handler when it cannot start. Each case runs in a
// child made by fork while this process has no other thread.

class InterruptDeathTest : public test::TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Takes the signals with the thread, or, for the parameter true, with the handler.
  void take_signals() const {
    if (GetParam()) testing::fail_thread_starts(0, 1);
    start_signal_thread();
    testing::fail_thread_starts(0, 0);
  }
  void make_temporary() const {
    std::string path;
    if (create_temporary((dir_ / "out.pcf").native(), 0600, path) < 0) std::_Exit(3);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  }
};

// Sends the signal to the whole process, as `kill` from another process does: whichever thread
// does not block it takes it.
void signal_process(int signal) {
  if (::kill(::getpid(), signal) != 0) std::_Exit(4);
}

template <class Condition>
void wait_until(Condition condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool is_pending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

bool none_pending() { return !is_pending(SIGTERM); }

// Lets the process write a core file as large as it may, into the current directory where the
// kernel's pattern is a plain name: any core a signal leaves then shows.
void allow_core_files() {
  rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) std::_Exit(9);
  core.rlim_cur = core.rlim_max;
  if (::setrlimit(RLIMIT_CORE, &core) != 0) std::_Exit(9);
}

// A pattern that hands cores to a program: the kernel then writes one whatever RLIMIT_CORE says.
bool cores_go_to_a_program() {
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  return pattern.peek() == '|';
}

// Killed by `signal`, and without a core file wherever the kernel would have written one.
struct KilledWithoutCore {
  int signal;
  bool operator()(int status) const {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal && (!WCOREDUMP(status) || cores_go_to_a_program());
  }
};

// A burst of two signals, the second one only once the first was taken, so that they cannot
// merge into one pending signal; the main thread meanwhile waits in a read that the signals must
// not cut short.
void burst_during_a_read() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(5);
  std::thread sender([fds] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the main thread is in read
    signal_process(SIGTERM);
    wait_until(interrupted);
    signal_process(SIGTERM);
    wait_until(none_pending);
    // Time for a wrong decision to end the process, which it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::write(fds[1], "x", 1) != 1) std::_Exit(6);
  });
  char byte = 0;
  const ssize_t got = ::read(fds[0], &byte, 1);
  sender.join();
  if (got != 1) {
    std::fputs("read cut short\n", stderr);
    std::_Exit(7);
  }
}

TEST_P(InterruptDeathTest, ABurstIsOneRequestThatEndsTheRunAtItsEnd) {
  EXPECT_EXIT(
      {
        take_signals();
        defer_interruptions();
        make_temporary();
        burst_during_a_read();
        std::fputs("went on\n", stderr);
        end_if_interrupted();
      },
      ::testing::KilledBySignal(SIGTERM), "went on");
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_P(InterruptDeathTest, WithoutDeferralTheFirstSignalEndsAtOnce) {
  EXPECT_EXIT(
      {
        take_signals();
        make_temporary();
        signal_process(SIGINT);
        wait_until([] { return false; });
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// Threads that make temporaries and rename or remove them without pause when the signal comes:
// whatever step each one is in, and whichever thread takes the signal, every finished file
// stays and no temporary does.
TEST_P(InterruptDeathTest, ASignalAmidStepsOnManyThreadsLeavesOnlyFinishedFiles) {
  constexpr int workers = 4;
  EXPECT_EXIT(
      {
        take_signals();
        static std::atomic<int> finished{0};  // workers that renamed a temporary onto their file
        for (int worker = 0; worker < workers; ++worker) {
          const std::string target = (dir_ / ("out" + std::to_string(worker))).native();
          std::thread([target] {
            bool renamed = false;
            for (unsigned step = 0;; ++step) {
              std::string path;
              const int fd = create_temporary(target, 0600, path);
              if (fd < 0) std::_Exit(3);
              if (::write(fd, "x", 1) != 1 || ::close(fd) != 0) std::_Exit(3);
              if (step % 2 == 1) {
                remove_temporary(path);
              } else if (rename_temporary(path, target) && !renamed) {
                renamed = true;
                finished.fetch_add(1);
              }
            }
          }).detach();
        }
        wait_until([] { return finished.load() == workers; });
        signal_process(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  std::vector<std::string> names = files();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out0", "out1", "out2", "out3"}));
}

TEST_P(InterruptDeathTest, ASignalInheritedIgnoredStaysIgnored) {
  // As `nohup` runs a program (SIGHUP), or a shell that was itself started with a signal ignored.
  for (const int ignored : {SIGHUP, SIGXCPU}) {
    EXPECT_EXIT(
        {
          std::signal(ignored, SIG_IGN);
          take_signals();
          defer_interruptions();
          signal_process(ignored);
          // Taken, it would have left the pending set before SIGTERM comes, and been recorded
          // first.
          wait_until([ignored] { return !is_pending(ignored); });
          signal_process(SIGTERM);
          wait_until(interrupted);
          if (interruption() != SIGTERM) std::_Exit(8);
          end_if_interrupted();
        },
        ::testing::KilledBySignal(SIGTERM), "")
        << strsignal(ignored);
  }
}

// A soft CPU-time limit is a stop request as SIGTERM is, at once or deferred; the process ends by
// SIGXCPU, whose default action would also have written a core file into the user's directory.
TEST_P(InterruptDeathTest, ACpuTimeLimitStopsTheRunWithoutACoreFile) {
  for (const bool deferred : {false, true}) {
    EXPECT_EXIT(
        {
          if (::chdir(dir_.c_str()) != 0) std::_Exit(9);
          allow_core_files();
          take_signals();
          if (deferred) defer_interruptions();
          make_temporary();
          signal_process(SIGXCPU);
          if (!deferred) {
            for (;;) ::pause();
          }
          wait_until(interrupted);
          if (interruption() != SIGXCPU) std::_Exit(8);
          std::fputs("went on\n", stderr);
          end_if_interrupted();
        },
        KilledWithoutCore{SIGXCPU}, deferred ? "went on" : "")
        << (deferred ? "deferred" : "at once");
    EXPECT_EQ(files(), std::vector<std::string>{}) << (deferred ? "deferred" : "at once");
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadOrHandler, InterruptDeathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithoutTheSignalThread" : "WithTheSignalThread";
                         });

}  // namespace
}  // namespace support
