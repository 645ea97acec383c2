#include "libs/prv/block_pipeline.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/prv/reader.h"
#include "libs/prv/testing/piece_reader.h"

namespace prv {
namespace {

struct Input {
  std::string name;
  std::string text;
  std::size_t fail_at = std::string::npos;
  bool endless = false;

  ByteReaderPtr open(std::size_t piece) const { return std::make_unique<test::PieceReader>(text, piece, fail_at, endless); }
};

// Every line in order, each closed by '|', then the failure's whole chain.
struct Seen {
  std::string lines;
  std::string failure;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& seen) {
  return os << "lines [" << seen.lines << "] failure [" << seen.failure << "]";
}

constexpr std::size_t limit = 100;

Seen scanned(const Input& input, std::size_t piece) {
  LineScanner scanner(input.open(piece), "t.prv", limit);
  Seen seen;
  while (auto line = scanner.next_line()) {
    seen.lines += *line;
    seen.lines += '|';
  }
  if (auto failure = scanner.take_failure()) seen.failure = failure->debug();
  return seen;
}

struct Lines {
  std::string text;
  void clear() { text.clear(); }
};

Seen piped(const Input& input, std::size_t piece, const PipelineOptions& options, std::size_t* blocks = nullptr) {
  Seen seen;
  auto per_line = [](std::string_view line, Lines& out) {
    out.text += line;
    out.text += '|';
    return true;
  };
  auto result = run_line_pipeline<Lines>(input.open(piece), "t.prv", options, per_line, [&](Lines& out) {
    seen.lines += out.text;
    if (blocks != nullptr) ++*blocks;
    return support::Result<bool>(true);
  });
  if (!result) seen.failure = result.error().debug();
  return seen;
}

std::vector<Input> inputs() {
  std::string many;
  // Lines of every length from 0 to 99, so that blocks of any size cut them everywhere.
  for (std::size_t i = 0; i < 400; ++i) many += std::string(i * 37 % limit, static_cast<char>('a' + i % 26)) + (i % 3 == 0 ? "\r\n" : "\n");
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
  auto per_line = [](std::string_view line, const RecordFields* fields, Lines& out) {
    out.text += line;
    out.text += fields != nullptr ? '+' : '|';
    RecordFields alone;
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
    records += i % 4 == 0 ? "1:1:1:1:1:" + n + ":" + n + "9:1\r\n"
               : i % 4 == 1 ? "2:1:1:1:1:" + n + ":5:" + n + ":6:1\n"
               : i % 4 == 2 ? "2:1:1:1:1:0" + n + ":5\n"
                            : "#" + n + "\n";
  }
  all.push_back({"records", records});
  all.push_back({"records, a read failure part-way", records, records.size() / 2});
  for (const Input& input : all) {
    const Seen expected = scanned_records(input, 1 << 20);
    for (std::size_t workers : {1, 4}) {
      for (std::size_t block_size : {1, 64, 1000, 1 << 20}) {
        EXPECT_EQ(piped_records(input, 7, {workers, block_size, limit}), expected)
            << input.name << ", " << workers << " workers, blocks of " << block_size;
      }
    }
  }
}

TEST(LinePipeline, SmallBlocksMakeManyOrderedSteps) {
  const Input input = inputs()[1];
  std::size_t blocks = 0;
  EXPECT_EQ(piped(input, 1 << 20, {8, 256, limit}, &blocks), scanned(input, 1 << 20));
  EXPECT_GT(blocks, 40u);
}

TEST(LinePipeline, LineLongerThanABlockUpToTheDefaultLimit) {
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
                                               if (++calls < 5) return true;
                                               if (stop) return false;
                                               return support::Error::msg("disk full").context("writing record");
                                             });
      EXPECT_EQ(calls, 5u) << workers << " workers: nothing is taken after the end";
      EXPECT_EQ(seen.substr(0, 6), "0|1|2|");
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

TEST(LinePipeline, LineWorkThatStopsEndsItsBlock) {
  const Input input{"words", "keep\nkeep\nstop\nnever\n"};
  for (std::size_t workers : {1, 2}) {
    std::string seen;
    auto per_line = [](std::string_view line, Lines& out) {
      out.text += line;
      return line != "stop";
    };
    auto result = run_line_pipeline<Lines>(input.open(1 << 20), "t.prv", {workers, 1 << 20, limit}, per_line,
                                           [&](Lines& out) {
                                             seen += out.text;
                                             return support::Result<bool>(false);
                                           });
    EXPECT_TRUE(result);
    EXPECT_EQ(seen, "keepkeepstop");
  }
}

TEST(LinePipeline, ExceptionOfTheLineWorkIsThrownOnTheCallingThread) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += i == 3210 ? "boom\n" : "line\n";
  const Input input{"boom", text};
  for (std::size_t workers : {1, 8}) {
    std::atomic<int> after{0};
    auto per_line = [](std::string_view line, Lines&) {
      if (line == "boom") throw std::bad_alloc();
      return true;
    };
    EXPECT_THROW((void)run_line_pipeline<Lines>(input.open(1 << 20), "t.prv", {workers, 100, limit}, per_line,
                                                [&](Lines&) {
                                                  ++after;
                                                  return support::Result<bool>(true);
                                                }),
                 std::bad_alloc)
        << workers;
    // Blocks of 100 bytes: the line is in the 161st block, and no block after it is taken.
    EXPECT_EQ(after.load(), 3210 * 5 / 100) << workers;
  }
}

// A run held to one CPU (taskset) starts one thread of each kind: more would only take turns.
TEST(ThreadDefaults, FollowTheCpusTheProcessMayRunOn) {
  struct Case {
    const char* name;
    std::size_t (*count)();
  };
  const Case cases[] = {{"pipeline workers", default_pipeline_workers}, {"gzip threads", default_gzip_threads}};
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  // On a thread of its own, so that the test's other threads keep their CPUs.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    for (const Case& c : cases) EXPECT_EQ(c.count(), 1u) << c.name;
  }).join();
}

}  // namespace
}  // namespace prv
