#include "libs/prv/gzip_thread.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "libs/prv/deflate_pool.h"
#include "libs/prv/trace_io.h"
#include "libs/prv/testing/streams.h"
#include "libs/support/testing/temp_dir.h"
#include "libs/support/thread.h"

// The gzip threads short of threads or memory. Pools are made once per thread count and
// process, so each case that shapes a new pool uses a thread count no other case uses.
namespace prv::internal {
namespace {

namespace fs = std::filesystem;
using support::test::file_contents;

// Some megabytes of trace-like text with a stretch of noise in it: many blocks, and some that
// do not compress (their output outgrows its first buffer).
std::string sample_text(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "2:1:1:" + std::to_string(i % 7) + ":1:" + std::to_string(i * 37) + ":5000000" +
            std::to_string(i % 13) + ":" + std::to_string(i * i % 1000003) + "\n";
  }
  std::mt19937 random(5);
  std::string noise(600 * 1024, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  text.insert(text.size() / 2, noise);
  return text;
}

using test::Gunzipped;
using test::gunzip;

using test::ReadAll;
using test::read_all;

// Whether every injected thread start failure was used: the next start succeeds.
bool thread_starts_again() {
  auto thread = support::Thread::start([] {});
  return static_cast<bool>(thread);
}

class GzipThreads : public support::test::TempDirTest {
 protected:
  void TearDown() override {
    support::testing::fail_thread_starts(0, 0);
    for (GzipWork work : {GzipWork::read_ahead, GzipWork::new_block, GzipWork::deflate, GzipWork::output}) {
      testing::fail_allocations(work, 0, 0);
    }
    TempDirTest::TearDown();
  }

  // A compressed writer on `threads` deflate threads, with the next `failing` thread starts
  // after `after` failing while it is made.
  ByteWriterPtr create(const std::string& name, std::size_t threads, std::size_t after = 0, std::size_t failing = 0) {
    support::testing::fail_thread_starts(after, failing);
    auto writer = create_file_writer(dir_ / name, true, threads);
    EXPECT_TRUE(thread_starts_again()) << name << ": fewer thread starts than expected";
    support::testing::fail_thread_starts(0, 0);
    EXPECT_TRUE(writer) << name;
    return writer ? std::move(*writer) : nullptr;
  }

  // Writes `text` as a tool would, in pieces, flushing once half-way, and finishes.
  static void write_text(ByteWriter& writer, std::string_view text, const std::string& name) {
    const std::size_t pieces[] = {1, 5000, 300000, 70, 1 << 20};
    bool flushed = false;
    for (std::size_t i = 0, at = 0; at < text.size(); ++i) {
      std::string_view piece = text.substr(at, pieces[i % std::size(pieces)]);
      EXPECT_TRUE(writer.write_all(piece)) << name;
      at += piece.size();
      if (!flushed && at > text.size() / 2) {
        flushed = true;
        EXPECT_TRUE(writer.flush()) << name;
      }
    }
    EXPECT_TRUE(writer.finish()) << name;
  }

  // The file that write_text makes on `threads` deflate threads.
  std::string write(const std::string& name, std::size_t threads, std::string_view text) {
    ByteWriterPtr writer = create(name, threads);
    if (writer == nullptr) return {};
    write_text(*writer, text, name);
    return file_contents(dir_ / name);
  }
};

TEST_F(GzipThreads, WriterShortOfThreadsWritesTheSameBytes) {
  const std::string text = sample_text(120000);
  const std::string reference = write("reference.prv.gz", 2, text);
  ASSERT_TRUE(gunzip(reference).data == text);
  // Starts in order: the pool's threads (on its first use), then the writer's output thread.
  // A pool stops starting threads at the first that fails.
  struct Case {
    const char* name;
    std::size_t threads, after, failing, pool_threads;
  };
  const Case cases[] = {
      {"first deflate thread", 3, 0, 1, 0},
      {"middle deflate thread", 5, 2, 1, 2},
      {"output thread", 4, 4, 1, 4},
      {"every thread", 6, 0, 2, 0},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + ".prv.gz";
    ByteWriterPtr writer = create(name, c.threads, c.after, c.failing);
    ASSERT_NE(writer, nullptr) << c.name;
    EXPECT_EQ(DeflatePool::with_threads(c.threads)->threads(), c.pool_threads) << c.name;
    write_text(*writer, text, name);
    EXPECT_TRUE(file_contents(dir_ / name) == reference) << c.name;
  }
  // The pools that came up short serve later writers, which get their output threads.
  for (const Case& c : cases) {
    EXPECT_TRUE(write(std::string(c.name) + " again.prv.gz", c.threads, text) == reference) << c.name;
  }
}

TEST_F(GzipThreads, ReaderWithoutItsThreadReadsTheSameBytes) {
  const std::string text = sample_text(60000);
  const std::string whole = write("whole.prv.gz", 2, text);
  const std::string cut = whole.substr(0, whole.size() * 2 / 3);
  for (const auto& [name, bytes] : {std::pair{"whole", whole}, std::pair{"cut", cut}}) {
    std::ofstream(dir_ / "t.prv.gz", std::ios::binary) << bytes;
    const auto paths = *kelmotra_utils::PathBuilder::create(dir_ / "t.prv.gz");
    ReadAll read[2];
    for (std::size_t failing : {0, 1}) {
      support::testing::fail_thread_starts(0, failing);
      auto reader = open_prv_reader(paths);
      EXPECT_TRUE(thread_starts_again()) << name;
      ASSERT_TRUE(reader) << name;
      read[failing] = read_all(**reader);
    }
    EXPECT_EQ(read[1].failure, read[0].failure) << name;
    EXPECT_TRUE(read[1].data == read[0].data) << name;
  }
}

TEST_F(GzipThreads, AllocationFailureOnAnyThreadFailsTheWriterOnce) {
  const std::string text = sample_text(120000);
  const std::string reference = write("reference.prv.gz", 2, text);
  // Pool 1 has its thread; pool 7 none, so its blocks are deflated on the writing thread.
  struct Case {
    const char* name;
    std::size_t threads, failing_starts;
    GzipWork work;
  };
  const Case cases[] = {
      {"deflate thread", 1, 0, GzipWork::deflate},
      {"output thread", 1, 0, GzipWork::output},
      {"writing thread deflating", 7, 1, GzipWork::deflate},
      {"writing thread writing", 1, 1, GzipWork::output},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + ".prv.gz";
    ByteWriterPtr writer = create(name, c.threads, 0, c.failing_starts);
    ASSERT_NE(writer, nullptr) << c.name;
    testing::fail_allocations(c.work, 3, 1);
    ASSERT_TRUE(writer->write_all(std::string_view(text).substr(0, 512 * 1024))) << c.name;
    // Whichever call meets it first, every one after reports it too.
    auto rest = writer->write_all(std::string_view(text).substr(512 * 1024));
    auto flushed = writer->flush();
    ASSERT_FALSE(flushed) << c.name;
    EXPECT_EQ(flushed.error().display(), "out of memory") << c.name;
    if (!rest) {
      EXPECT_EQ(rest.error().display(), "out of memory") << c.name;
    }
    auto again = writer->write_all("x");
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().display(), "out of memory") << c.name;
    auto finished = writer->finish();
    ASSERT_FALSE(finished) << c.name;
    EXPECT_EQ(finished.error().display(), "out of memory") << c.name;
    EXPECT_FALSE(gunzip(file_contents(dir_ / name)).complete) << c.name << ": a failed file looks whole";
    // The pool still serves the next writer.
    EXPECT_TRUE(write(std::string(c.name) + " next.prv.gz", c.threads, text) == reference) << c.name;
  }
}

TEST_F(GzipThreads, WriterShortOfMemoryGoesOnWithTheBlocksItHas) {
  const std::string text = sample_text(60000);
  const std::string reference = write("reference.prv.gz", 2, text);
  // Pools of their own, so that no recycled block hides the failures.
  struct Case {
    const char* name;
    std::size_t threads, after, failing_starts, blocks;
    bool fails;
  };
  const Case cases[] = {
      // The block being filled and one in flight are the least a writer needs.
      {"one block", 8, 8, 0, 1, true},
      {"two blocks", 9, 9, 0, 2, false},
      {"two blocks, no output thread", 10, 10, 1, 2, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + ".prv.gz";
    testing::fail_allocations(GzipWork::new_block, c.blocks, 1000);
    ByteWriterPtr writer = create(name, c.threads, c.after, c.failing_starts);
    ASSERT_NE(writer, nullptr) << c.name;
    if (c.fails) {
      auto wrote = writer->write_all(text);
      ASSERT_FALSE(wrote) << c.name;
      EXPECT_EQ(wrote.error().display(), "out of memory") << c.name;
      auto finished = writer->finish();
      ASSERT_FALSE(finished) << c.name;
      EXPECT_EQ(finished.error().display(), "out of memory") << c.name;
      EXPECT_FALSE(gunzip(file_contents(dir_ / name)).complete) << c.name << ": a failed file looks whole";
    } else {
      write_text(*writer, text, name);
      EXPECT_TRUE(file_contents(dir_ / name) == reference) << c.name;
    }
    testing::fail_allocations(GzipWork::new_block, 0, 0);
  }
}

TEST_F(GzipThreads, WritersDroppedAfterAFailureLeaveThePoolTheirRoom) {
  const std::string text = sample_text(60000);
  const std::string reference = write("reference.prv.gz", 1, text);
  // More failed writers than the pool lets jobs into flight: one left counted each would stop
  // the next writer for ever.
  for (std::size_t i = 0; i <= DeflatePool::with_threads(1)->max_in_flight(); ++i) {
    ByteWriterPtr writer = create("dropped.prv.gz", 1);
    ASSERT_NE(writer, nullptr);
    testing::fail_allocations(i % 2 == 0 ? GzipWork::deflate : GzipWork::output, 1, 1);
    (void)writer->write_all(text);
  }
  EXPECT_TRUE(write("after.prv.gz", 1, text) == reference);
}

TEST_F(GzipThreads, ReadAheadShortOfMemory) {
  const std::string text = sample_text(60000);
  write("t.prv.gz", 2, text);
  const auto paths = *kelmotra_utils::PathBuilder::create(dir_ / "t.prv.gz");
  // No block at all: the stream fails before its first byte. Fewer blocks: the same bytes.
  struct Case {
    std::size_t blocks_made;
    const char* failure;
  };
  for (const Case& c : {Case{0, "out of memory"}, Case{1, ""}, Case{3, ""}}) {
    testing::fail_allocations(GzipWork::read_ahead, c.blocks_made, 1);
    auto reader = open_prv_reader(paths);
    ASSERT_TRUE(reader);
    ReadAll read = read_all(**reader);
    EXPECT_EQ(read.failure, c.failure) << c.blocks_made;
    EXPECT_TRUE(read.data == (c.failure[0] == '\0' ? text : "")) << c.blocks_made;
    testing::fail_allocations(GzipWork::read_ahead, 0, 0);
  }
}

}  // namespace
}  // namespace prv::internal
