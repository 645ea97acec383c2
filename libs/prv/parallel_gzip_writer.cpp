#include "libs/prv/parallel_gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "libs/prv/file_stream.h"
#include "libs/prv/gzip_format.h"
#include "libs/prv/gzip_thread.h"

namespace prv::internal {
namespace {

using support::Error;
using support::Result;

// One gzip member deflated in blocks on a DeflatePool, as pigz does: the raw deflate pieces,
// each ending byte-aligned with a sync flush, join into one deflate stream; the CRC-32s of the
// blocks combine into the trailer's. The writing thread fills a pool block in place, hands it
// over when full and goes on with the next; an output thread of the writer's own writes the
// deflated blocks in order. A failure there reaches the writing thread through fail_async.
class ParallelGzipWriter final : public ByteWriter {
 public:
  ParallelGzipWriter(int fd, DeflatePool& pool) : ByteWriter(deflate_block, Buffer::lent), fd_(fd), pool_(pool) {
    current_ = pool_.take_job();
    current_->reset(0, &queue_);
    lend_buffer(current_->block(), deflate_block);
    output_thread_ = start_thread([this] { write_blocks(); });
  }
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;
  ~ParallelGzipWriter() override { finish_on_drop(); }

 protected:
  Result<void> consume(std::string_view block) override {
    if (block.data() == current_->block() + current_->size) {
      current_->size += block.size();
    } else {
      // A large write straight from the caller: copied in, a block at a time.
      while (!block.empty()) {
        if (current_->size == deflate_block) submit(false);
        std::size_t n = std::min(block.size(), deflate_block - current_->size);
        std::memcpy(current_->block() + current_->size, block.data(), n);
        current_->size += n;
        block.remove_prefix(n);
      }
    }
    if (current_->size == deflate_block) submit(false);
    lend_buffer(current_->block() + current_->size, deflate_block - current_->size);
    return support::ok();
  }

  Result<void> sync() override {
    // Even with nothing written the file gets its header, so that it reads as gzip.
    if (current_->size > 0 || !submitted_any_) submit(false);
    lend_buffer(current_->block(), deflate_block);
    wait_until_written();
    return support::ok();  // a failure of the output thread is reported by the caller
  }

  Result<void> complete() override {
    if (failed()) {
      discard_.store(true);
      pool_.give_back(current_);
    } else {
      submit(true);
    }
    current_ = nullptr;
    wait_until_written();
    {
      std::lock_guard lock(queue_.mutex);
      queue_.closing = true;
    }
    queue_.changed.notify_all();
    output_thread_.join();
    return fd_.close();
  }

 private:
  // Hands the current block to the pool; unless it is the last, the next one continues the
  // stream with its tail as dictionary.
  void submit(bool last) {
    DeflateJob* job = current_;
    job->last = last;
    if (!last) {
      current_ = pool_.take_job();
      current_->follow(*job, &queue_);
    }
    {
      std::lock_guard lock(queue_.mutex);
      queue_.jobs.push_back(job);
    }
    submitted_any_ = true;
    pool_.submit(job);
  }

  void wait_until_written() {
    std::unique_lock lock(queue_.mutex);
    queue_.changed.wait(lock, [&] { return queue_.jobs.empty(); });
  }

  // The output thread: writes each block once deflated, in order, with the header before the
  // first and the trailer after the last. After a failure it only takes the blocks back.
  void write_blocks() {
    bool header_written = false;
    bool failing = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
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
      if (!failing && !discard_.load()) {
        auto written = write_job(*job, header_written, crc, size);
        if (!written) {
          fail_async(written.error());
          failing = true;
        }
      }
      {
        std::lock_guard lock(queue_.mutex);
        queue_.jobs.pop_front();
      }
      queue_.changed.notify_all();
      pool_.retire(job);
    }
  }

  Result<void> write_job(DeflateJob& job, bool& header_written, std::uint32_t& crc, std::uint64_t& size) {
    if (!job.deflated) return Error::msg("gzip encoder failed");
    if (!header_written) {
      if (auto written = write_fd(fd_.get(), gzip_header, sizeof gzip_header); !written) return written;
      header_written = true;
    }
    if (auto written = write_fd(fd_.get(), job.output.get(), job.output_size); !written) return written;
    crc = static_cast<std::uint32_t>(crc32_combine(crc, job.crc, static_cast<z_off_t>(job.size)));
    size += job.size;
    if (!job.last) return support::ok();
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(size >> (8 * i));  // the size modulo 2^32
    }
    return write_fd(fd_.get(), trailer, sizeof trailer);
  }

  UniqueFd fd_;
  DeflatePool& pool_;
  BlockQueue queue_;
  DeflateJob* current_ = nullptr;  // the block being filled
  bool submitted_any_ = false;
  std::atomic<bool> discard_{false};  // the writer failed: nothing more reaches the file
  std::thread output_thread_;
};

}  // namespace

ByteWriterPtr make_parallel_gzip_writer(int fd, DeflatePool& pool) {
  return std::make_unique<ParallelGzipWriter>(fd, pool);
}

}  // namespace prv::internal
