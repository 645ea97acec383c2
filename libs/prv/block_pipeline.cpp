#include "libs/prv/block_pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "libs/prv/record.h"
#include "libs/support/injected_failures.h"
#include "libs/support/thread.h"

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

// Threads are had for this many workers at most (default_pipeline_workers' bound), and a reader.
constexpr std::size_t most_workers = 32;
constexpr std::size_t most_threads = most_workers + 1;
// The blocks of the largest pass: as many as are kept between passes.
constexpr std::size_t most_kept_blocks = 2 * most_workers + 2;
// The blocks that the calling thread reads before it borrows threads (it works the first before
// it reads the second): a stream that ends within them costs less on this thread than starting
// and stopping the threads would.
constexpr std::size_t blocks_read_first = 2;
// A new buffer for one of those blocks. It doubles with the input up to the block size, so that
// a small stream costs a small buffer; the blocks after them, of a stream known to be large,
// get their size at once.
constexpr std::size_t first_capacity = 64 * 1024;

// An object made on first use and never destroyed: a tool may end the process while a pass is
// running, and its threads must still find what they wait on.
template <class T>
T& process_lifetime() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = new (storage) T();
  return *object;
}

// The injected failures of testing::fail_block_allocations.
support::testing::InjectedFailures& injected_allocations() {
  return process_lifetime<support::testing::InjectedFailures>();
}

// Bytes with RecordFields' rooms around them.
struct Buffer {
  PaddedBuffer bytes;
  std::size_t capacity = 0;  // between the rooms

  char* data() { return bytes.get() + front_room; }
};

// Null when out of memory.
Buffer allocate(std::size_t capacity) {
  if (injected_allocations().take()) return {};
  Buffer buffer{allocate_padded(capacity), capacity};
  if (!buffer.bytes) buffer.capacity = 0;
  return buffer;
}

// Makes `buffer` hold `capacity` bytes, its first `keep` ones kept; false when out of memory.
// Bytes not kept are freed first, and kept ones grow in place (grow_padded), so that the old
// and the new buffer of a long line never take memory together.
bool resize(Buffer& buffer, std::size_t keep, std::size_t capacity) {
  if (keep == 0) {
    buffer = {};
    buffer = allocate(capacity);
    return buffer.bytes != nullptr;
  }
  if (injected_allocations().take()) return false;
  if (!grow_padded(buffer.bytes, buffer.capacity, capacity)) return false;
  buffer.capacity = capacity;
  return true;
}

// The blocks of passes that ended, for the next pass: a run over many traces allocates its
// blocks once, and they come back from the pages they had.
class KeptBlocks {
 public:
  // A kept block of at most `most` bytes, or none.
  Buffer take(std::size_t most) {
    Buffer dropped;  // freed once the lock is released
    std::lock_guard lock(mutex_);
    while (count_ != 0) {
      Buffer buffer = std::move(kept_[--count_]);
      if (buffer.capacity <= most) return buffer;
      dropped = std::move(buffer);
    }
    return {};
  }
  // Keeps `buffer` unless as many as the largest pass holds are kept already.
  void keep(Buffer buffer) {
    std::lock_guard lock(mutex_);
    if (count_ < kept_.size()) kept_[count_++] = std::move(buffer);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    for (; count_ != 0; --count_) kept_[count_ - 1] = {};
  }

 private:
  std::mutex mutex_;
  std::array<Buffer, most_kept_blocks> kept_;
  std::size_t count_ = 0;
};

KeptBlocks& kept_blocks() { return process_lifetime<KeptBlocks>(); }

// The pipeline threads of the process: started when a pass first needs them, then lent to one
// pass at a time. A pass takes only idle threads, or starts new ones, so it never waits for one
// that is still busy elsewhere.
class PassThreads {
 public:
  // What a lent thread runs: `run`, then `done` once the thread is idle again, under the lock
  // that borrowing takes, so that a pass told of its end finds the thread to borrow again.
  struct Job {
    void (*run)(void*) noexcept = nullptr;
    void (*done)(void*) noexcept = nullptr;
    void* context = nullptr;
  };
  struct Member {
    support::Thread thread;
    std::condition_variable wake;
    Job job;
    bool quit = false;
  };
  using Lent = std::array<Member*, most_threads>;

  // Up to `count` threads into `lent`, idle ones first, then new ones while the process has
  // fewer than most_threads; each waits for `give`. Returns how many: fewer when no more thread
  // can be started.
  std::size_t borrow(std::size_t count, Lent& lent) {
    count = std::min(count, lent.size());
    std::lock_guard lock(mutex_);
    std::size_t got = 0;
    while (got < count && idle_count_ != 0) lent[got++] = idle_[--idle_count_];
    while (got < count && started_ < most_threads) {
      Member* member = new (std::nothrow) Member;
      if (member == nullptr) break;
      auto thread = support::Thread::start([this, member] { serve(*member); });
      if (!thread) {
        // Out of threads for now: the pass goes on with those it has.
        delete member;
        break;
      }
      member->thread = std::move(*thread);
      ++started_;
      lent[got++] = member;
    }
    return got;
  }

  void give(Member& member, Job job) {
    {
      std::lock_guard lock(mutex_);
      member.job = job;
    }
    member.wake.notify_one();
  }

  // Borrowed threads that got no job.
  void give_back(const Lent& lent, std::size_t count) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) idle_[idle_count_++] = lent[i];
  }

  void end_idle() {
    Lent ending{};
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      for (; idle_count_ != 0; --idle_count_) {
        Member* member = idle_[idle_count_ - 1];
        member->quit = true;
        member->wake.notify_one();
        ending[count++] = member;
      }
      started_ -= count;
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Joined before its condition variable goes.
      ending[i]->thread.join();
      delete ending[i];
    }
  }

 private:
  void serve(Member& member) {
    std::unique_lock lock(mutex_);
    for (;;) {
      member.wake.wait(lock, [&] { return member.quit || member.job.run != nullptr; });
      if (member.quit) return;
      const Job job = std::exchange(member.job, Job{});
      lock.unlock();
      job.run(job.context);
      lock.lock();
      idle_[idle_count_++] = &member;
      job.done(job.context);
    }
  }

  std::mutex mutex_;
  Lent idle_{};
  std::size_t idle_count_ = 0;
  std::size_t started_ = 0;  // idle or lent
};

PassThreads& pass_threads() { return process_lifetime<PassThreads>(); }

// `busy` from the reader's taking a slot until its worker is done with it.
enum class SlotState { free, busy, done };

// What a block is worked on while it has no bytes (its buffer could not be had): empty, with
// the readable rooms that scanning needs.
alignas(64) constexpr char no_bytes[front_room + back_room] = {};

// One block in flight and what became of it. A slot keeps its buffer from block to block.
struct Slot {
  Buffer buffer;
  std::size_t size = 0;      // whole lines from data()
  bool at_end = false;       // the stream ended after this block
  bool too_long = false;     // the line after this block is over the limit
  bool abandoned = false;    // left half-read: the pass ends before it
  std::optional<support::Error> read_failure;  // the stream failed after this block
  std::exception_ptr exception;
  BlockLines lines;
  SlotState state = SlotState::free;

  const char* data() const { return buffer.bytes ? buffer.bytes.get() + front_room : no_bytes + front_room; }
  LineBlock block() const { return LineBlock{data(), size}; }
};

// The slots of a pass. Their blocks are kept for the next pass once it ends; a block grown for
// a long line is not.
class Slots {
 public:
  Slots(std::size_t count, std::size_t block_size) : slots_(count), block_size_(block_size) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots() {
    for (Slot& slot : slots_) {
      if (slot.buffer.bytes && slot.buffer.capacity <= block_size_) kept_blocks().keep(std::move(slot.buffer));
    }
  }

  Slot& operator[](std::size_t index) { return slots_[index]; }
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<Slot> slots_;
  std::size_t block_size_;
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

  // Fills `slot`; returns whether more blocks follow. When none does, the slot says why: the
  // end, a line over the limit, a read failure (an allocation's included), or `abandoned` when
  // `wait_alone`, called before a block grows past its size, returned false (the pass is
  // ending).
  template <class WaitAlone>
  bool fill(Slot& slot, WaitAlone&& wait_alone) {
    slot.size = 0;
    slot.at_end = slot.too_long = slot.abandoned = false;
    slot.read_failure.reset();
    slot.exception = nullptr;
    slot.lines = {};
    // A block grown for a long line goes back to its size: one long line costs memory only
    // while it is in flight.
    if (slot.buffer.capacity > block_size_) slot.buffer = {};
    if (!slot.buffer.bytes) slot.buffer = kept_blocks().take(block_size_);
    Buffer& buffer = slot.buffer;
    const std::size_t new_capacity = blocks_ < blocks_read_first ? first_capacity : block_size_;
    ++blocks_;
    std::size_t size = carry_size_;
    carry_size_ = 0;
    if (buffer.capacity < size && !resize(buffer, 0, std::min(std::max(size, new_capacity), block_size_))) {
      return out_of_memory(slot, 0);
    }
    if (size != 0) std::memcpy(buffer.data(), carry_.data(), size);
    std::size_t searched = 0;
    std::size_t cut = 0;  // after the last line end found, 0 for none
    for (;;) {
      if (searched < size) {
        if (const void* end = ::memrchr(buffer.data() + searched, '\n', size - searched)) {
          cut = static_cast<std::size_t>(static_cast<const char*>(end) - buffer.data()) + 1;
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
      // Past its size a block waits for the others to be taken before each read, and so
      // stops at once when the pass ends.
      if (size >= block_size_ && !wait_alone()) {
        slot.abandoned = true;
        return false;
      }
      if (buffer.capacity - size < want) {
        if (size >= block_size_) {
          // By a quarter, not double: growing in place costs no copy, and a line just past a
          // power of two then takes little more than its own size.
          const std::size_t most = max_line_ + 1 + block_size_;
          const std::size_t grown = buffer.capacity + buffer.capacity / 4;
          if (!resize(buffer, size, std::min(std::max(grown, size + want), most))) {
            return out_of_memory(slot, 0);
          }
        } else if (buffer.capacity == size) {
          // Below its size a block grows with the input.
          if (!resize(buffer, size, std::min(std::max(buffer.capacity * 2, new_capacity), block_size_))) {
            return out_of_memory(slot, cut);
          }
        }
      }
      auto read = input_->read(buffer.data() + size, std::min(want, buffer.capacity - size));
      if (!read) {
        slot.read_failure = std::move(read).error().context("reading trace " + path_text_);
        // The piece of line before the failure is no whole line; it is not handed out.
        slot.size = cut;
        return false;
      }
      if (*read == 0) {
        slot.size = size;
        slot.at_end = true;
        return false;
      }
      size += *read;
    }
    slot.size = cut;
    // What follows the last line end is shorter than a block.
    const std::size_t carry = size - cut;
    if (carry_.capacity < carry && !resize(carry_, 0, std::min(std::max(carry, first_capacity), block_size_))) {
      return out_of_memory(slot, cut);
    }
    if (carry != 0) std::memcpy(carry_.data(), buffer.data() + cut, carry);
    carry_size_ = carry;
    return true;
  }

 private:
  // Ends the stream after the whole lines before `size`, as a read failure would, as
  // LineScanner does when its buffer cannot grow.
  bool out_of_memory(Slot& slot, std::size_t size) {
    slot.size = size;
    slot.read_failure = support::Error::msg("out of memory").context("reading trace " + path_text_);
    return false;
  }

  ByteReaderPtr input_;
  const std::string& path_text_;
  std::size_t block_size_;
  std::size_t max_line_;
  Buffer carry_;  // the unfinished line after the last block
  std::size_t carry_size_ = 0;
  std::size_t blocks_ = 0;  // filled so far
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

// Borrowed threads running one pass: a reader and workers over its slots. Slot i holds blocks
// i, i + n, i + 2n...: the reader fills them in order, any worker works on them, the caller
// takes them in order.
//
// No wait outlives the pass: the caller waits for the next block in order, which the reader
// fills and a worker finishes, or which the reader hands over with the exception that ended it;
// the reader stops once a block it filled ends the stream, or once a worker met an exception or
// a line over the limit (the caller stops at that block, before the one left half-read); the
// reader and the workers stop when the caller leaves, however it leaves, and the caller then
// waits for them to leave the pass.
class Crew {
 public:
  // Borrows threads for the reader and up to `workers` workers, and starts them only when it
  // gets the reader and one worker at least. The first `filled` slots hold the first blocks.
  Crew(BlockReader& reader, Slots& slots, std::size_t filled, std::size_t workers, const BlockPipeline::Work& work)
      : reader_(reader), work_(work), slots_(slots), free_(slots.size() - filled), waiting_(filled) {
    PassThreads& threads = pass_threads();
    PassThreads::Lent lent;
    const std::size_t got = threads.borrow(std::min(workers, most_workers) + 1, lent);
    if (got < 2) {
      threads.give_back(lent, got);
      return;
    }
    for (std::size_t i = 0; i < filled; ++i) slots_[i].state = SlotState::busy;
    first_unread_ = filled % slots_.size();
    running_ = got;
    started_ = true;
    threads.give(*lent[0], {&Crew::run_reader, &Crew::left, this});
    for (std::size_t i = 1; i < got; ++i) threads.give(*lent[i], {&Crew::run_worker, &Crew::left, this});
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Stops every thread, whatever it was doing, and waits until each left the pass; the reader
  // stops at most one read later.
  ~Crew() {
    // The blocks still being worked on are of no use now: their work stops at its next line
    // instead of being waited for.
    dropped_.store(true, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    stopping_ = true;
    filled_.notify_all();
    done_.notify_all();
    freed_.notify_all();
    left_.wait(lock, [&] { return running_ == 0; });
  }

  // Whether the reader and at least one worker run.
  bool started() const { return started_; }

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
  static void run_reader(void* crew) noexcept { static_cast<Crew*>(crew)->read(); }
  static void run_worker(void* crew) noexcept { static_cast<Crew*>(crew)->labour(); }
  // The last the pass hears of a thread: the crew may be gone once the lock is released.
  static void left(void* context) noexcept {
    Crew& crew = *static_cast<Crew*>(context);
    std::lock_guard lock(crew.mutex_);
    if (--crew.running_ == 0) crew.left_.notify_all();
  }

  void read() {
    for (std::size_t index = first_unread_;; index = (index + 1) % slots_.size()) {
      Slot& slot = slots_[index];
      {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return stopping_ || ending_ || slot.state == SlotState::free; });
        if (stopping_ || ending_) return;
        slot.state = SlotState::busy;
        --free_;
      }
      bool more = false;
      try {
        more = reader_.fill(slot, [this] { return wait_alone(); });
      } catch (...) {
        slot.exception = std::current_exception();
      }
      if (slot.abandoned) return;
      {
        std::lock_guard lock(mutex_);
        // A block that failed to fill goes straight to the caller, which throws again.
        if (slot.exception) {
          slot.state = SlotState::done;
          ending_ = true;
        } else {
          ++waiting_;
        }
      }
      if (slot.exception) {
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
    freed_.wait(lock, [&] { return stopping_ || ending_ || free_ + 1 == slots_.size(); });
    return !stopping_ && !ending_;
  }

  void labour() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        filled_.wait(lock, [&] { return stopping_ || waiting_ != 0; });
        if (stopping_) return;
        index = next_work_;
        next_work_ = (next_work_ + 1) % slots_.size();
        --waiting_;
      }
      Slot& slot = slots_[index];
      LineBlock block = slot.block();
      block.dropped = &dropped_;
      try {
        slot.lines = work_(index, block);
      } catch (...) {
        // Thrown again by the caller, which ends the run as the single-threaded pass would.
        slot.exception = std::current_exception();
      }
      const bool ends = slot.exception || slot.lines.too_long;
      {
        std::lock_guard lock(mutex_);
        slot.state = SlotState::done;
        ending_ = ending_ || ends;
      }
      done_.notify_all();
      // The reader stops: nothing after this block is taken.
      if (ends) freed_.notify_all();
    }
  }

  BlockReader& reader_;
  const BlockPipeline::Work& work_;
  Slots& slots_;
  std::mutex mutex_;
  std::condition_variable filled_;  // a block waits for a worker
  std::condition_variable done_;    // a worker finished a block
  std::condition_variable freed_;   // the caller took a block, or the pass is ending
  std::condition_variable left_;    // a thread left the pass
  std::size_t free_;                // free slots
  std::size_t waiting_;             // filled blocks no worker took yet, from next_work_ on
  std::size_t next_work_ = 0;
  std::size_t first_unread_ = 0;
  std::size_t running_ = 0;         // threads in the pass
  bool stopping_ = false;           // the caller left
  bool ending_ = false;             // a block read already ends the pass
  bool started_ = false;
  std::atomic<bool> dropped_ = false;  // the caller left: no block's result is taken any more
};

// The caller's part of a pass on threads: the blocks in order, as each is done. `lines_before`
// counts the lines taken before the crew's first block.
support::Result<void> run_crew(Crew& crew, std::uint64_t lines_before, const std::string& path_text,
                               const PipelineOptions& options, const BlockPipeline::Ordered& ordered) {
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
  Slots slots(BlockPipeline::slots(options), std::max<std::size_t>(options.block_size, 1));
  auto alone = [] { return true; };
  Slot& first = slots[0];
  std::uint64_t lines_before = 0;
  bool read = false;  // `first` holds a block not worked yet
  if (options.workers > 1) {
    // The first block is worked and taken here before the next is read: a pass that it ends (a
    // check that stops at an early bad line) reads nothing more, however long the line after
    // it. The threads start once a second block shows the stream to go on.
    read = true;
    if (reader.fill(first, alone)) {
      first.lines = work(0, first.block());
      if (auto end = take_block(first, 0, lines_before, options, path_text, ordered)) return std::move(*end);
      if (reader.fill(first, alone)) {
        Crew crew(reader, slots, 1, options.workers, work);
        if (crew.started()) return run_crew(crew, lines_before, path_text, options, ordered);
      }
    }
  }
  // Every block on the calling thread, one after another: the one read already, then the rest.
  for (;; read = false) {
    if (!read) reader.fill(first, alone);
    first.lines = work(0, first.block());
    if (auto end = take_block(first, 0, lines_before, options, path_text, ordered)) return std::move(*end);
  }
}

void testing::start_afresh() {
  pass_threads().end_idle();
  kept_blocks().clear();
}

void testing::fail_block_allocations(std::size_t after, std::size_t count) { injected_allocations().arm(after, count); }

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
