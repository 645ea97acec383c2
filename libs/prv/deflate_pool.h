// The deflate pool: threads that deflate the blocks of parallel gzip writers, shared by every
// writer with the same thread count, and the blocks they pass around. Private to libs/prv.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/prv/gzip_format.h"

namespace prv::internal {

// Parallel deflate: the stream is cut into blocks, each deflated with the 32 KiB before it as
// dictionary, so it loses almost nothing against one stream (a few bytes of sync flush per
// block) and can go to any thread.
inline constexpr std::size_t deflate_block = 256 * 1024;
inline constexpr std::size_t max_gzip_threads = 32;

struct BlockQueue;

// One block of a stream on its way through the pool: filled by the writing thread, deflated by
// a pool thread, written by the stream's own output thread.
struct DeflateJob {
  // The dictionary (up to 32 KiB of the stream before the block) sits right before the block,
  // so the writing thread's buffer is the block itself.
  std::unique_ptr<char[]> memory{new char[deflate_window + deflate_block]};
  std::size_t dictionary = 0;
  std::size_t size = 0;
  bool last = false;  // ends the deflate stream
  BlockQueue* queue = nullptr;
  // Set by the pool thread.
  std::unique_ptr<unsigned char[]> output;
  std::size_t output_capacity = 0;
  std::size_t output_size = 0;
  std::uint32_t crc = 0;
  bool deflated = false;  // false on an encoder failure
  bool done = false;      // guarded by the queue's mutex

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

// A stream's blocks in their order, from the pool until its output thread wrote them.
struct BlockQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<DeflateJob*> jobs;
  bool closing = false;

  void mark_done(DeflateJob* job) {
    std::lock_guard lock(mutex);
    job->done = true;
    // Notified under the lock: once it is released the stream may end and free the queue.
    changed.notify_all();
  }
};

// Threads that deflate blocks for every parallel gzip writer with the same thread count, and
// the blocks themselves, recycled. At most two blocks per thread and two more are in flight
// (submitted, not yet written), whatever the number of writers: each writer holds only the
// block it is filling beyond that. Memory thus stays near (threads * 2 + 2 + writers) blocks.
class DeflatePool {
 public:
  // The shared pool of `threads` threads, started on first use; it lives as long as the
  // process. nullptr when the encoders cannot start.
  static DeflatePool* with_threads(std::size_t threads);

  DeflateJob* take_job();
  // Returns a job that was never submitted.
  void give_back(DeflateJob* job);
  // Waits for room in flight, then queues `job` for a thread; its stream already lists it.
  void submit(DeflateJob* job);
  // Takes back a job its stream has written.
  void retire(DeflateJob* job);

 private:
  explicit DeflatePool(std::size_t threads);

  bool start();
  void work(z_stream& stream);
  // Deflates the block as a piece of one raw deflate stream: byte-aligned after a sync flush,
  // or its final block.
  static bool deflate_job(z_stream& stream, DeflateJob& job);
  static void grow_output(DeflateJob& job, std::size_t capacity);

  std::vector<z_stream> streams_;  // one per thread
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_;  // jobs are waiting
  std::condition_variable room_;  // a job left flight
  std::deque<DeflateJob*> waiting_;
  std::vector<std::unique_ptr<DeflateJob>> free_;
  std::size_t in_flight_ = 0;
  const std::size_t max_in_flight_;
};

}  // namespace prv::internal
