#include "libs/prv/parallel_gzip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "libs/prv/file_stream.h"
#include "libs/prv/gzip_format.h"
#include "libs/prv/gzip_thread.h"
#include "libs/support/program.h"
#include "libs/support/thread.h"

namespace prv::internal {
namespace {

using support::Error;
using support::Result;

// One gzip member deflated in blocks on a DeflatePool, as pigz does: the raw deflate pieces,
// each ending byte-aligned with a sync flush, join into one deflate stream; the CRC-32s of the
// blocks combine into the trailer's. The writing thread fills a pool block in place, hands it
// over when full and goes on with the next; an output thread of the writer's own writes the
// deflated blocks in order. A failure there reaches the writing thread through fail_async.
//
// Short of threads, the writing thread does the missing work the same way, so the file's bytes
// do not change: it deflates each block as it hands it over when the pool has no thread, and
// writes the deflated blocks in order when the output thread did not start.
class ParallelGzipWriter final : public ByteWriter {
 public:
  ParallelGzipWriter(int fd, DeflatePool& pool) : ByteWriter(deflate_block, Buffer::lent), fd_(fd), pool_(pool) {}
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;
  ~ParallelGzipWriter() override { finish_on_drop(); }

  // Takes the first block, then readies what deflates and writes the blocks.
  Result<void> start() {
    current_ = pool_.take_job();
    if (current_ == nullptr) return support::out_of_memory();
    current_->reset(0, &queue_);
    lend_buffer(current_->block(), deflate_block);
    if (pool_.threads() == 0) {
      if (int status = own_stream_.init(); status != Z_OK) {
        return status == Z_MEM_ERROR ? support::out_of_memory() : Error::msg("cannot start the gzip encoder");
      }
    }
    auto thread = support::Thread::start([this] { write_blocks(); });
    if (thread) output_thread_ = std::move(*thread);
    writes_itself_ = !thread;
    started_ = true;
    return support::ok();
  }

 protected:
  Result<void> consume(std::string_view block) override {
    if (block.data() == current_->block() + current_->size) {
      current_->size += block.size();
    } else {
      // A large write straight from the caller: copied in, a block at a time.
      while (!block.empty()) {
        if (current_->size == deflate_block) {
          if (auto submitted = submit(); !submitted) return submitted;
        }
        std::size_t n = std::min(block.size(), deflate_block - current_->size);
        std::memcpy(current_->block() + current_->size, block.data(), n);
        current_->size += n;
        block.remove_prefix(n);
      }
    }
    if (current_->size == deflate_block) {
      if (auto submitted = submit(); !submitted) return submitted;
    }
    lend_buffer(current_->block() + current_->size, deflate_block - current_->size);
    return support::ok();
  }

  Result<void> sync() override {
    // Even with nothing written the file gets its header, so that it reads as gzip.
    if (current_->size > 0 || !submitted_any_) {
      if (auto submitted = submit(); !submitted) return submitted;
    }
    lend_buffer(current_->block(), deflate_block);
    wait_until_written();
    return support::ok();  // a failure in writing is reported by the caller
  }

  Result<void> complete() override {
    if (!started_) {
      if (current_ != nullptr) pool_.give_back(current_);
      return fd_.close();
    }
    DeflateJob* last = std::exchange(current_, nullptr);
    if (failed()) {
      discard_.store(true);
      pool_.give_back(last);
    } else {
      last->last = true;
      hand_over(last);
    }
    wait_until_written();
    if (output_thread_.joinable()) {
      {
        std::lock_guard lock(queue_.mutex);
        queue_.closing = true;
      }
      queue_.changed.notify_all();
      output_thread_.join();
    }
    return fd_.close();
  }

 private:
  // Hands the current block over and goes on with the next, with its tail as dictionary. Fails
  // only without memory for the next block, handing nothing over.
  Result<void> submit() {
    DeflateJob* next = pool_.take_job();
    if (next == nullptr && writes_itself_) {
      // Its own blocks are out of the pool's count: once written, they are free again.
      write_deflated(0);
      next = pool_.take_job();
    }
    if (next == nullptr) return support::out_of_memory();
    next->follow(*current_, &queue_);
    hand_over(std::exchange(current_, next));
    return support::ok();
  }

  // Lists `job` in the stream and has it deflated: on the pool, or here when the pool has no
  // thread. A writer that writes its blocks itself then writes those deflated by now, and
  // waits for the oldest while it holds as many as the pool lets into flight.
  void hand_over(DeflateJob* job) {
    // Admitted ones count until their output thread has written them.
    if (!writes_itself_) pool_.admit();
    {
      std::lock_guard lock(queue_.mutex);
      queue_.jobs.push_back(job);
    }
    submitted_any_ = true;
    if (pool_.threads() > 0) {
      pool_.queue(job);
    } else {
      DeflatePool::deflate_job(own_stream_.get(), *job);
      queue_.mark_done(job);
    }
    if (writes_itself_) write_deflated(pool_.max_in_flight() - 1);
  }

  void wait_until_written() {
    if (writes_itself_) return write_deflated(0);
    std::unique_lock lock(queue_.mutex);
    queue_.changed.wait(lock, [&] { return queue_.jobs.empty(); });
  }

  // The output thread: writes each block once deflated, in order, with the header before the
  // first and the trailer after the last.
  void write_blocks() {
    for (;;) {
      DeflateJob* job = nullptr;
      {
        std::unique_lock lock(queue_.mutex);
        queue_.changed.wait(lock, [&] {
          return (!queue_.jobs.empty() && queue_.jobs.front()->done) || (queue_.closing && queue_.jobs.empty());
        });
        if (queue_.jobs.empty()) return;
        job = queue_.jobs.front();
      }
      write_out(*job);
      {
        std::lock_guard lock(queue_.mutex);
        queue_.jobs.pop_front();
      }
      queue_.changed.notify_all();
      pool_.retire(job);
    }
  }

  // The writing thread's output, when there is no output thread: writes the blocks in order,
  // waiting for each to be deflated while more than `keep` are listed, then those deflated.
  void write_deflated(std::size_t keep) {
    for (;;) {
      DeflateJob* job = nullptr;
      {
        std::unique_lock lock(queue_.mutex);
        if (queue_.jobs.size() > keep) queue_.changed.wait(lock, [&] { return queue_.jobs.front()->done; });
        if (queue_.jobs.empty() || !queue_.jobs.front()->done) return;
        job = queue_.jobs.pop_front();
      }
      write_out(*job);
      pool_.give_back(job);
    }
  }

  // Writes a deflated block unless the stream failed. A failure becomes the stream's, for the
  // writing thread to report; after it the blocks are only taken back. Nothing is thrown.
  void write_out(DeflateJob& job) {
    if (failing_ || discard_.load()) return;
    failing_ = true;
    try {
      take_injected_failure(GzipWork::output);
      if (job.outcome == DeflateJob::Outcome::out_of_memory) return fail_async_out_of_memory();
      auto written = write_job(job);
      if (!written) return fail_async(written.error());
    } catch (const std::bad_alloc&) {
      // Making an error takes memory too.
      return fail_async_out_of_memory();
    }
    failing_ = false;
  }

  Result<void> write_job(DeflateJob& job) {
    if (job.outcome != DeflateJob::Outcome::deflated) return Error::msg("gzip encoder failed");
    if (!header_written_) {
      if (auto written = write_fd(fd_.get(), gzip_header, sizeof gzip_header); !written) return written;
      header_written_ = true;
    }
    if (auto written = write_fd(fd_.get(), job.output.get(), job.output_size); !written) return written;
    crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.size)));
    size_ += job.size;
    if (!job.last) return support::ok();
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));  // the size modulo 2^32
    }
    return write_fd(fd_.get(), trailer, sizeof trailer);
  }

  UniqueFd fd_;
  DeflatePool& pool_;
  BlockQueue queue_;
  DeflateStream own_stream_;  // deflates on the writing thread when the pool has no thread
  DeflateJob* current_ = nullptr;  // the block being filled
  bool started_ = false;
  bool writes_itself_ = false;  // no output thread: the writing thread writes the blocks
  bool submitted_any_ = false;
  std::atomic<bool> discard_{false};  // the writer failed: nothing more reaches the file
  // The output's state, kept by whichever thread writes.
  bool header_written_ = false;
  bool failing_ = false;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  support::Thread output_thread_;
};

}  // namespace

Result<ByteWriterPtr> make_parallel_gzip_writer(int fd, DeflatePool& pool) {
  std::unique_ptr<ParallelGzipWriter> writer(new (std::nothrow) ParallelGzipWriter(fd, pool));
  if (writer == nullptr) {
    ::close(fd);
    return support::out_of_memory();
  }
  if (auto started = writer->start(); !started) return std::move(started).error();
  return ByteWriterPtr(std::move(writer));
}

}  // namespace prv::internal
