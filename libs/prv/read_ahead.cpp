#include "libs/prv/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "libs/prv/file_stream.h"
#include "libs/prv/gzip_format.h"
#include "libs/prv/gzip_thread.h"

namespace prv::internal {
namespace {

using support::Error;
using support::Result;

// Inflated blocks waiting for the caller: enough to ride out the caller's slow stretches.
constexpr std::size_t read_ahead_block = 256 * 1024;
constexpr std::size_t read_ahead_blocks = 8;

// Runs a reader on a thread of its own, a few blocks ahead of the caller, who then only copies.
// The queue is bounded: the thread waits while every block is full.
class ReadAheadReader final : public ByteReader {
 public:
  explicit ReadAheadReader(ByteReaderPtr source) : source_(std::move(source)) {
    thread_ = start_thread([this] { run(); });
  }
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
      free_.push_back(current_);
      current_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (source_failure_) failure_.set(*source_failure_);
      return false;
    }
    current_ = ready_.front();
    ready_.pop_front();
    taken_ = 0;
    return true;
  }

  // The thread: fills free blocks whole, so the caller takes few, large ones. Blocks are made
  // as the queue first needs them; a small file never needs more than one.
  void run() {
    for (;;) {
      Block* block = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || blocks_.size() < read_ahead_blocks || stopping_; });
        if (stopping_) return;
        if (free_.empty()) {
          blocks_.push_back(std::make_unique<Block>());
          free_.push_back(blocks_.back().get());
        }
        block = free_.back();
        free_.pop_back();
      }
      block->size = 0;
      std::optional<Error> failure;
      bool at_end = false;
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
      std::lock_guard lock(mutex_);
      if (block->size > 0) {
        ready_.push_back(block);
      } else {
        free_.push_back(block);
      }
      if (failure || at_end) {
        source_failure_ = std::move(failure);
        ended_ = true;
      }
      changed_.notify_all();
      if (ended_) return;
    }
  }

  ByteReaderPtr source_;  // used by the thread only
  std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> blocks_;  // made by the thread, under the mutex
  std::condition_variable changed_;
  std::vector<Block*> free_;
  std::deque<Block*> ready_;
  bool ended_ = false;
  bool stopping_ = false;
  std::optional<Error> source_failure_;
  std::thread thread_;
  // The caller's side.
  Block* current_ = nullptr;
  std::size_t taken_ = 0;
  StickyFailure failure_;
};

}  // namespace

ByteReaderPtr make_read_ahead_reader(ByteReaderPtr source) {
  return std::make_unique<ReadAheadReader>(std::move(source));
}

}  // namespace prv::internal
