#include "libs/prv/block_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/prv/record.h"

namespace prv {

std::size_t default_pipeline_workers() {
  // A run held to fewer CPUs (taskset, a container's cpuset) gets no more workers than it has
  // CPUs: on one CPU the threads would only add copies and switches to the single pass.
  const std::size_t cpus = internal::usable_cpus();
  // Past 32 the one reader thread cannot keep the workers busy, and each holds two blocks.
  return std::clamp<std::size_t>(cpus, 1, 32);
}

namespace internal {
namespace {

// `busy` from the reader's taking a slot until its worker is done with it.
enum class SlotState { free, busy, done };

// One block in flight and what became of it.
struct Slot {
  PaddedBuffer buffer;
  std::size_t capacity = 0;  // bytes between the two rooms
  std::size_t size = 0;      // whole lines from data()
  bool at_end = false;       // the stream ended after this block
  bool too_long = false;     // the line after this block is over the limit
  std::optional<support::Error> read_failure;  // the stream failed after this block
  std::exception_ptr exception;
  BlockLines lines;
  SlotState state = SlotState::free;

  char* data() { return buffer.get() + front_room; }
};

// Cuts the stream into blocks: once a block holds `block_size` bytes it ends at its last line
// end, and the piece after it starts the next. A line longer than a block grows its block, up to
// the limit and one read more.
class BlockReader {
 public:
  BlockReader(ByteReaderPtr input, const std::string& path_text, const PipelineOptions& options)
      : input_(std::move(input)),
        path_text_(path_text),
        block_size_(std::max<std::size_t>(options.block_size, 1)),
        max_line_(options.max_line) {}

  // Fills `slot`; returns whether more blocks follow. `wait_alone` is called before a block
  // grows past its size, and returns false when the pass is ending.
  template <class WaitAlone>
  bool fill(Slot& slot, WaitAlone&& wait_alone) {
    slot.size = 0;
    slot.at_end = slot.too_long = false;
    slot.read_failure.reset();
    slot.exception = nullptr;
    slot.lines = {};
    // A block grown for a long line goes back to its size: one long line costs memory only
    // while it is in flight.
    if (!slot.buffer || slot.capacity != block_size_) {
      if (!allocate(slot, block_size_)) return fail(slot, 0);
    }
    std::memcpy(slot.data(), carry_.data(), carry_.size());
    std::size_t size = carry_.size();
    carry_.clear();
    std::size_t searched = 0;
    std::size_t cut = 0;  // after the last line end found, 0 for none
    for (;;) {
      if (searched < size) {
        if (const void* end = ::memrchr(slot.data() + searched, '\n', size - searched)) {
          cut = static_cast<std::size_t>(static_cast<const char*>(end) - slot.data()) + 1;
        }
        searched = size;
      }
      if (cut != 0 && size >= block_size_) break;
      // No line end yet: a line already longer than allowed, "\r" or not, fails before more is read.
      if (cut == 0 && size > max_line_ + 1) {
        slot.too_long = true;
        return false;
      }
      const std::size_t want = size < block_size_ ? block_size_ - size : block_size_;
      if (slot.capacity - size < want) {
        if (!wait_alone()) return fail(slot, 0);
        const std::size_t most = max_line_ + 1 + block_size_;
        if (!grow(slot, size, std::min(std::max(slot.capacity * 2, size + want), most))) {
          slot.read_failure = support::Error::msg("out of memory").context("reading trace " + path_text_);
          return fail(slot, 0);
        }
      }
      auto read = input_->read(slot.data() + size, want);
      if (!read) {
        slot.read_failure = std::move(read).error().context("reading trace " + path_text_);
        // The piece of line before the failure is no whole line; it is not handed out.
        return fail(slot, cut);
      }
      if (*read == 0) {
        slot.size = size;
        slot.at_end = true;
        return false;
      }
      size += *read;
    }
    slot.size = cut;
    carry_.assign(slot.data() + cut, size - cut);
    return true;
  }

 private:
  static bool fail(Slot& slot, std::size_t size) {
    slot.size = size;
    return false;
  }

  static bool allocate(Slot& slot, std::size_t capacity) {
    slot.buffer = allocate_padded(capacity);
    slot.capacity = slot.buffer ? capacity : 0;
    return slot.buffer != nullptr;
  }

  static bool grow(Slot& slot, std::size_t size, std::size_t capacity) {
    PaddedBuffer old = std::move(slot.buffer);
    if (!allocate(slot, capacity)) return false;
    std::memcpy(slot.data(), old.get() + front_room, size);
    return true;
  }

  ByteReaderPtr input_;
  const std::string& path_text_;
  std::size_t block_size_;
  std::size_t max_line_;
  std::string carry_;  // the unfinished line after the last block, never longer than a block
};

// The ordered stage's step for one block that its worker is done with: the tool's ordered work,
// then whatever ended the stream after the block. Returns the pass's result once it is over.
std::optional<support::Result<void>> take_block(Slot& slot, std::size_t index, std::uint64_t& lines_before,
                                                const PipelineOptions& options, const std::string& path_text,
                                                const BlockPipeline::Ordered& ordered) {
  if (slot.exception) std::rethrow_exception(slot.exception);
  auto go = ordered(index);
  if (!go) return support::Result<void>(std::move(go).error());
  if (!*go) return support::ok();
  lines_before += slot.lines.lines;
  if (slot.lines.too_long || slot.too_long) {
    return support::Result<void>(line_too_long(lines_before + 1, options.max_line).context("reading trace " + path_text));
  }
  if (slot.read_failure) return support::Result<void>(std::move(*slot.read_failure));
  if (slot.at_end) return support::ok();
  return std::nullopt;
}

// Every block on the calling thread, one after another.
support::Result<void> run_inline(BlockReader& reader, const std::string& path_text, const PipelineOptions& options,
                                 const BlockPipeline::Work& work, const BlockPipeline::Ordered& ordered) {
  Slot slot;
  std::uint64_t lines_before = 0;
  for (;;) {
    reader.fill(slot, [] { return true; });
    slot.lines = work(0, LineBlock{slot.data(), slot.size});
    if (auto end = take_block(slot, 0, lines_before, options, path_text, ordered)) return std::move(*end);
  }
}

// The threads of a pass and the slots they share. Slot i holds blocks i, i + n, i + 2n...: the
// reader fills them in order, any worker works on them, the caller takes them in order.
class Crew {
 public:
  Crew(BlockReader& reader, const PipelineOptions& options, const BlockPipeline::Work& work)
      : reader_(reader), work_(work), slots_(BlockPipeline::slots(options)), free_(slots_.size()) {
    // The workers first: as long as the reader has not started, the input is untouched and a
    // pass that gets no thread at all can still run on the calling thread. Fewer workers than
    // asked for only make it slower.
    threads_.reserve(options.workers + 1);
    try {
      for (std::size_t i = 0; i < options.workers; ++i) threads_.emplace_back([this] { labour(); });
    } catch (const std::system_error&) {
    }
    if (threads_.empty()) return;
    try {
      threads_.emplace_back([this] { read(); });
      started_ = true;
    } catch (const std::system_error&) {
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Whether the reader and at least one worker run.
  bool started() const { return started_; }

  // Stops every thread, whatever it was doing; the reader stops at most one block later.
  ~Crew() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    filled_.notify_all();
    done_.notify_all();
    freed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // The next block in order, once its worker is done with it.
  Slot& wait_done(std::size_t index) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return slots_[index].state == SlotState::done; });
    return slots_[index];
  }

  void release(std::size_t index) {
    {
      std::lock_guard lock(mutex_);
      slots_[index].state = SlotState::free;
      ++free_;
    }
    freed_.notify_all();
  }

  std::size_t size() const { return slots_.size(); }

 private:
  void read() {
    for (std::size_t index = 0;; index = (index + 1) % slots_.size()) {
      Slot& slot = slots_[index];
      {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return stopping_ || slot.state == SlotState::free; });
        if (stopping_) return;
        slot.state = SlotState::busy;
        --free_;
      }
      bool more = false;
      bool thrown = false;
      try {
        more = reader_.fill(slot, [this] { return wait_alone(); });
      } catch (...) {
        slot.exception = std::current_exception();
        thrown = true;
      }
      {
        std::lock_guard lock(mutex_);
        // A block that failed to fill goes straight to the caller, which throws again.
        if (thrown) {
          slot.state = SlotState::done;
        } else {
          queue_.push_back(index);
        }
      }
      if (thrown) {
        done_.notify_all();
        return;
      }
      filled_.notify_one();
      if (!more) return;
    }
  }

  // Until every other block is taken: the bound on memory while a long line grows its block.
  bool wait_alone() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return stopping_ || free_ + 1 == slots_.size(); });
    return !stopping_;
  }

  void labour() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        filled_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        index = queue_.front();
        queue_.pop_front();
      }
      Slot& slot = slots_[index];
      try {
        slot.lines = work_(index, LineBlock{slot.data(), slot.size});
      } catch (...) {
        // Thrown again by the caller, which ends the run as the single-threaded pass would.
        slot.exception = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        slot.state = SlotState::done;
      }
      done_.notify_all();
    }
  }

  BlockReader& reader_;
  const BlockPipeline::Work& work_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable filled_;  // a block waits for a worker
  std::condition_variable done_;    // a worker finished a block
  std::condition_variable freed_;   // the caller took a block
  std::deque<std::size_t> queue_;   // filled blocks in input order
  std::size_t free_;
  bool stopping_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

// The caller's part of a pass on threads: the blocks in order, as each is done.
support::Result<void> run_crew(Crew& crew, const std::string& path_text, const PipelineOptions& options,
                               const BlockPipeline::Ordered& ordered) {
  std::uint64_t lines_before = 0;
  for (std::size_t index = 0;; index = (index + 1) % crew.size()) {
    Slot& slot = crew.wait_done(index);
    if (auto end = take_block(slot, index, lines_before, options, path_text, ordered)) return std::move(*end);
    crew.release(index);
  }
}

}  // namespace

std::size_t BlockPipeline::slots(const PipelineOptions& options) {
  // Two blocks per worker: one being worked on, one waiting, so that a slow block does not
  // leave the others idle while the caller waits for it.
  return options.workers <= 1 ? 1 : 2 * options.workers + 2;
}

support::Result<void> BlockPipeline::run(ByteReaderPtr input, const std::string& path_text,
                                         const PipelineOptions& options, const Work& work, const Ordered& ordered) {
  BlockReader reader(std::move(input), path_text, options);
  if (options.workers > 1) {
    Crew crew(reader, options, work);
    if (crew.started()) return run_crew(crew, path_text, options, ordered);
  }
  return run_inline(reader, path_text, options, work, ordered);
}

}  // namespace internal

support::Result<void> write_block_text(ByteWriter& writer, std::string_view text) {
  constexpr std::size_t piece = 64 * 1024;
  while (!text.empty()) {
    const std::string_view head = text.substr(0, piece);
    text.remove_prefix(head.size());
    if (auto written = writer.write_all(head); !written) return written;
  }
  return support::ok();
}

}  // namespace prv
