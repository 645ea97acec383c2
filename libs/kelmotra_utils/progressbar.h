// Terminal feedback for long work: a progress bar over a byte count for a pass over a trace, and
// a spinner that turns while the main thread waits for a worker thread. Both draw on standard
// error, only when it is a terminal, and at most 20 times a second; elsewhere they draw nothing
// and everything else behaves the same.
//
// Workers: `spawn_worker` starts a function on its own thread and `Spinner::wait_thread` is the
// one routine through which the tools wait for it, e.g.
//
//     auto worker = spawn_worker([r = std::move(reader)]() mutable { return find(r); });
//     auto spans = Spinner("Finding reference event...").wait_thread(std::move(worker));
//     if (!spans) support::internal_failure("Joining thread find reference event");
//
// A thread is there only to let the spinner turn: `Spinner::run` and `run_with_spinner` start
// one only where a turning spinner is seen, for work long enough to turn it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "libs/support/program.h"
#include "libs/support/result.h"
#include "libs/support/thread.h"

namespace kelmotra_utils {

// ---------------------------------------------------------------------------------------------
// Rendering: pure functions of the state, the elapsed time and the styling decision.

/// What one redraw of a `ByteProgressBar` shows.
struct BarLook {
  std::string_view message;
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  bool finished = false;
};

/// Renders one bar line, without line end or cursor control, `elapsed` after the bar started:
///   running:  "{msg:>40.bold.blue} [{bar:30}] {percent:>3}% [{elapsed}, eta: {eta}]"
///   finished: "{msg:>40.bold.green} [{bar:30}] {percent:>3}% [{elapsed}]"
/// The message is right-aligned in 40 columns (a longer one is shown whole); the bar is 30
/// columns of '=' for the done part, '>' at its head and ' ' for the rest; the percent is
/// rounded down. A position at or beyond the total, or a total of 0, shows a full bar and 100%.
/// The eta assumes the rate so far holds (00:00:00 before any progress). `styled` adds the
/// escape sequences of bold blue / bold green around the message.
std::string render_bar(const BarLook& look, std::chrono::nanoseconds elapsed, bool styled);

/// The spinner's frames (U+280B ... U+280F): ticks walk the first nine cyclically; the tenth is
/// shown once the spinner has finished.
inline constexpr std::string_view spinner_frames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                        "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr std::size_t spinner_finished_frame = 9;

/// Renders "{spinner:.green} {msg}": frame number `frame` (0..9) in green, a space, the message.
std::string render_spinner(std::size_t frame, std::string_view message, bool styled);

/// A duration as hours:minutes:seconds, two digits each (hours grow beyond two when needed),
/// rounded down to the second: "00:01:05", "123:00:00".
std::string format_hms(std::chrono::nanoseconds duration);

// ---------------------------------------------------------------------------------------------
// Drawing.

/// One line of standard error redrawn in place (also when it wraps over several rows).
/// Visible only when standard error is a terminal (decided once per process); a hidden line
/// accepts every call and writes nothing. Moving transfers the line; a moved-from line is hidden.
class TerminalLine {
 public:
  /// Visible when standard error is a terminal.
  TerminalLine();
  /// Never drawn, whatever standard error is.
  static TerminalLine hidden();

  TerminalLine(TerminalLine&& other) noexcept;
  TerminalLine& operator=(TerminalLine&& other) noexcept;
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;
  /// A line still drawn is left as it is, the cursor below it.
  ~TerminalLine();

  bool visible() const { return visible_; }

  /// Replaces the line's text; skipped when the previous draw is under 50 ms old unless
  /// `force` (the first draw and the final one are forced).
  void draw(std::string_view text, bool force);
  /// Leaves the drawn line on the terminal and moves the cursor below it; later draws start a
  /// new line. Nothing happens when nothing was drawn.
  void leave();

 private:
  explicit TerminalLine(bool visible) : visible_(visible) {}

  bool visible_ = false;
  bool drawn_ = false;          // a line is on the terminal and the cursor is on its last row
  std::size_t rows_ = 0;        // rows the drawn line takes
  std::chrono::steady_clock::time_point last_draw_{};
};

// ---------------------------------------------------------------------------------------------
// Progress bar.

/// The progress bar of one pass over a trace, in bytes or in a byte estimate the tool chooses.
/// `set_position` is called once per record: it touches the terminal only every half per cent
/// or so, and otherwise costs two comparisons and a store.
class ByteProgressBar {
 public:
  /// A bar of length `total` at position 0 showing `message` in the running look; drawn at once
  /// when standard error is a terminal. `finish_message` replaces the message on `finish`.
  ByteProgressBar(std::uint64_t total, std::string message, std::string finish_message);
  /// The same bar, never drawn (for callers and tests that want no terminal output).
  static ByteProgressBar hidden(std::uint64_t total, std::string message,
                                std::string finish_message);

  ByteProgressBar(ByteProgressBar&&) noexcept = default;
  ByteProgressBar& operator=(ByteProgressBar&&) noexcept = default;
  /// An unfinished bar is drawn once more at its last position and stays on the terminal, the
  /// cursor below it (so an error message that follows starts on a line of its own).
  ~ByteProgressBar();

  /// Records `position`. The terminal bar moves only when `position` reaches `next_redraw()` or
  /// goes back below the previous position; `next_redraw()` then becomes the first multiple of
  /// the step (total / 200, at least 1) above `position`, counting from `next_redraw()`, or from
  /// 0 when the position went back. The terminal redraws at most 20 times a second on top.
  void set_position(std::uint64_t position) {
    if (position >= next_redraw_ || position < last_position_) move_terminal_bar(position);
    last_position_ = position;
  }

  /// Switches to the finished look: full bar, `finish_message` in place of the message, no eta;
  /// the line stays on the terminal. Later calls to `set_position` change no drawing.
  void finish();

  std::uint64_t total() const { return total_; }
  /// The position given by the previous `set_position` (0 at first).
  std::uint64_t last_position() const { return last_position_; }
  /// The position from which `set_position` next moves the terminal bar (0 at first).
  std::uint64_t next_redraw() const { return next_redraw_; }
  /// The position the terminal bar shows.
  std::uint64_t shown_position() const { return shown_position_; }
  bool finished() const { return finished_; }

  /// The step between terminal updates: total / 200 so the bar moves about every half per
  /// cent, and 1 for totals below 200, where that quotient would be 0.
  static std::uint64_t step_for(std::uint64_t total) { return total < 200 ? 1 : total / 200; }

 private:
  ByteProgressBar(std::uint64_t total, std::string message, std::string finish_message,
                  TerminalLine line);
  void move_terminal_bar(std::uint64_t position);
  void draw(bool force);

  std::string message_;
  std::string finish_message_;
  std::uint64_t total_;
  std::uint64_t last_position_ = 0;
  std::uint64_t next_redraw_ = 0;
  std::uint64_t shown_position_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  TerminalLine line_;
};

// ---------------------------------------------------------------------------------------------
// Worker threads.

/// The abnormal end of a worker: an exception escaped its function (its what(), or
/// "unknown failure" for anything else).
struct WorkerFailure {
  std::string message;
};

/// What a worker's function gave: its value (nothing for a void function), or its abnormal end.
template <class T>
using WorkerOutcome = support::Result<T, WorkerFailure>;

/// A function running on its own thread. Query `finished()` without blocking, or wait a while
/// for it with `wait_for`; `join()` waits and hands over the outcome once. Releasing a worker
/// that was not joined waits for it.
template <class T>
class Worker {
 public:
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept {
    wait();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { wait(); }

  /// True once the function has returned or failed.
  bool finished() const { return state_->done.load(std::memory_order_acquire); }

  /// Waits until the function has returned or failed, or `timeout` has passed, whichever
  /// comes first; returns `finished()`.
  bool wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [this] { return finished(); });
  }

  /// Waits for the thread to end and returns the outcome. Call once.
  WorkerOutcome<T> join() {
    wait();
    if (state_->failure) return WorkerFailure{std::move(*state_->failure)};
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state_->value);
    }
  }

 private:
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    std::atomic<bool> done{false};
    std::mutex mutex;  // with `ended`, wakes a waiter the moment `done` is set
    std::condition_variable ended;
    std::optional<Slot> value;
    std::optional<std::string> failure;
  };

  template <class F>
  friend Worker<std::invoke_result_t<std::decay_t<F>&>> spawn_worker(F&& work);
  template <class F>
  friend Worker<std::invoke_result_t<std::decay_t<F>&>> run_on_calling_thread(F&& work);

  // A function that fails with error values fails with one here too, so the run ends as a
  // failure like any other; for the others it is an abnormal end.
  static void worker_out_of_memory(State& state) {
    if constexpr (std::is_constructible_v<Slot, support::Error>) {
      state.value.emplace(support::out_of_memory());
    } else {
      state.failure.emplace(support::out_of_memory_text);
    }
  }

  // Runs `fn` and keeps its outcome in `state`. An exception must not leave a thread (that would
  // abort the process): it becomes the worker's abnormal end, which the waiting caller decides
  // about.
  template <class Fn>
  static void run_to_end(State& state, Fn& fn) noexcept {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
      } else {
        state.value.emplace(fn());
      }
    } catch (const std::bad_alloc&) {
      worker_out_of_memory(state);
    } catch (const std::length_error&) {
      worker_out_of_memory(state);
    } catch (const std::exception& e) {
      state.failure.emplace(e.what());
    } catch (...) {
      state.failure.emplace("unknown failure");
    }
    {
      // Set under the lock so that a waiter between its check and its sleep cannot miss it.
      std::lock_guard lock(state.mutex);
      state.done.store(true, std::memory_order_release);
    }
    state.ended.notify_all();
  }

  Worker() : state_(std::make_unique<State>()) {}
  void wait() { thread_.join(); }

  std::unique_ptr<State> state_;  // outlives the thread: the destructor joins first
  support::Thread thread_;
};

/// Starts `work` (moved or copied into the thread) on a new thread and returns its worker. When
/// no thread can be started (a machine out of threads or memory), `work` runs to its end on the
/// calling thread instead and the worker comes back finished: the run only loses its spinner.
template <class F>
Worker<std::invoke_result_t<std::decay_t<F>&>> spawn_worker(F&& work) {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  using Fn = std::decay_t<F>;
  Worker<T> worker;
  auto* state = worker.state_.get();
  auto fn = std::make_shared<Fn>(std::forward<F>(work));
  auto started = support::Thread::start([state, fn] { Worker<T>::run_to_end(*state, *fn); });
  if (started) {
    worker.thread_ = std::move(*started);
  } else {
    Worker<T>::run_to_end(*state, *fn);
  }
  return worker;
}

/// Runs `work` to its end on the calling thread and returns its worker, finished, with the
/// outcome it would have had on a thread of its own.
template <class F>
Worker<std::invoke_result_t<std::decay_t<F>&>> run_on_calling_thread(F&& work) {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  Worker<T> worker;
  std::decay_t<F> fn(std::forward<F>(work));
  Worker<T>::run_to_end(*worker.state_, fn);
  return worker;
}

// ---------------------------------------------------------------------------------------------
// Spinner.

/// The wait loop of `Spinner::wait_thread`, apart for its tests: while `finished()` is false,
/// `pause()` then `tick()`. An already finished worker gets no tick; one that ends during the
/// first pause gets one. A pause may end early when the worker ends: the tick still follows,
/// so the count of ticks is that of the looks that found the worker running.
template <class Finished, class Pause, class Tick>
void poll_until_finished(Finished&& finished, Pause&& pause, Tick&& tick) {
  while (!finished()) {
    pause();
    tick();
  }
}

/// How often `Spinner::wait_thread` looks at its worker and ticks.
inline constexpr std::chrono::milliseconds spinner_tick_interval{300};

/// Work on fewer bytes than this (read or written) ends well before the spinner's first tick,
/// also gzip-compressed and on a busy machine: `Spinner::run` starts no thread for it.
inline constexpr std::uint64_t spinner_thread_bytes = std::uint64_t{4} << 20;

/// The spinner the main thread turns while it waits for a worker. It is not ticked by itself:
/// only `wait_thread` ticks it, every 300 ms.
class Spinner {
 public:
  /// A spinner showing frame 0 and `message` (drawn at once when standard error is a terminal);
  /// `finish_message`, when given, replaces the message once finished.
  explicit Spinner(std::string message, std::optional<std::string> finish_message = std::nullopt);
  /// The same spinner, never drawn.
  static Spinner hidden(std::string message,
                        std::optional<std::string> finish_message = std::nullopt);

  Spinner(Spinner&&) noexcept = default;
  Spinner& operator=(Spinner&&) noexcept = default;

  /// Moves to the next of the first nine frames, cyclically, and redraws.
  void tick();
  /// Shows the finished frame with the finish message, or else the message; the line stays on
  /// the terminal.
  void finish();

  /// The frame shown now (0..9).
  std::size_t frame() const { return frame_; }
  /// Ticks so far.
  std::size_t ticks() const { return ticks_; }
  bool finished() const { return finished_; }

  /// Waits for `worker` to end, looking every 300 ms and ticking after each look that found it
  /// running; then finishes the spinner, joins the worker and returns its outcome (a failure
  /// too: the caller decides whether it ends the program). The pause after a look ends as
  /// soon as the worker does, so a short worker costs no idle time; the ticks stay those of
  /// 300 ms looks: one for a worker that ends within the first pause, four for one that runs a
  /// second, none for one already ended.
  template <class T>
  WorkerOutcome<T> wait_thread(Worker<T> worker) {
    poll_until_finished([&] { return worker.finished(); },
                        [&] { (void)worker.wait_for(spinner_tick_interval); },  // the next look tells
                        [this] { tick(); });
    finish();
    return worker.join();
  }

  /// Runs `work` and returns its outcome as `wait_thread(spawn_worker(work))` does, on a thread
  /// of its own only when the spinner is drawn and `work_bytes` (the bytes the work reads or
  /// writes, an estimate) reaches `spinner_thread_bytes`. Other work runs on the calling thread
  /// behind a spinner that does not turn: a thread start can cost more than the work itself
  /// (it waits for a CPU on a busy machine) and would only turn a spinner nobody sees.
  template <class F>
  WorkerOutcome<std::invoke_result_t<std::decay_t<F>&>> run(std::uint64_t work_bytes, F&& work) {
    if (line_.visible() && work_bytes >= spinner_thread_bytes) {
      return wait_thread(spawn_worker(std::forward<F>(work)));
    }
    auto outcome = run_on_calling_thread(std::forward<F>(work)).join();
    finish();
    return outcome;
  }

 private:
  Spinner(std::string message, std::optional<std::string> finish_message, TerminalLine line);
  void draw(bool force);

  std::string message_;
  std::optional<std::string> finish_message_;
  std::size_t frame_ = 0;
  std::size_t ticks_ = 0;
  bool finished_ = false;
  TerminalLine line_;
};

/// Runs `work` behind a spinner showing `message` (no finish message), as `Spinner::run` does
/// for work on `work_bytes` bytes, and returns its outcome: the usual way for a tool to wait
/// for one function.
template <class F>
WorkerOutcome<std::invoke_result_t<std::decay_t<F>&>> run_with_spinner(std::string message,
                                                                       std::uint64_t work_bytes,
                                                                       F&& work) {
  return Spinner(std::move(message)).run(work_bytes, std::forward<F>(work));
}

}  // namespace kelmotra_utils
