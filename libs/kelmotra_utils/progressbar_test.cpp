/*
 * Checks the terminal progress display and the thread waiting behind it. `ByteProgressBar` redraws
 * only when the position reaches `next_redraw`, about every half per cent of the total.
 * `render_bar`, `format_hms` and `render_spinner` are pure functions, so whole lines are compared
 * exactly. `Spinner::wait_thread` polls a worker from `spawn_worker`, ticking once for each look
 * that finds it still running, and turns the worker's value or abnormal end into an outcome. Every
 * bar and spinner is made with `hidden`, so their state can be read without drawing to a terminal.
 */
#include "libs/kelmotra_utils/progressbar.h"
#include "libs/kelmotra_utils/text_columns.h"
#include "libs/support/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelmotra_utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The largest position, used to show that `next_redraw`, the percent and the bar fill saturate or
// stay in range instead of wrapping.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(ByteProgressBarStep, MovesTheTerminalBarOnlyAtItsSteps) {
  // One `set_position` call, with the position passed and the shown position and next redraw point
  // expected after it.
  struct Call {
    std::uint64_t position, shown, next_redraw;
  };
  // A total, with the calls made on one fresh bar in order, since each expectation depends on the
  // calls before it.
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      // Step 1000 / 200 = 5: redraws at 0 and 5 only.
      {"half per cent steps",
       1000,
       {{0, 0, 5}, {3, 0, 5}, {4, 0, 5}, {5, 5, 10}, {6, 5, 10}}},
      // A jump lands next_redraw on the first step above the position, counted from the old one.
      {"jump over several steps", 1000, {{0, 0, 5}, {23, 23, 25}, {24, 23, 25}, {25, 25, 30}}},
      // Going back redraws at once and counts the steps again from 0.
      {"position goes back", 1000, {{0, 0, 5}, {500, 500, 505}, {7, 7, 10}, {9, 7, 10}}},
      {"back to zero", 1000, {{40, 40, 45}, {0, 0, 5}}},
      // Totals below 200 would give a step of 0; they use 1, so every new position redraws.
      {"total below 200", 150, {{0, 0, 1}, {1, 1, 2}, {1, 1, 2}, {7, 7, 8}, {3, 3, 4}}},
      {"total zero", 0, {{0, 0, 1}, {5, 5, 6}}},
      {"total 200", 200, {{0, 0, 1}, {1, 1, 2}}},
      {"total 399 rounds the step down", 399, {{0, 0, 1}, {2, 2, 3}}},
      // Positions may pass the total (the join tool counts uncompressed bytes).
      {"beyond total", 1000, {{0, 0, 5}, {5003, 5003, 5005}}},
      // next_redraw saturates instead of wrapping.
      {"largest position",
       1000,
       {{u64_max - 1, u64_max - 1, u64_max}, {u64_max, u64_max, u64_max}}},
  };
  // A new bar starts with `next_redraw` at 0, so its first `set_position`, even to 0, redraws. For
  // example, with total 1000 the step is 5: setting 0 shows 0 and moves `next_redraw` to 5,
  // setting 3 stays below 5 and shows nothing new, and setting 5 shows 5 and moves it to 10.
  for (const Case& c : cases) {
    auto bar = ByteProgressBar::hidden(c.total, "Processing t.prv", "t.out done");
    EXPECT_EQ(bar.last_position(), 0u) << c.name;
    EXPECT_EQ(bar.next_redraw(), 0u) << c.name;
    for (const Call& call : c.calls) {
      bar.set_position(call.position);
      EXPECT_EQ(bar.last_position(), call.position) << c.name << " at " << call.position;
      EXPECT_EQ(bar.shown_position(), call.shown) << c.name << " at " << call.position;
      EXPECT_EQ(bar.next_redraw(), call.next_redraw) << c.name << " at " << call.position;
    }
  }
}

// The step is the total divided by 200, rounded down and raised to at least 1. 1000 / 200 gives 5,
// while 199 / 200 gives 0, which becomes 1.
TEST(ByteProgressBarStep, StepIsAboutHalfAPerCent) {
  EXPECT_EQ(ByteProgressBar::step_for(0), 1u);
  EXPECT_EQ(ByteProgressBar::step_for(199), 1u);
  EXPECT_EQ(ByteProgressBar::step_for(200), 1u);
  EXPECT_EQ(ByteProgressBar::step_for(1000), 5u);
  EXPECT_EQ(ByteProgressBar::step_for(u64_max), u64_max / 200);
}

// `finish` shows the full total whatever position was last set, here 1000 after 300.
TEST(ByteProgressBarFinish, FillsTheBarAndKeepsCounting) {
  auto bar = ByteProgressBar::hidden(1000, "Processing t.prv", "t.out done");
  bar.set_position(300);
  bar.finish();
  EXPECT_TRUE(bar.finished());
  EXPECT_EQ(bar.shown_position(), 1000u);
  bar.finish();  // a second finish changes nothing
  EXPECT_EQ(bar.shown_position(), 1000u);
}

// The message is right-aligned in a 40-column field (24 spaces plus 16 columns), followed by a
// 30-column bar. For 999 of 1000, 30 × 0.999 = 29.97 fills 29 '=' plus the head. The eta is 3725 s
// × 1 / 999, rounded down to 3 s. For `u64_max / 2`, a little under half, the fill is 14 '=' plus
// the head, and the percent is 49.
TEST(RenderBar, RunningLook) {
  const std::string pad24(24, ' ');
  struct Case {
    BarLook look;
    std::chrono::nanoseconds elapsed;
    std::string expected;
  };
  const Case cases[] = {
      // 25 %: seven '=' then the head; eta from the rate so far.
      {{"Processing t.prv", 250, 1000, false},
       seconds(10),
       pad24 + "Processing t.prv [=======>                      ]  25% [00:00:10, eta: 00:00:30]"},
      // Nothing done yet: no head, no estimate.
      {{"Processing t.prv", 0, 1000, false},
       seconds(0),
       pad24 + "Processing t.prv [                              ]   0% [00:00:00, eta: 00:00:00]"},
      // The percent rounds down; a tiny part done already shows the head.
      {{"Processing t.prv", 9, 1000, false},
       milliseconds(1500),
       pad24 + "Processing t.prv [>                             ]   0% [00:00:01, eta: 00:02:45]"},
      {{"Processing t.prv", 999, 1000, false},
       seconds(3725),
       pad24 + "Processing t.prv [=============================>]  99% [01:02:05, eta: 00:00:03]"},
      // At and beyond the total: a full bar and 100 %; a total of 0 counts as done.
      {{"Processing t.prv", 1000, 1000, false},
       seconds(2),
       pad24 + "Processing t.prv [==============================] 100% [00:00:02, eta: 00:00:00]"},
      {{"Processing t.prv", 5000, 1000, false},
       seconds(2),
       pad24 + "Processing t.prv [==============================] 100% [00:00:02, eta: 00:00:00]"},
      {{"Processing t.prv", 0, 0, false},
       seconds(2),
       pad24 + "Processing t.prv [==============================] 100% [00:00:02, eta: 00:00:00]"},
      // Huge positions neither overflow the percent nor the bar.
      {{"m", u64_max / 2, u64_max, false},
       seconds(1),
       std::string(39, ' ') + "m [==============>               ]  49% [00:00:01, eta: 00:00:01]"},
  };
  for (const Case& c : cases) {
    // The false argument asks for the plain line, without escape sequences.
    EXPECT_EQ(render_bar(c.look, c.elapsed, false), c.expected) << c.look.position;
  }
}

// A finished look shows the elapsed time alone: 75 s becomes 00:01:15. The 10-column message gets
// 30 spaces of padding.
TEST(RenderBar, FinishedLookHasNoEta) {
  BarLook look{"t.out done", 1000, 1000, true};
  EXPECT_EQ(render_bar(look, seconds(75), false),
            std::string(30, ' ') + "t.out done [==============================] 100% [00:01:15]");
}

// A 51-column message is longer than the 40-column field, so it gets no padding and is not cut:
// the line starts with the message and " [".
TEST(RenderBar, LongMessagesAreShownWhole) {
  std::string message = "Processing " + std::string(40, 'x');
  BarLook look{message, 0, 10, false};
  std::string line = render_bar(look, seconds(0), false);
  EXPECT_EQ(line.substr(0, message.size() + 2), message + " [");
}

// Padding counts terminal columns. "é" takes one column, so it gets 39 spaces, and the 41 bytes
// compared are those spaces plus its two bytes. "Processing 数.prv" takes 11 + 2 + 4 = 17 columns,
// so it gets 23 spaces.
TEST(RenderBar, AlignsByColumnsNotBytes) {
  // "é" is two bytes and one column; "数" three bytes and two columns.
  BarLook look{"é", 0, 10, false};
  EXPECT_EQ(render_bar(look, seconds(0), false).substr(0, 41), std::string(39, ' ') + "é");
  BarLook wide{"Processing 数.prv", 0, 10, false};
  std::string line = render_bar(wide, seconds(0), false);
  EXPECT_EQ(line.substr(0, line.find(" [")), std::string(23, ' ') + "Processing 数.prv");
}

// With styling on, the padded 40-column message sits between a 7-byte opening sequence and a
// 4-byte closing one. With " [" that makes the 53 bytes compared. The escapes add no columns, so
// the visible width matches the plain line.
TEST(RenderBar, StylesTheMessageBlueWhileRunningAndGreenWhenFinished) {
  const std::string padded = std::string(37, ' ') + "abc";
  BarLook running{"abc", 0, 10, false};
  BarLook finished{"abc", 10, 10, true};
  EXPECT_EQ(render_bar(running, seconds(0), true).substr(0, 53),
            "\x1b[1;34m" + padded + "\x1b[0m [");
  EXPECT_EQ(render_bar(finished, seconds(0), true).substr(0, 53),
            "\x1b[1;32m" + padded + "\x1b[0m [");
  EXPECT_EQ(visible_columns(render_bar(running, seconds(0), true)),
            visible_columns(render_bar(running, seconds(0), false)));
}

// Each part is rounded down: 1999 ms shows as 00:00:01. Hours are not held to two digits, so 100 h
// shows as 100:00:00. A negative duration shows as zero.
TEST(FormatHms, TwoDigitsEachRoundedDown) {
  struct Case {
    std::chrono::nanoseconds duration;
    const char* expected;
  };
  const Case cases[] = {
      {seconds(0), "00:00:00"},
      {milliseconds(1999), "00:00:01"},
      {seconds(59), "00:00:59"},
      {seconds(61), "00:01:01"},
      {seconds(3599), "00:59:59"},
      {seconds(3600), "01:00:00"},
      {seconds(99 * 3600 + 3599), "99:59:59"},
      {seconds(100 * 3600), "100:00:00"},
      {seconds(-5), "00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_hms(c.duration), c.expected) << c.expected;
}

// Ticks cycle through frames 0 to 8, so the ninth tick wraps to 0. Frame 9 is the finished frame,
// which only `finish` sets.
TEST(Spinner, FramesTurnOverTheFirstNineAndFinishOnTheTenth) {
  auto spinner = Spinner::hidden("Writting pcf...");
  EXPECT_EQ(spinner.frame(), 0u);
  std::vector<std::size_t> seen;
  for (int i = 0; i < 10; ++i) {
    spinner.tick();
    seen.push_back(spinner.frame());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 1}));
  EXPECT_EQ(spinner.ticks(), 10u);
  spinner.finish();
  EXPECT_TRUE(spinner.finished());
  EXPECT_EQ(spinner.frame(), spinner_finished_frame);
}

// `spinner_finished_frame` renders the same glyph as the tenth entry of `spinner_frames`. With
// styling on, only the frame is wrapped in escapes and the message stays plain.
TEST(RenderSpinner, GreenFrameThenMessage) {
  EXPECT_EQ(render_spinner(0, "Flusshing...", false), "⠋ Flusshing...");
  EXPECT_EQ(render_spinner(8, "x", false), "⠇ x");
  EXPECT_EQ(render_spinner(spinner_finished_frame, "x", false), "⠏ x");
  EXPECT_EQ(render_spinner(3, "x", true), "\x1b[32m⠸\x1b[0m x");
  const char* expected[10] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                              "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(spinner_frames[i], expected[i]) << i;
}

TEST(PollUntilFinished, TicksOncePerLookThatFoundTheWorkerRunning) {
  // looks: how many looks find the worker still running before one finds it ended.
  struct Case {
    // How many looks report the worker running before one reports it ended.
    int running_looks;
    int ticks;
  };
  // Ended before the wait: no tick. Ended during the first pause: one tick. Running for a
  // second (looks at 0, 300, 600 and 900 ms find it running): four ticks.
  const Case cases[] = {{0, 0}, {1, 1}, {4, 4}};
  for (const Case& c : cases) {
    int looks = 0, pauses = 0, ticks = 0;
    std::vector<char> order;
    // The look returns true ("ended") once the count reaches `running_looks`. For example, with 4,
    // looks 0 to 3 report running and each is followed by a pause and then a tick, and look 4 ends
    // the wait.
    poll_until_finished([&] { return looks++ >= c.running_looks; },
                        [&] {
                          ++pauses;
                          order.push_back('p');
                        },
                        [&] {
                          ++ticks;
                          order.push_back('t');
                        });
    EXPECT_EQ(ticks, c.ticks) << c.running_looks;
    EXPECT_EQ(pauses, c.ticks) << c.running_looks;
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(order[i], i % 2 == 0 ? 'p' : 't') << "a pause comes before each tick";
    }
  }
}

// Both the work and its value may be move-only: the worker owns the `unique_ptr` it captured, and
// the outcome holds the one it returned.
TEST(SpinnerWaitThread, ReturnsTheWorkersValue) {
  auto spinner = Spinner::hidden("Finding reference event...");
  auto owned = std::make_unique<int>(41);
  auto outcome = spinner.wait_thread(
      spawn_worker([p = std::move(owned)]() mutable { return std::make_unique<int>(*p + 1); }));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(**outcome, 42);
  EXPECT_TRUE(spinner.finished());
}

TEST(SpinnerWaitThread, VoidWorkers) {
  int touched = 0;
  auto spinner = Spinner::hidden("Writting row...");
  auto outcome = spinner.wait_thread(spawn_worker([&touched] { touched = 7; }));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(touched, 7);
}

// An exception derived from `std::exception` becomes an error carrying its `what()` text. The
// spinner is finished on this path too.
TEST(SpinnerWaitThread, AnAbnormalEndIsReturnedAndTheSpinnerStillFinishes) {
  auto spinner = Spinner::hidden("Flusshing...", "flushed");
  auto outcome =
      spinner.wait_thread(spawn_worker([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "boom");
  EXPECT_TRUE(spinner.finished());

  // A thrown value that is not an exception object has no text, so the error says "unknown
  // failure".
  auto odd = Spinner::hidden("x").wait_thread(spawn_worker([] { throw 3; }));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unknown failure");
}

// When the work returns `support::Result`, running out of memory, including the `length_error`
// from an oversized `reserve`, becomes an error inside that Result, so the outer outcome is a
// success. A plain `int` function has nothing to hold such an error, so it ends abnormally with
// "out of memory".
TEST(SpinnerWaitThread, RunningOutOfMemoryIsAFailureValueWhereTheFunctionHasOne) {
  auto failing = Spinner::hidden("x").wait_thread(
      spawn_worker([]() -> support::Result<int> { throw std::bad_alloc(); }));
  ASSERT_TRUE(failing) << "the worker itself ended normally";
  ASSERT_FALSE(*failing);
  EXPECT_EQ(failing->error().display(), "out of memory");

  auto growing = Spinner::hidden("x").wait_thread(spawn_worker([]() -> support::Result<void> {
    std::vector<int> v;
    v.reserve(v.max_size() + 1);  // std::length_error
    return support::ok();
  }));
  ASSERT_TRUE(growing);
  ASSERT_FALSE(*growing);
  EXPECT_EQ(growing->error().display(), "out of memory");

  auto plain = Spinner::hidden("x").wait_thread(spawn_worker([]() -> int { throw std::bad_alloc(); }));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "out of memory");
}

TEST(SpinnerWaitThread, WithoutAThreadTheFunctionRunsOnTheCallerAndEndsTheSame) {
  // Thread starts are made to fail while these three workers are spawned. The normal setting is
  // restored before any `ASSERT`, because an `ASSERT` returns early and would otherwise leave
  // later tests without threads.
  support::testing::fail_thread_starts(0, 3);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto value = Spinner::hidden("x").wait_thread(spawn_worker([&ran_on] {
    ran_on = std::this_thread::get_id();
    return 5;
  }));
  auto memory = Spinner::hidden("x").wait_thread(
      spawn_worker([]() -> support::Result<int> { throw std::bad_alloc(); }));
  auto abnormal = Spinner::hidden("x").wait_thread(spawn_worker([]() -> int { throw std::runtime_error("boom"); }));
  support::testing::fail_thread_starts(0, 0);
  EXPECT_EQ(ran_on, caller);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5);
  ASSERT_TRUE(memory);
  ASSERT_FALSE(*memory);
  EXPECT_EQ(memory->error().display(), "out of memory");
  ASSERT_FALSE(abnormal);
  EXPECT_EQ(abnormal.error().message, "boom");
}

// The worker has ended before `wait_thread` first looks, so it is joined without a pause or a
// tick.
TEST(SpinnerWaitThread, WorkerAlreadyEndedGetsNoTick) {
  auto worker = spawn_worker([] { return 5; });
  while (!worker.finished()) std::this_thread::yield();
  auto spinner = Spinner::hidden("x");
  auto outcome = spinner.wait_thread(std::move(worker));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 5);
  EXPECT_EQ(spinner.ticks(), 0u);
}

TEST(SpinnerWaitThread, TicksOncePerLookThatFoundTheWorkerRunning) {
  // Workers of chosen lengths, ticks counted, no time asserted. The lengths leave room for
  // scheduling delays: the first ends well within the first pause, the second outlives the
  // look at 900 ms by a margin and ends within the pause after it.
  struct Case {
    milliseconds runs;
    std::size_t ticks;
  };
  // With pauses of about 300 ms, a 50 ms worker is running at the look at 0 ms and has ended by
  // the next, giving 1 tick. An 1100 ms worker is running at the looks at 0, 300, 600 and 900 ms,
  // giving 4 ticks.
  const Case cases[] = {{milliseconds(50), 1}, {milliseconds(1100), 4}};
  for (const Case& c : cases) {
    auto spinner = Spinner::hidden("x");
    auto outcome = spinner.wait_thread(spawn_worker([&c] {
      std::this_thread::sleep_for(c.runs);
      return 3;
    }));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 3);
    EXPECT_EQ(spinner.ticks(), c.ticks) << c.runs.count() << " ms";
  }
}

// `wait_for` returns false on a timeout and true once the worker has ended, and it returns at once
// for a worker that has already ended.
TEST(Worker, WaitForWakesWhenTheWorkerEnds) {
  std::atomic<bool> go{false};
  auto worker = spawn_worker([&go] {
    while (!go.load()) std::this_thread::yield();
  });
  EXPECT_FALSE(worker.wait_for(milliseconds(1))) << "a running worker times out";
  std::thread opener([&go] {
    std::this_thread::sleep_for(milliseconds(20));
    go = true;
  });
  // A wait that only timed out would hold the test for an hour: it must be woken.
  EXPECT_TRUE(worker.wait_for(std::chrono::hours(1)));
  EXPECT_TRUE(worker.finished());
  opener.join();
  EXPECT_TRUE(worker.join());
  EXPECT_TRUE(worker.wait_for(std::chrono::hours(1))) << "an ended worker returns at once";
}

// Letting a worker go without `join` waits for it to end. Otherwise `ran` could still be false
// when it is read.
TEST(Worker, ReleasingAnUnjoinedWorkerWaitsForIt) {
  std::atomic<bool> ran{false};
  {
    auto worker = spawn_worker([&ran] {
      std::this_thread::sleep_for(milliseconds(20));
      ran = true;
    });
  }
  EXPECT_TRUE(ran.load());
}

// A hidden spinner runs the work on the caller whatever the byte count, from 0 past
// `spinner_thread_bytes` up to the largest value. It never ticks, yet it ends finished.
TEST(SpinnerRun, AnUnseenSpinnerRunsWorkOfAnySizeOnTheCallerWithAWorkersOutcomes) {
  const std::thread::id caller = std::this_thread::get_id();
  const std::uint64_t sizes[] = {0, spinner_thread_bytes - 1, spinner_thread_bytes,
                                 std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t bytes : sizes) {
    auto spinner = Spinner::hidden("x");
    auto ran_on = spinner.run(bytes, [] { return std::this_thread::get_id(); });
    ASSERT_TRUE(ran_on) << bytes;
    EXPECT_EQ(*ran_on, caller) << bytes;
    EXPECT_TRUE(spinner.finished()) << bytes;
    EXPECT_EQ(spinner.ticks(), 0u) << bytes;
  }

  // What the work holds is moved along; its failures end as they end on a worker thread.
  const std::uint64_t large = spinner_thread_bytes;
  auto owned = std::make_unique<int>(41);
  auto value = Spinner::hidden("x").run(large, [p = std::move(owned)]() mutable { return *p + 1; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  int touched = 0;
  EXPECT_TRUE(Spinner::hidden("x").run(large, [&touched] { touched = 7; }));
  EXPECT_EQ(touched, 7);
  auto memory = Spinner::hidden("x").run(large, []() -> support::Result<int> { throw std::bad_alloc(); });
  ASSERT_TRUE(memory);
  ASSERT_FALSE(*memory);
  EXPECT_EQ(memory->error().display(), "out of memory");
  auto abnormal = Spinner::hidden("x").run(large, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(abnormal);
  EXPECT_EQ(abnormal.error().message, "boom");
  auto odd = Spinner::hidden("x").run(large, [] { throw 3; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unknown failure");
}

}  // namespace
}  // namespace kelmotra_utils
