// The deflate pool: threads that deflate the blocks of parallel gzip writers, shared by every
// writer with the same thread count, and the blocks they pass around. Private to libs/prv.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/prv/gzip_format.h"
#include "libs/support/thread.h"

namespace prv::internal {

// Parallel deflate: the stream is cut into blocks, each deflated with the 32 KiB before it as
// dictionary, so it loses almost nothing against one stream (a few bytes of sync flush per
// block) and can go to any thread. The compressed bytes therefore do not depend on how many
// threads deflate them.
inline constexpr std::size_t deflate_block = 256 * 1024;
inline constexpr std::size_t max_gzip_threads = 32;

struct BlockQueue;

// One block of a stream on its way through the pool: filled by the writing thread, deflated by
// a pool thread (or the writing thread), written by the stream's output thread (or the writing
// thread). Its memory is allocated with it, on the writing thread, so that a pool thread only
// allocates for a block that does not compress.
struct DeflateJob {
  enum class Outcome { deflated, encoder_failed, out_of_memory };

  // The dictionary (up to 32 KiB of the stream before the block) sits right before the block,
  // so the writing thread's buffer is the block itself.
  std::unique_ptr<char[]> memory{new char[deflate_window + deflate_block]};
  std::size_t dictionary = 0;
  std::size_t size = 0;
  bool last = false;  // ends the deflate stream
  BlockQueue* queue = nullptr;
  // Links, so that queuing a job never allocates: in the pool's waiting list or free list, and
  // in its stream's queue.
  DeflateJob* next_waiting = nullptr;
  DeflateJob* next_in_stream = nullptr;
  // Set by the deflating thread. Trace text takes a fraction of the block; only data that does
  // not compress needs the output grown.
  std::unique_ptr<unsigned char[]> output{new unsigned char[deflate_block / 2]};
  std::size_t output_capacity = deflate_block / 2;
  std::size_t output_size = 0;
  std::uint32_t crc = 0;
  Outcome outcome = Outcome::deflated;
  bool done = false;  // guarded by the queue's mutex

  char* block() { return memory.get() + deflate_window; }
  // Starts over as the block after `before`, with the tail of the stream so far as dictionary.
  void follow(DeflateJob& before, BlockQueue* owner) {
    std::size_t keep = std::min(deflate_window, before.dictionary + before.size);
    std::memcpy(block() - keep, before.block() + before.size - keep, keep);
    reset(keep, owner);
  }
  void reset(std::size_t kept, BlockQueue* owner) {
    dictionary = kept;
    size = 0;
    last = false;
    queue = owner;
    output_size = 0;
    done = false;
  }
};

// A first-in first-out list of jobs linked through their `Next` field.
template <DeflateJob* DeflateJob::*Next>
class JobList {
 public:
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  DeflateJob* front() const { return head_; }
  void push_back(DeflateJob* job) {
    job->*Next = nullptr;
    (tail_ != nullptr ? tail_->*Next : head_) = job;
    tail_ = job;
    ++size_;
  }
  DeflateJob* pop_front() {
    DeflateJob* job = head_;
    head_ = job->*Next;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    return job;
  }

 private:
  DeflateJob* head_ = nullptr;
  DeflateJob* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A stream's blocks in their order, from the pool until they are written.
struct BlockQueue {
  std::mutex mutex;
  std::condition_variable changed;
  JobList<&DeflateJob::next_in_stream> jobs;
  bool closing = false;

  void mark_done(DeflateJob* job) {
    std::lock_guard lock(mutex);
    job->done = true;
    // Notified under the lock: once it is released the stream may end and free the queue.
    changed.notify_all();
  }
};

// A raw deflate stream with the gzip writers' settings, ended with its owner.
class DeflateStream {
 public:
  DeflateStream() = default;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() { end(); }
  // Z_OK, or zlib's failure: Z_MEM_ERROR without memory.
  int init();
  void end();
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Threads that deflate blocks for every parallel gzip writer with the same thread count, and
// the blocks themselves, recycled. At most two blocks per thread and two more are in flight
// (admitted, not yet written), whatever the number of writers with an output thread: each holds
// only the block it is filling beyond that. Memory thus stays near (threads * 2 + 2 + writers)
// blocks. A writer without an output thread writes its blocks itself and keeps its own outside
// that count, so that no writing thread ever waits for room that only it could make.
class DeflatePool {
 public:
  // The shared pool for `threads` threads (1 to max_gzip_threads), made on first use with as
  // many of them as start, none even; it lives as long as the process and later writers get it
  // as it came up. nullptr only without memory for the pool itself.
  static DeflatePool* with_threads(std::size_t threads);

  // The threads that run. Without any, the writers deflate their blocks themselves.
  std::size_t threads() const { return threads_.size(); }
  // The most jobs in flight; also the most that a writer writing its own blocks keeps handed
  // over, uncounted.
  std::size_t max_in_flight() const { return max_in_flight_; }

  // A job to fill, recycled or new. Without memory for a new one it waits for one in flight to
  // be written; nullptr when none is in flight.
  DeflateJob* take_job();
  // Takes back a job that is not counted in flight.
  void give_back(DeflateJob* job);
  // Waits for room in flight and counts one more job in it: a job its stream's output thread
  // writes. The room is made by the output threads, which never wait for a writing thread.
  void admit();
  // Takes back an admitted job once written.
  void retire(DeflateJob* job);
  // Queues `job` for a thread; only with threads. Its stream already lists it.
  void queue(DeflateJob* job);
  // Deflates the block as a piece of one raw deflate stream: byte-aligned after a sync flush,
  // or its final block. The job's outcome says how it went; nothing is thrown.
  static void deflate_job(z_stream& stream, DeflateJob& job);

 private:
  explicit DeflatePool(std::size_t threads);

  void start();
  void work(z_stream& stream);
  static bool deflate_into(z_stream& stream, DeflateJob& job);
  static void grow_output(DeflateJob& job, std::size_t capacity);

  // Never destroyed, as the pool: its threads wait for work as long as the process lives.
  std::unique_ptr<DeflateStream[]> streams_;  // one per thread asked for
  std::size_t wanted_ = 0;
  std::vector<support::Thread> threads_;  // reserved for wanted_, so adding one cannot fail
  std::size_t max_in_flight_ = 2;
  std::mutex mutex_;
  std::condition_variable work_;  // jobs are waiting
  std::condition_variable room_;  // a job left flight, and is free
  JobList<&DeflateJob::next_waiting> waiting_;
  DeflateJob* free_ = nullptr;  // a stack, linked through next_waiting
  std::size_t in_flight_ = 0;
};

}  // namespace prv::internal
