#include "libs/prv/deflate_pool.h"

#include <isa-l/crc.h>

#include <new>

#include "libs/prv/gzip_thread.h"

namespace prv::internal {

int DeflateStream::init() {
  int status = deflateInit2(&stream_, gzip_level, Z_DEFLATED, raw_window_bits, gzip_mem_level, Z_DEFAULT_STRATEGY);
  ready_ = status == Z_OK;
  return status;
}

void DeflateStream::end() {
  if (ready_) deflateEnd(&stream_);
  ready_ = false;
}

DeflatePool* DeflatePool::with_threads(std::size_t threads) {
  static std::mutex mutex;
  static DeflatePool* pools[max_gzip_threads + 1] = {};
  std::lock_guard lock(mutex);
  DeflatePool*& pool = pools[threads];
  if (pool == nullptr) {
    try {
      pool = new DeflatePool(threads);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    pool->start();
  }
  return pool;
}

DeflatePool::DeflatePool(std::size_t threads) : streams_(new DeflateStream[threads]), wanted_(threads) {
  threads_.reserve(threads);
}

// As many threads as start, each with its encoder: a machine short of threads or of memory for
// an encoder gets a pool that runs on fewer.
void DeflatePool::start() {
  for (std::size_t i = 0; i < wanted_; ++i) {
    DeflateStream& stream = streams_[i];
    if (stream.init() != Z_OK) break;
    auto thread = support::Thread::start([this, &stream] { work(stream.get()); });
    if (!thread) {
      stream.end();
      break;
    }
    threads_.push_back(std::move(*thread));
  }
  max_in_flight_ = 2 * threads_.size() + 2;
}

DeflateJob* DeflatePool::take_job() {
  std::unique_lock lock(mutex_);
  if (free_ == nullptr) {
    lock.unlock();
    try {
      take_injected_failure(GzipWork::new_block);
      return new DeflateJob;
    } catch (const std::bad_alloc&) {
    }
    // Short of memory: the pool goes on with the jobs it has, each back once written.
    lock.lock();
    room_.wait(lock, [&] { return free_ != nullptr || in_flight_ == 0; });
    if (free_ == nullptr) return nullptr;
  }
  return std::exchange(free_, free_->next_waiting);
}

void DeflatePool::give_back(DeflateJob* job) {
  std::lock_guard lock(mutex_);
  job->next_waiting = free_;
  free_ = job;
}

void DeflatePool::admit() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return in_flight_ < max_in_flight_; });
  ++in_flight_;
}

void DeflatePool::retire(DeflateJob* job) {
  std::lock_guard lock(mutex_);
  job->next_waiting = free_;
  free_ = job;
  --in_flight_;
  // Wakes writers waiting for room and those waiting for a job.
  room_.notify_all();
}

void DeflatePool::queue(DeflateJob* job) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(job);
  work_.notify_one();
}

void DeflatePool::work(z_stream& stream) {
  for (;;) {
    DeflateJob* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !waiting_.empty(); });
      job = waiting_.pop_front();
    }
    deflate_job(stream, *job);
    job->queue->mark_done(job);
  }
}

void DeflatePool::deflate_job(z_stream& stream, DeflateJob& job) {
  try {
    take_injected_failure(GzipWork::deflate);
    job.outcome = deflate_into(stream, job) ? DeflateJob::Outcome::deflated : DeflateJob::Outcome::encoder_failed;
  } catch (const std::bad_alloc&) {
    // The stream is reset before its next block, so it stays usable.
    job.outcome = DeflateJob::Outcome::out_of_memory;
  }
}

bool DeflatePool::deflate_into(z_stream& stream, DeflateJob& job) {
  if (deflateReset(&stream) != Z_OK) return false;
  if (job.dictionary > 0) {
    auto* dictionary = reinterpret_cast<const Bytef*>(job.block() - job.dictionary);
    if (deflateSetDictionary(&stream, dictionary, static_cast<uInt>(job.dictionary)) != Z_OK) return false;
  }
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
    // The first growth is to the most a block can take (stored blocks and the sync flush's
    // empty one), so a block that does not compress grows its job once.
    grow_output(job, std::max<std::size_t>(compressBound(static_cast<uLong>(job.size)) + 16, 2 * job.output_capacity));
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
