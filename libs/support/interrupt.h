// What a program does when it is told to stop: SIGINT, SIGTERM or SIGHUP, or SIGXCPU, which a
// soft CPU-time limit (`ulimit -S -t`) sends before the hard limit kills the process. Those
// signals are blocked in every thread and taken by one signal thread, so no system call of the
// tools is cut short by them. By default the signal thread removes the temporary files
// registered here and ends the process by the signal at once: a tool's documented partial output
// stays, a copy in progress never does. A tool that must undo its work instead (the filter tool
// rolls back its transaction) defers interruptions: the signal is only recorded, the tool checks
// `interrupted()` at safe points and fails, and `finish_program` then ends the process by it
// (`end_if_interrupted`).
//
// One request to stop often comes as several signals at once: `timeout` signals its child and
// then the child's process group, and a terminal's Ctrl-C or a batch scheduler at a time limit
// signals every process of a group. Signals within `StopRequests::burst_ns` of the first one are
// therefore that same request; only a later one (a user pressing Ctrl-C again after a moment)
// ends a deferring process at once. A SIGXCPU never does: past the soft limit the kernel repeats
// it every CPU second, which is nobody's second request.
//
// The process ends as the signal does by default, but for a core file: SIGXCPU's default action
// would write one, and a stop request is no crash.
//
// When the signal thread cannot start, a handler takes the signals instead (with SA_RESTART, so
// that slow system calls are resumed, not failed). It behaves the same, temporaries removed
// included: the registry is read without a lock, which a handler may not take.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace support {

/// Blocks SIGINT, SIGTERM, SIGHUP and SIGXCPU in the calling thread and starts the signal
/// thread, or, when it cannot start, installs the handler that takes its place and unblocks them.
/// A signal the process inherited ignored (SIGHUP under `nohup`) stays ignored. Call from the
/// main thread before any other thread starts, so that every later thread inherits the mask.
void start_signal_thread();

/// From now on a first signal (with those of its burst) is only recorded; a signal that comes
/// `StopRequests::burst_ns` or more after it, but a SIGXCPU, ends the process at once (an escape
/// from a wind-down that waits on a read that never ends). Does not return when a signal that
/// came before it is already ending the process.
void defer_interruptions();

/// The signal that asked the process to stop, or 0.
int interruption();
inline bool interrupted() { return interruption() != 0; }

/// When a signal asked the process to stop: removes the temporaries (or waits for the thread of
/// a registry step under way doing so) and ends the process as that signal does by default,
/// without a core file (status 128 + the signal if it somehow survives). Returns when no signal
/// came.
void end_if_interrupted();

/// The rule by which stop signals are taken. The process has one, which the signal thread or
/// the handler consults; tests make their own and give it their own clock readings. Lock-free
/// and allocation-free, so that a signal handler may use it.
class StopRequests {
 public:
  /// Signals less than this after the first one (nanoseconds, on a monotonic clock) belong to
  /// its burst: one request, however many processes of the group were signalled.
  static constexpr std::int64_t burst_ns = 1'000'000'000;

  /// Makes later signals deferred. False when a signal taken earlier already ends the process:
  /// the caller must not start anything that signal would leave half-made.
  bool defer();

  /// Takes `signal`, which came at `now_ns` on a monotonic clock; true when it ends the process
  /// at once: any signal while not deferred, and, once deferred, one that comes `burst_ns` or
  /// more after the first, unless it is SIGXCPU (the kernel's repeat, whatever came first). The
  /// first signal is the one recorded.
  bool take(int signal, std::int64_t now_ns);

  /// The first signal taken, or 0.
  int signal() const { return signal_.load(std::memory_order_relaxed); }

 private:
  // `ending`: a signal taken before any deferral is ending the process.
  enum Mode : int { immediate, deferred, ending };
  static constexpr std::int64_t no_signal = std::numeric_limits<std::int64_t>::min();

  std::atomic<int> mode_{immediate};
  std::atomic<int> signal_{0};
  std::atomic<std::int64_t> first_ns_{no_signal};
};

// Temporary files that an interruption removes before the process ends. It sees each step
// (creation, renaming, removal) wholly done or not started: a step under way is finished first,
// by its own thread, which then removes them and ends the process. Once the process is ending,
// these calls do not return (the process ends meanwhile), so no temporary can appear after the
// clean-up.

/// Creates a new file beside `target` (same directory, name `target` + ".kmt-" + a unique tail)
/// with O_WRONLY | O_CREAT | O_EXCL and `mode` (the umask applies), registers it and returns its
/// descriptor and path; -1 with errno set on failure (nothing registered).
int create_temporary(const std::string& target, mode_t mode, std::string& path);

/// Renames the temporary `path` onto `target` and forgets it; false with errno set on failure,
/// when it stays registered.
bool rename_temporary(const std::string& path, const std::string& target);

/// Removes the temporary `path` (a missing file is no failure) and forgets it.
void remove_temporary(const std::string& path);

/// For a process about to end by a failure nobody caught (an allocation): removes every
/// registered temporary, once a step under way on another thread is done, and lets no step start
/// after, so that none appears. A step never allocates, so the failure is never inside one.
void remove_temporaries_at_exit();

}  // namespace support
