#include "libs/prv/deflate_pool.h"

#include <isa-l/crc.h>

#include "libs/prv/gzip_thread.h"

namespace prv::internal {

DeflatePool* DeflatePool::with_threads(std::size_t threads) {
  static std::mutex mutex;
  static DeflatePool* pools[max_gzip_threads + 1] = {};
  std::lock_guard lock(mutex);
  DeflatePool*& pool = pools[threads];
  if (pool == nullptr) {
    auto made = std::unique_ptr<DeflatePool>(new DeflatePool(threads));
    if (!made->start()) return nullptr;
    pool = made.release();
  }
  return pool;
}

DeflateJob* DeflatePool::take_job() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      DeflateJob* job = free_.back().release();
      free_.pop_back();
      return job;
    }
  }
  return new DeflateJob;
}

void DeflatePool::give_back(DeflateJob* job) {
  std::lock_guard lock(mutex_);
  free_.emplace_back(job);
}

void DeflatePool::submit(DeflateJob* job) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return in_flight_ < max_in_flight_; });
  ++in_flight_;
  waiting_.push_back(job);
  work_.notify_one();
}

void DeflatePool::retire(DeflateJob* job) {
  std::lock_guard lock(mutex_);
  free_.emplace_back(job);
  --in_flight_;
  room_.notify_one();
}

DeflatePool::DeflatePool(std::size_t threads) : streams_(threads), max_in_flight_(2 * threads + 2) {}

bool DeflatePool::start() {
  for (z_stream& stream : streams_) {
    if (deflateInit2(&stream, gzip_level, Z_DEFLATED, raw_window_bits, gzip_mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;  // only without memory; the streams started stay with the process
    }
  }
  for (z_stream& stream : streams_) threads_.push_back(start_thread([this, &stream] { work(stream); }));
  return true;
}

void DeflatePool::work(z_stream& stream) {
  for (;;) {
    DeflateJob* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !waiting_.empty(); });
      job = waiting_.front();
      waiting_.pop_front();
    }
    job->deflated = deflate_job(stream, *job);
    job->queue->mark_done(job);
  }
}

bool DeflatePool::deflate_job(z_stream& stream, DeflateJob& job) {
  if (deflateReset(&stream) != Z_OK) return false;
  if (job.dictionary > 0) {
    auto* dictionary = reinterpret_cast<const Bytef*>(job.block() - job.dictionary);
    if (deflateSetDictionary(&stream, dictionary, static_cast<uInt>(job.dictionary)) != Z_OK) return false;
  }
  if (job.output_capacity == 0) grow_output(job, deflate_block / 2);
  stream.next_in = reinterpret_cast<Bytef*>(job.block());
  stream.avail_in = static_cast<uInt>(job.size);
  const int mode = job.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    stream.next_out = job.output.get() + job.output_size;
    stream.avail_out = static_cast<uInt>(job.output_capacity - job.output_size);
    int status = deflate(&stream, mode);
    if (status == Z_STREAM_ERROR) return false;
    job.output_size = job.output_capacity - stream.avail_out;
    // Done when the flush fitted, or at the end of the stream.
    if (job.last ? status == Z_STREAM_END : stream.avail_out != 0) break;
    grow_output(job, 2 * job.output_capacity);
  }
  job.crc = static_cast<std::uint32_t>(crc32_gzip_refl(0, reinterpret_cast<unsigned char*>(job.block()), job.size));
  return true;
}

void DeflatePool::grow_output(DeflateJob& job, std::size_t capacity) {
  std::unique_ptr<unsigned char[]> larger(new unsigned char[capacity]);
  if (job.output_size > 0) std::memcpy(larger.get(), job.output.get(), job.output_size);
  job.output = std::move(larger);
  job.output_capacity = capacity;
}

}  // namespace prv::internal
