/*
 * Checks the block pipeline against a single-threaded reference. Each helper runs the same Input
 * through one LineScanner and through run_line_pipeline or run_record_pipeline, closing every line
 * with a mark, and the two Seen values must match for every worker count, block size and reader
 * piece size. Other tests make the ordered stage stop or fail, throw std::bad_alloc from each
 * stage, and make thread starts or block allocations fail. The last ones cover BlockBadLines and
 * the CPU-based thread defaults. Failure switches are process-wide, so each test that sets them
 * holds an InjectedFailures, whose destructor switches them off again.
 */
#include "libs/prv/block_pipeline.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/prv/reader.h"
#include "libs/prv/testing/piece_reader.h"
#include "libs/support/thread.h"

namespace prv {
namespace {

// A named text to read. open builds a fresh reader on each call, so one Input can be read again
// for every combination a test tries.
struct Input {
  std::string name;
  std::string text;
  // Left at npos by every input not named for a read failure; those inputs set the byte offset
  // that is passed to the test reader.
  std::size_t fail_at = std::string::npos;
  bool endless = false;

  ByteReaderPtr open(std::size_t piece) const { return std::make_unique<test::PieceReader>(text, piece, fail_at, endless); }
};

// Every line in order, each closed by '|', then the failure's whole chain.
struct Seen {
  std::string lines;
  std::string failure;
  // The defaulted comparison fails a test on any difference in either the line text or the failure
  // chain.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets gtest print both sides of a failed EXPECT_EQ on Seen values.
std::ostream& operator<<(std::ostream& os, const Seen& seen) {
  return os << "lines [" << seen.lines << "] failure [" << seen.failure << "]";
}

// The line limit given to the scanner and the pipeline alike. The generated lines stay at 99 bytes
// or fewer, so only lines built from full, or the endless one, reach or pass it.
constexpr std::size_t limit = 100;

// The reference result: one LineScanner reads the whole stream a line at a time, with no blocks or
// threads, and whatever the pipeline yields must equal it.
Seen scanned(const Input& input, std::size_t piece, std::size_t max_line = limit) {
  LineScanner scanner(input.open(piece), "t.prv", max_line);
  Seen seen;
  while (auto line = scanner.next_line()) {
    seen.lines += *line;
    seen.lines += '|';
  }
  // The failure is taken only after next_line has returned nothing, so a stream that fails
  // part-way still keeps every line read before it.
  if (auto failure = scanner.take_failure()) seen.failure = failure->debug();
  return seen;
}

// The per-block output type: per_line appends to it and the ordered stage drains it. Lines and
// Block are the two such types here, each with a clear().
struct Lines {
  std::string text;
  void clear() { text.clear(); }
};

// per_line marks each line into its block's Lines exactly as scanned does, and the ordered stage
// appends each block's text to seen. The result therefore equals scanned only if every line
// arrives once and blocks reach the ordered stage in stream order. When blocks is given, it counts
// ordered-stage calls.
Seen piped(const Input& input, std::size_t piece, const PipelineOptions& options, std::size_t* blocks = nullptr) {
  Seen seen;
  auto per_line = [](std::string_view line, Lines& out) {
    out.text += line;
    out.text += '|';
    return true;
  };
  // Both callbacks returning true let the pass go on to the next line and the next block.
  auto result = run_line_pipeline<Lines>(input.open(piece), "t.prv", options, per_line, [&](Lines& out) {
    seen.lines += out.text;
    if (blocks != nullptr) ++*blocks;
    return support::Result<bool>(true);
  });
  // A failed pass reports through its Result, and its debug text must match the scanner's failure
  // chain.
  if (!result) seen.failure = result.error().debug();
  return seen;
}

std::vector<Input> inputs() {
  // Line i holds i * 37 % 100 copies of letter i % 26 and ends in \r\n when i % 3 == 0; for i = 3
  // that is 11 'd' bytes, then \r\n. As 37 and 100 share no factor, each run of 100 lines takes
  // every length from 0 to 99 once.
  std::string many;
  // Lines of every length from 0 to 99, so that blocks of any size cut them everywhere.
  for (std::size_t i = 0; i < 400; ++i) many += std::string(i * 37 % limit, static_cast<char>('a' + i % 26)) + (i % 3 == 0 ? "\r\n" : "\n");
  // Exactly limit bytes, so full alone is the longest line allowed and full + "g" is one byte
  // over.
  const std::string full(limit, 'f');
  return {
      {"empty", ""},
      {"many lines", many},
      {"last line without line end", many + "2:1:1:1:1:5:6:7"},
      {"carriage returns", "a\r\nb\r\r\n\r\n\rc\n\r\nd\r"},
      {"only line ends", "\n\n\r\n\n"},
      {"lines at the limit", full + "\n" + full + "\r\n" + full},
      {"line over the limit part-way", many + full + "g\nlater\n"},
      {"line over the limit with its carriage return", many + full + "g\r\nlater\n"},
      {"last line over the limit", many + full + "g"},
      {"last line at the limit with a carriage return", "a\n" + full.substr(1) + "\r"},
      {"endless line", many + "start", std::string::npos, true},
      {"read failure inside a line", many + "half a li", many.size() + 4},
      {"read failure at a line end", many + "whole\n", many.size() + 6},
      {"read failure at once", many, 0},
  };
}

// The pipeline must match the reference with 1 or 4 workers, with blocks from one byte (every line
// split) to 1 MiB (one block), and with reader pieces of 7 bytes or 1 MiB.
TEST(LinePipeline, HandsOutLineScannersLinesAndFailuresWhateverTheBlocksAndWorkers) {
  for (const Input& input : inputs()) {
    const Seen expected = scanned(input, 1 << 20);
    for (std::size_t workers : {1, 4}) {
      for (std::size_t block_size : {1, 10, 64, 1000, 1 << 20}) {
        for (std::size_t piece : {7, 1 << 20}) {
          EXPECT_EQ(piped(input, piece, {workers, block_size, limit}), expected)
              << input.name << ", " << workers << " workers, blocks of " << block_size << ", pieces of " << piece;
        }
      }
    }
  }
}

// Every line in order, closed by '+' when RecordFields::scan takes it and '|' otherwise.
Seen scanned_records(const Input& input, std::size_t piece) {
  // The record reference: the same single scanner, with each line marked by whether
  // RecordFields::takes accepts it.
  LineScanner scanner(input.open(piece), "t.prv", limit);
  Seen seen;
  while (auto line = scanner.next_line()) {
    seen.lines += *line;
    seen.lines += RecordFields::takes(*line) ? '+' : '|';
  }
  if (auto failure = scanner.take_failure()) seen.failure = failure->debug();
  return seen;
}

// The same through the record pass, with '!' after a line whose fields are not scan's.
Seen piped_records(const Input& input, std::size_t piece, const PipelineOptions& options) {
  Seen seen;
  // The pipeline hands a RecordFields pointer, or null for a line it did not take, and the line is
  // marked the same way. When scan on its own accepts the line, the handed fields must agree on
  // the line, kind, field count and every field end, or '!' follows. The reference never writes
  // '!', so any disagreement fails.
  auto per_line = [](std::string_view line, const RecordFields* fields, Lines& out) {
    out.text += line;
    out.text += fields != nullptr ? '+' : '|';
    RecordFields alone;
    // With no handed fields, or a line that scan alone rejects, there is nothing to compare.
    if (fields == nullptr || !alone.scan(line)) return true;
    bool same = fields->line() == line && fields->kind() == alone.kind() && fields->size() == alone.size();
    for (std::size_t i = 0; same && i < alone.size(); ++i) same = fields->end(i) == alone.end(i);
    if (!same) out.text += '!';
    return true;
  };
  auto result = run_record_pipeline<Lines>(input.open(piece), "t.prv", options, RecordFields::max_line, per_line,
                                           [&](Lines& out) {
                                             seen.lines += out.text;
                                             return support::Result<bool>(true);
                                           });
  if (!result) seen.failure = result.error().debug();
  return seen;
}

TEST(RecordPipeline, HandsOutLineScannersLinesWithTheFieldsThatScanLocates) {
  std::vector<Input> all = inputs();
  std::string records;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    // Three record shapes in turn, then a comment line. For i = 5 (5 % 4 == 1) the line is
    // 2:1:1:1:1:5:5:5:6:1 closed by \n; lines with i % 4 == 0 end in \r\n.
    records += i % 4 == 0 ? "1:1:1:1:1:" + n + ":" + n + "9:1\r\n"
               : i % 4 == 1 ? "2:1:1:1:1:" + n + ":5:" + n + ":6:1\n"
               : i % 4 == 2 ? "2:1:1:1:1:0" + n + ":5\n"
                            : "#" + n + "\n";
  }
  all.push_back({"records", records});
  // The same records, with the read failing after half of their bytes.
  all.push_back({"records, a read failure part-way", records, records.size() / 2});
  for (const Input& input : all) {
    const Seen expected = scanned_records(input, 1 << 20);
    for (std::size_t workers : {1, 4}) {
      for (std::size_t block_size : {1, 64, 1000, 1 << 20}) {
        // Pieces stay 7 bytes, so most records also arrive across several reads.
        EXPECT_EQ(piped_records(input, 7, {workers, block_size, limit}), expected)
            << input.name << ", " << workers << " workers, blocks of " << block_size;
      }
    }
  }
}

TEST(LinePipeline, SmallBlocksMakeManyOrderedSteps) {
  // inputs()[1] is "many lines": 19800 letters plus 400 \n and 134 \r, 20334 bytes, about 80
  // blocks of 256. More than 40 ordered calls is a loose lower bound.
  const Input input = inputs()[1];
  std::size_t blocks = 0;
  EXPECT_EQ(piped(input, 1 << 20, {8, 256, limit}, &blocks), scanned(input, 1 << 20));
  EXPECT_GT(blocks, 40u);
}

TEST(LinePipeline, LineLongerThanABlockUpToTheDefaultLimit) {
  // 3 MiB + 5 bytes, far over the 4096-byte blocks below, and the line must still come out whole
  // rather than as a failure.
  const std::string line(3 * 1024 * 1024 + 5, 'l');
  const Input input{"long", "#h\n" + line + "\r\n#t\n"};
  for (std::size_t workers : {1, 4}) {
    const Seen seen = piped(input, 1 << 16, {workers, 4096, max_line_length});
    EXPECT_EQ(seen.failure, "") << workers;
    EXPECT_EQ(seen.lines, "#h|" + line + "|#t|") << workers;
  }
}

TEST(LinePipeline, OrderedStageEndsThePassWithItsFailureOrItsStop) {
  std::string text;
  // 1000 numbers and their \n take 10*2 + 90*3 + 900*4 = 3890 bytes, so the read failure 2 bytes
  // from the end lies far past the five 64-byte blocks the pass reaches.
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + "\n";
  const Input input{"numbers", text, text.size() - 2};  // a read failure near the end
  for (std::size_t workers : {1, 6}) {
    for (bool stop : {false, true}) {
      std::size_t calls = 0;
      std::string seen;
      auto per_line = [](std::string_view line, Lines& out) {
        out.text += line;
        out.text += '|';
        return true;
      };
      auto result = run_line_pipeline<Lines>(input.open(1 << 20), "t.prv", {workers, 64, limit}, per_line,
                                             [&](Lines& out) -> support::Result<bool> {
                                               seen += out.text;
                                               // Calls 1 to 4 go on; the fifth ends the pass by a
                                               // stop or an error.
                                               if (++calls < 5) return true;
                                               if (stop) return false;
                                               // The test expects display() to give the outer
                                               // context alone, "writing record", not the message
                                               // under it.
                                               return support::Error::msg("disk full").context("writing record");
                                             });
      // Exactly five, on one worker or six: the ordered stage is not called again once it stops or
      // fails.
      EXPECT_EQ(calls, 5u) << workers << " workers: nothing is taken after the end";
      EXPECT_EQ(seen.substr(0, 6), "0|1|2|");
      // Each line's \n becomes '|', so five blocks of 64 bytes give at most 320 bytes of seen.
      EXPECT_LE(seen.size(), 5u * 64);
      if (stop) {
        EXPECT_TRUE(result) << "the read failure after the stop is never met";
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "writing record");
      }
    }
  }
}

// A check that stops at a bad line in the first block reads nothing past that block: not the
// long line after it, on one worker or many.
TEST(LinePipeline, StopInTheFirstBlockReadsNoFurther) {
  std::string text;
  // The first 100 numbers take 10*2 + 90*3 = 290 bytes, recorded as first_block before the long
  // line is added.
  for (int i = 0; i < 100; ++i) text += std::to_string(i) + "\n";
  const std::size_t first_block = text.size();
  // An 8 MiB line of 'x', far over limit, then one short line.
  text += std::string(8 << 20, 'x') + "\n0\n";
  for (std::size_t workers : {1, 2, 8}) {
    std::size_t given = 0;
    std::size_t calls = 0;
    auto per_line = [](std::string_view, Lines&) { return true; };
    auto result = run_line_pipeline<Lines>(std::make_unique<test::PieceReader>(text, 64 * 1024, std::string::npos,
                                                                               false, &given),
                                           "t.prv", {workers, 256, limit}, per_line,
                                           [&](Lines&) -> support::Result<bool> { return ++calls > 1; });
    EXPECT_TRUE(result) << workers;
    EXPECT_EQ(calls, 1u) << workers;
    // given is filled in by the test reader with the bytes it handed out. One 64 KiB piece past
    // the first 290 bytes is allowed, far short of the 8 MiB line.
    EXPECT_LE(given, first_block + 64 * 1024) << workers << " workers";
  }
}

TEST(LinePipeline, LineWorkThatStopsEndsItsBlock) {
  const Input input{"words", "keep\nkeep\nstop\nnever\n"};
  for (std::size_t workers : {1, 2}) {
    std::string seen;
    auto per_line = [](std::string_view line, Lines& out) {
      out.text += line;
      // false after "stop" ends the block there, so "never" is not appended; "stop" was already
      // added.
      return line != "stop";
    };
    auto result = run_line_pipeline<Lines>(input.open(1 << 20), "t.prv", {workers, 1 << 20, limit}, per_line,
                                           [&](Lines& out) {
                                             seen += out.text;
                                             // Returning false after the single block ends the
                                             // pass without an error, hence the EXPECT_TRUE below.
                                             return support::Result<bool>(false);
                                           });
    EXPECT_TRUE(result);
    EXPECT_EQ(seen, "keepkeepstop");
  }
}

// A reader whose read throws std::bad_alloc once `throw_at` bytes were handed out.
class ThrowingReader final : public ByteReader {
 public:
  ThrowingReader(std::string text, std::size_t throw_at) : text_(std::move(text)), throw_at_(throw_at) {}
  support::Result<std::size_t> read(char* data, std::size_t size) override {
    if (at_ >= throw_at_) throw std::bad_alloc();
    // Capping at throw_at_ - at_ lets every byte before throw_at come out before the throwing
    // call. With throw_at 50 and a large read, the first call returns 50 bytes and the second
    // throws. Reaching the text's end first returns 0.
    const std::size_t n = std::min({size, throw_at_ - at_, text_.size() - at_});
    std::memcpy(data, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t throw_at_;
  std::size_t at_ = 0;
};

// The std::bad_alloc must leave run_line_pipeline itself, and only after exactly the blocks before
// the failing one were taken.
TEST(LinePipeline, ExceptionIsThrownOnTheCallingThreadInItsBlocksTurn) {
  // Lines of 5 bytes in blocks of 100: line 3210 starts block 160 at its byte 50.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += i == 3210 ? "boom\n" : "line\n";
  enum class Where { line_work, ordered, read };
  struct Case {
    const char* name;
    Where where;
    std::size_t at;            // the line, the ordered call or the byte
    std::size_t taken_before;  // blocks the ordered stage took before it
  };
  const Case cases[] = {
      {"line work", Where::line_work, 3210, 160},
      {"ordered stage", Where::ordered, 161, 160},
      {"ordered stage at the first block", Where::ordered, 1, 0},
      {"read on the reader thread", Where::read, 3210 * 5, 160},
      {"read on the calling thread, in the first block", Where::read, 50, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t workers : {1, 2, 8}) {
      std::atomic<std::size_t> taken{0};
      auto per_line = [&c](std::string_view line, Lines&) {
        if (c.where == Where::line_work && line == "boom") throw std::bad_alloc();
        return true;
      };
      auto ordered = [&](Lines&) {
        // taken + 1 is the number of the current call, so at = 161 throws on the 161st call, after
        // 160 were counted.
        if (c.where == Where::ordered && taken + 1 == c.at) throw std::bad_alloc();
        ++taken;
        return support::Result<bool>(true);
      };
      ByteReaderPtr input = c.where == Where::read ? std::make_unique<ThrowingReader>(text, c.at)
                                                   : Input{"boom", text}.open(1 << 20);
      // The exception must come back with its type unchanged, whichever thread raised it.
      EXPECT_THROW((void)run_line_pipeline<Lines>(std::move(input), "t.prv", {workers, 100, limit}, per_line, ordered),
                   std::bad_alloc)
          << c.name << ", " << workers << " workers";
      EXPECT_EQ(taken.load(), c.taken_before) << c.name << ", " << workers << " workers: no block after it is taken";
    }
  }
}

// What a pass saw, and the threads its line work ran on.
struct SeenOn {
  Seen seen;
  std::set<std::thread::id> threads;
};

// Like piped, but also gathers which threads ran per_line, for the thread tests below.
SeenOn piped_on(const Input& input, std::size_t piece, const PipelineOptions& options) {
  struct Block {
    std::string text;
    std::thread::id thread;
    void clear() { text.clear(); }
  };
  SeenOn seen;
  auto per_line = [](std::string_view line, Block& out) {
    out.text += line;
    out.text += '|';
    // Overwritten by each line, so a block records the thread of its last line.
    out.thread = std::this_thread::get_id();
    return true;
  };
  auto result = run_line_pipeline<Block>(input.open(piece), "t.prv", options, per_line, [&](Block& out) {
    seen.seen.lines += out.text;
    // A block with no lines never set thread, and its default id would add a false entry.
    if (!out.text.empty()) seen.threads.insert(out.thread);
    return support::Result<bool>(true);
  });
  if (!result) seen.seen.failure = result.error().debug();
  return seen;
}

// Undoes the injected failures, however the test ends.
struct InjectedFailures {
  // The destructor passes 0, 0 to both failure switches, so a failed EXPECT or ASSERT cannot leave
  // failures for the next case.
  InjectedFailures() { internal::testing::start_afresh(); }
  ~InjectedFailures() {
    support::testing::fail_thread_starts(0, 0);
    internal::testing::fail_block_allocations(0, 0);
  }
};

TEST(PipelineThreads, ThreadsThatCannotStartLeaveTheSameResultsWithFewer) {
  // The pass asks for 9 threads, the reader's first; it stops asking at the first that fails.
  struct Case {
    const char* name;
    std::size_t after, count;
  };
  // after and count go to fail_thread_starts as they stand; "every start" uses 1000, more than the
  // 9 starts a pass asks for.
  const Case cases[] = {
      {"every start", 0, 1000},
      {"the reader's", 0, 1},
      {"the first worker's", 1, 1},
      {"a later worker's", 3, 1},
      {"the last worker's", 8, 1},
  };
  const std::vector<Input> all = inputs();
  for (const Case& c : cases) {
    // Many lines, a line over the limit with its carriage return, the endless line, and a read
    // failure inside a line.
    for (const Input& input : {all[1], all[7], all[10], all[11]}) {
      const InjectedFailures injected;
      support::testing::fail_thread_starts(c.after, c.count);
      // Fewer threads must not change the lines or the failure: the result still equals the single
      // scanner's.
      EXPECT_EQ(piped(input, 7, {8, 64, limit}), scanned(input, 1 << 20)) << c.name << ", " << input.name;
    }
  }
}

TEST(PipelineThreads, ConsecutivePassesBorrowTheSameThreads) {
  const Input input = inputs()[1];
  const InjectedFailures injected;
  // The calling thread works a pass's first block itself, the borrowed threads the others.
  auto borrowed = [](std::set<std::thread::id> threads) {
    // The calling thread is removed, leaving only the threads the pass borrowed.
    threads.erase(std::this_thread::get_id());
    return threads;
  };
  const SeenOn first = piped_on(input, 1 << 20, {4, 256, limit});
  EXPECT_EQ(first.seen, scanned(input, 1 << 20));
  EXPECT_FALSE(borrowed(first.threads).empty());
  // No thread can be started any more: the next passes run on the threads the first one started
  // (its reader's among them, which may work now).
  support::testing::fail_thread_starts(0, 1000);
  std::set<std::thread::id> all = borrowed(first.threads);
  for (int pass = 0; pass < 3; ++pass) {
    const SeenOn next = piped_on(input, 1 << 20, {4, 256, limit});
    // Each later pass, with every start failing, must still match the first and use some borrowed
    // thread.
    EXPECT_EQ(next.seen, first.seen) << pass;
    const std::set<std::thread::id> lent = borrowed(next.threads);
    EXPECT_FALSE(lent.empty()) << pass;
    all.insert(lent.begin(), lent.end());
  }
  // At most the 4 workers and the reader that the first pass started, since no thread could start
  // after it.
  EXPECT_LE(all.size(), 5u);
}

TEST(PipelineThreads, StreamOfABlockOrTwoRunsOnTheCallingThreadAlone) {
  const std::vector<Input> all = inputs();
  struct Case {
    const char* name;
    Input input;
    std::size_t block_size;
  };
  const Case cases[] = {
      {"empty", all[0], 256},
      {"one block", all[1], 1 << 20},
      {"two blocks", all[1], all[1].text.size() / 2 + 1},
      {"a read failure in the first block", all[11], 1 << 20},
      {"a line over the limit in the second block", all[6], all[6].text.size() - 100},
  };
  for (bool kept_threads : {false, true}) {
    for (const Case& c : cases) {
      const InjectedFailures injected;
      // An 8-worker pass over many lines first, so threads from it may already exist.
      if (kept_threads) (void)piped(all[1], 1 << 20, {8, 256, limit});
      // A pass that tried to start a thread would take this failure.
      support::testing::fail_thread_starts(0, 1);
      const SeenOn seen = piped_on(c.input, 7, {8, c.block_size, limit});
      EXPECT_EQ(seen.seen, scanned(c.input, 1 << 20)) << c.name;
      for (std::thread::id thread : seen.threads) EXPECT_EQ(thread, std::this_thread::get_id()) << c.name;
      // Thread::start still failing shows the pass never took the one injected failure, that is,
      // never tried to start a thread.
      EXPECT_FALSE(support::Thread::start([] {})) << c.name << (kept_threads ? ", threads kept" : "");
    }
  }
}

TEST(PipelineThreads, BlockThatCannotBeAllocatedEndsThePassAsAReadFailure) {
  // A long line makes its block grow past its size, and back to it after: seven allocations for
  // one worker, the first three on the calling thread and the rest on the reader for more.
  std::string text;
  for (std::size_t i = 0; i < 300; ++i) text += std::to_string(i * i) + (i == 200 ? std::string(3000, 'l') : "") + "\n";
  const Input input{"long line", text};
  // The scanner gets 4096 too, since the long line is over limit.
  const Seen whole = scanned(input, 1 << 20, 4096);
  // Without injected failures the pass matches, so each failure below comes from the allocation
  // alone.
  ASSERT_EQ(piped(input, 7, {4, 256, 4096}), whole);
  for (std::size_t workers : {1, 2, 8}) {
    for (std::size_t after = 0; after < 7; ++after) {
      const InjectedFailures injected;
      internal::testing::fail_block_allocations(after, 1);
      const Seen seen = piped(input, 7, {workers, 256, 4096});
      // Whichever of the seven allocations fails, the pass ends with the same chain: the trace
      // context over out of memory.
      EXPECT_EQ(seen.failure, "reading trace t.prv\n\nCaused by:\n    out of memory") << workers << " workers, " << after;
      // Lines handed before the failure end at a whole line and form a prefix of the full output.
      EXPECT_TRUE(seen.lines.empty() || seen.lines.back() == '|') << workers << " workers, " << after;
      EXPECT_EQ(seen.lines, whole.lines.substr(0, seen.lines.size())) << workers << " workers, " << after;
    }
  }
}

// A block's bad lines come out as they went in: each error's count around where its encoding
// widens, a line with bytes no text has, and lines whose length takes more than one byte.
TEST(BlockBadLines, HandsOverEveryLineWithItsError) {
  const BadRecord cases[] = {
      {"", RecordError::non_int()},
      {"1", RecordError::missing(6)},
      {"x", RecordError::extra(62)},
      {"y", RecordError::extra(63)},
      {"z", RecordError::missing(64)},
      {"w", RecordError::extra(UINT64_MAX)},
      {std::string("\x80\xff\0:", 4), RecordError::non_int()},
      {std::string(127, 'a'), RecordError::missing(1)},
      {std::string(128, 'b'), RecordError::extra(200)},
      {std::string(300000, 'c'), RecordError::non_int()},
  };
  // Every case must fit among the kept lines, so each can be read back by index.
  static_assert(std::size(cases) <= BadRecords::kept);
  BlockBadLines block;
  // Added and then cleared, so it must not reach list.
  block.add("left over from the block before", RecordError::non_int());
  block.clear();
  for (const BadRecord& c : cases) block.add(c.line, c.error);
  BadRecords list;
  block.hand_to(list);
  // ASSERT, so the indexing below stays inside first().
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(list.first()[i].line, cases[i].line) << i;
    EXPECT_EQ(list.first()[i].error, cases[i].error) << i;
  }

  // Past the kept lines a long one is counted as a short one is, and a handed block is empty.
  block.add(std::string(70000, 'L'), RecordError::missing(2));
  block.add("s", RecordError::non_int());
  block.hand_to(list);
  // The second hand_to finds the block empty and adds nothing, so the size grows by the two lines
  // alone.
  block.hand_to(list);
  EXPECT_EQ(list.size(), std::size(cases) + 2);
  // The two later lines are counted, yet first() still ends with the last case.
  EXPECT_EQ(list.first().back().line, cases[std::size(cases) - 1].line);
}

// A run held to one CPU (taskset) starts one thread of each kind: more would only take turns.
TEST(ThreadDefaults, FollowTheCpusTheProcessMayRunOn) {
  struct Case {
    const char* name;
    std::size_t (*count)();
  };
  const Case cases[] = {{"pipeline workers", default_pipeline_workers}, {"gzip threads", default_gzip_threads}};
  cpu_set_t allowed;
  // The CPUs this process may run on; first below is the lowest of them.
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  // On a thread of its own, so that the test's other threads keep their CPUs.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Pid 0 applies the mask to the calling thread only, here the new one, so both counts are
    // taken with one CPU allowed.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    for (const Case& c : cases) EXPECT_EQ(c.count(), 1u) << c.name;
  }).join();
}

}  // namespace
}  // namespace prv
