#include "libs/prv/read_ahead.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "libs/prv/file_stream.h"
#include "libs/prv/gzip_format.h"
#include "libs/prv/gzip_thread.h"
#include "libs/support/thread.h"

namespace prv::internal {
namespace {

using support::Error;
using support::Result;

// Inflated blocks waiting for the caller: enough to ride out the caller's slow stretches.
constexpr std::size_t read_ahead_block = 256 * 1024;
constexpr std::size_t read_ahead_blocks = 8;

// Runs a reader on a thread of its own, a few blocks ahead of the caller, who then only copies.
// The queue is bounded: the thread waits while every block is full. Passing blocks between the
// two never allocates; making one does, and a thread that cannot make more goes on with those
// it has.
class ReadAheadReader final : public ByteReader {
 public:
  explicit ReadAheadReader(ByteReaderPtr source) : source_(std::move(source)) {}
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;
  ~ReadAheadReader() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // False when the thread does not start; take_source() then gives the source back.
  bool start() {
    auto thread = support::Thread::start([this] { run(); });
    if (!thread) return false;
    thread_ = std::move(*thread);
    return true;
  }
  ByteReaderPtr take_source() { return std::move(source_); }

  Result<std::size_t> read(char* data, std::size_t size) override {
    if (failure_.failed()) return failure_.error();
    if (size == 0) return std::size_t{0};
    if (current_ == nullptr || taken_ == current_->size) {
      if (!next_block()) return failure_.failed() ? Result<std::size_t>(failure_.error()) : std::size_t{0};
    }
    std::size_t n = std::min(size, current_->size - taken_);
    std::memcpy(data, current_->data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  // Readable, zeroed memory before each block: for a damaged match reaching before the start
  // of the stream, isa-l copies from up to 32 KiB before its output before it reports the
  // damage, and that copy must stay inside memory of ours.
  struct Block {
    std::unique_ptr<char[]> memory{new char[deflate_window + read_ahead_block]()};
    std::size_t size = 0;
    char* data() { return memory.get() + deflate_window; }
  };

  // Gives the used block back and waits for the next one; false at the end of the stream, with
  // its failure, if any, in failure_.
  bool next_block() {
    std::unique_lock lock(mutex_);
    if (current_ != nullptr) {
      free_[free_count_++] = current_;
      current_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return ready_count_ > 0 || ended_; });
    if (ready_count_ == 0) {
      if (out_of_memory_) {
        failure_.set_out_of_memory();
      } else if (source_failure_) {
        failure_.set(*source_failure_);
      }
      return false;
    }
    current_ = ready_[ready_first_];
    ready_first_ = (ready_first_ + 1) % read_ahead_blocks;
    --ready_count_;
    taken_ = 0;
    return true;
  }

  // The thread: fills free blocks whole, so the caller takes few, large ones. Every way out of
  // it but a stop ends the stream, so the caller never waits for a thread that is gone.
  void run() {
    while (Block* block = free_block()) {
      block->size = 0;
      std::optional<Error> failure;
      bool at_end = false;
      bool out_of_memory = false;
      try {
        while (block->size < read_ahead_block) {
          auto n = source_->read(block->data() + block->size, read_ahead_block - block->size);
          if (!n) {
            failure = std::move(n).error();
            break;
          }
          if (*n == 0) {
            at_end = true;
            break;
          }
          block->size += *n;
        }
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
      std::lock_guard lock(mutex_);
      if (block->size > 0) {
        ready_[(ready_first_ + ready_count_++) % read_ahead_blocks] = block;
      } else {
        free_[free_count_++] = block;
      }
      if (failure || at_end || out_of_memory) {
        source_failure_ = std::move(failure);
        out_of_memory_ = out_of_memory;
        ended_ = true;
      }
      changed_.notify_all();
      if (ended_) return;
    }
  }

  // Waits for a block to fill: a free one, or a new one while the queue may grow, so that a
  // small file never needs more than one. nullptr when stopping, or when not even one block
  // can be made: the stream then ends, short of memory.
  Block* free_block() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return free_count_ > 0 || made_ < most_blocks_ || stopping_; });
        if (stopping_) return nullptr;
        if (free_count_ > 0) return free_[--free_count_];
      }
      try {
        take_injected_failure(GzipWork::read_ahead);
        blocks_[made_] = std::make_unique<Block>();
        return blocks_[made_++].get();
      } catch (const std::bad_alloc&) {
        most_blocks_ = made_;
      }
      if (made_ == 0) {
        std::lock_guard lock(mutex_);
        out_of_memory_ = true;
        ended_ = true;
        changed_.notify_all();
        return nullptr;
      }
    }
  }

  ByteReaderPtr source_;  // used by the thread only
  // The thread's own: the blocks, made as the queue first needs them.
  std::array<std::unique_ptr<Block>, read_ahead_blocks> blocks_;
  std::size_t made_ = 0;
  std::size_t most_blocks_ = read_ahead_blocks;
  // Shared, under the mutex: every block made is in one of free_, ready_ and current_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Block*, read_ahead_blocks> free_{};
  std::size_t free_count_ = 0;
  std::array<Block*, read_ahead_blocks> ready_{};  // a ring, oldest at ready_first_
  std::size_t ready_first_ = 0;
  std::size_t ready_count_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  bool out_of_memory_ = false;
  std::optional<Error> source_failure_;
  support::Thread thread_;
  // The caller's side.
  Block* current_ = nullptr;
  std::size_t taken_ = 0;
  StickyFailure failure_;
};

}  // namespace

ByteReaderPtr make_read_ahead_reader(ByteReaderPtr source) {
  // Without memory for it or its thread, the caller reads the source itself: the same bytes and
  // failures. A failed nothrow new does not reach the constructor, so `source` is still whole.
  std::unique_ptr<ReadAheadReader> reader(new (std::nothrow) ReadAheadReader(std::move(source)));
  if (reader == nullptr) return source;
  if (!reader->start()) return reader->take_source();
  return reader;
}

}  // namespace prv::internal
