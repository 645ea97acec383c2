/*
 * Buffers bytes for writers, reports trace-file errors, and opens trace files for reading or
 * writing. ByteWriter keeps a buffer between begin_, cur_ and end_: write_slow fills the room,
 * drains it to consume and repeats; flush also calls sync, and finish drains and then runs
 * complete. A failure is recorded once, in failed_ or, from another thread, under async_mutex_.
 * Setting end_ to cur_ leaves no room, so later writes take the slow path and usable refuses them.
 * The open and create functions choose a plain, gzip, read-ahead or parallel gzip stream from the
 * compressed flag.
 */
#include "libs/prv/trace_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "libs/prv/deflate_pool.h"
#include "libs/prv/file_stream.h"
#include "libs/prv/gzip_reader.h"
#include "libs/prv/gzip_writer.h"
#include "libs/prv/parallel_gzip_writer.h"
#include "libs/prv/read_ahead.h"
#include "libs/support/program.h"

namespace prv {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

// With Buffer::owned the writer allocates capacity bytes and lends them to itself; otherwise no
// buffer is lent here.
ByteWriter::ByteWriter(std::size_t capacity, Buffer buffer) : capacity_(capacity) {
  if (buffer == Buffer::owned) {
    owned_.reset(new char[capacity]);
    lend_buffer(owned_.get(), capacity);
  }
}

void ByteWriter::lend_buffer(char* data, std::size_t room) {
  begin_ = cur_ = data;
  end_ = data + room;
}

// Example with capacity_ 12 and 10 bytes of room: 25 bytes are written by copying 10 and draining.
// The remaining 15 exceed the emptied buffer, so they go to consume directly. With capacity_ 16,
// they would be copied instead.
Result<void> ByteWriter::write_slow(std::string_view data) {
  if (auto ok = usable(); !ok) return ok;
  for (;;) {
    std::size_t room = static_cast<std::size_t>(end_ - cur_);
    if (data.size() <= room) {
      std::memcpy(cur_, data.data(), data.size());
      cur_ += data.size();
      return support::ok();
    }
    // A block as large as the buffer gains nothing from a copy.
    if (cur_ == begin_ && data.size() >= capacity_) {
      if (auto consumed = consume(data); !consumed) return fail(std::move(consumed).error());
      return support::ok();
    }
    std::memcpy(cur_, data.data(), room);
    cur_ += room;
    data.remove_prefix(room);
    if (auto drained = drain(); !drained) return drained;
  }
}

Result<void> ByteWriter::drain() {
  std::string_view block(begin_, static_cast<std::size_t>(cur_ - begin_));
  // The same room again, unless consume lends another.
  cur_ = begin_;
  // An empty buffer is never passed to consume.
  if (block.empty()) return support::ok();
  if (auto consumed = consume(block); !consumed) return fail(std::move(consumed).error());
  return support::ok();
}

// Fails when the writer is finished, failed, or a thread failed for it.
Result<void> ByteWriter::usable() {
  if (failed_ || finished_) return failure();
  if (!async_failed_.load(std::memory_order_acquire)) return support::ok();
  std::lock_guard lock(async_mutex_);
  // The thread's failure becomes this writer's own failure, so later calls report it through
  // failure() without taking the lock.
  return fail(async_code_ != 0 ? Error::os(async_code_) : Error::msg(async_text_));
}

Result<void> ByteWriter::flush() {
  if (auto ok = usable(); !ok) return ok;
  if (auto drained = drain(); !drained) return drained;
  // drain records its own errors; sync's error is recorded here.
  if (auto synced = sync(); !synced) return fail(std::move(synced).error());
  // Checking again catches a failure that a thread reported while draining or syncing.
  return usable();
}

Result<void> ByteWriter::finish() {
  // A repeated finish neither drains nor completes again; it returns success or the recorded
  // failure.
  if (finished_) return failed_ ? failure() : support::ok();
  Result<void> drained = usable();
  if (drained) drained = drain();
  finished_ = true;
  // Every later write takes the slow path, which refuses it.
  end_ = cur_;
  // Completing also closes the file, so it runs after a failure too.
  Result<void> completed = complete();
  // The drain's error takes precedence; when both fail, complete's error is dropped.
  if (!drained) return drained;
  if (!completed) return fail(std::move(completed).error());
  if (async_failed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(async_mutex_);
    return fail(async_code_ != 0 ? Error::os(async_code_) : Error::msg(async_text_));
  }
  return support::ok();
}

void ByteWriter::finish_on_drop() {
  if (finished_) return;
  // A destructor cannot report; callers that care have called finish() already.
  (void)finish();
}

void ByteWriter::fail_async(const Error& error) {
  std::lock_guard lock(async_mutex_);
  // Only the first failure from a thread is kept.
  if (async_failed_.load(std::memory_order_relaxed)) return;
  async_code_ = error.root_os_code();
  if (async_code_ == 0) async_text_ = error.display();
  async_failed_.store(true, std::memory_order_release);
}

void ByteWriter::fail_async_out_of_memory() noexcept {
  std::lock_guard lock(async_mutex_);
  if (async_failed_.load(std::memory_order_relaxed)) return;
  async_code_ = 0;
  // Short enough for std::string's inline buffer: no allocation.
  async_text_ = support::out_of_memory_text;
  async_failed_.store(true, std::memory_order_release);
}

Result<void> ByteWriter::fail(Error error) {
  // Only the first error is recorded, but every error is still returned to the caller.
  if (!failed_) {
    failed_ = true;
    failure_code_ = error.root_os_code();
    if (failure_code_ == 0) failure_text_ = error.display();
  }
  end_ = cur_;
  return error;
}

Result<void> ByteWriter::failure() const {
  // usable calls this for a finished writer too, so an unfailed writer gets this message.
  if (!failed_) return Error::msg("writing to a finished file");
  if (failure_code_ != 0) return Error::os(failure_code_);
  return Error::msg(failure_text_);
}

TraceFilesError TraceFilesError::file_not_found(std::string path) {
  TraceFilesError error;
  error.kind_ = Kind::FileNotFound;
  error.path_ = std::move(path);
  return error;
}

TraceFilesError TraceFilesError::io(int os_code) {
  TraceFilesError error;
  error.kind_ = Kind::Io;
  error.os_ = std::make_unique<support::OsError>(os_code);
  return error;
}

TraceFilesError TraceFilesError::anyhow(Error chain) {
  TraceFilesError error;
  error.kind_ = Kind::Anyhow;
  error.chain_ = std::make_unique<Error>(std::move(chain));
  return error;
}

void TraceFilesError::print(std::string& out) const {
  switch (kind_) {
    case Kind::FileNotFound:
      out += "file not found ";
      out += path_;
      return;
    case Kind::Io: os_->print(out); return;
    case Kind::Anyhow: chain_->print(out); return;
  }
}

void TraceFilesError::print_debug(std::string& out) const {
  switch (kind_) {
    case Kind::FileNotFound:
      out += "FileNotFound(";
      support::append_debug_quoted(path_, out);
      break;
    case Kind::Io:
      out += "Io(";
      os_->print_debug(out);
      break;
    case Kind::Anyhow:
      out += "Anyhow(";
      chain_->print_debug(out);
      break;
  }
  out += ')';
}

const support::ErrorValue* TraceFilesError::source() const {
  switch (kind_) {
    case Kind::FileNotFound: return nullptr;
    case Kind::Io: return os_->source();
    case Kind::Anyhow: return chain_->source();
  }
  return nullptr;
}

Error TraceFilesError::into_context(std::string context) && {
  return Error::with_context(std::make_unique<TraceFilesError>(std::move(*this)), std::move(context));
}

Result<ByteReaderPtr, TraceFilesError> open_prv_reader(const kelmotra_utils::PathBuilder& paths) {
  const fs::path& path = paths.prv_path();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    int code = errno;
    // stat follows links, so a dangling link is not found either.
    if (code == ENOENT) return TraceFilesError::file_not_found(kelmotra_utils::display_path(path));
    return TraceFilesError::anyhow(Error::os(code).context("reading file metadata"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failure to open after a successful stat is reported with its code alone.
  if (fd < 0) return TraceFilesError::io(errno);
  if (!paths.compressed()) return internal::make_file_reader(fd);
  // Compressed traces are inflated by the gzip reader, wrapped in a read-ahead reader.
  return internal::make_read_ahead_reader(internal::make_gzip_reader(fd));
}

std::size_t internal::usable_cpus() {
  // hardware_concurrency may return 0. A smaller affinity mask narrows the count: 64 hardware
  // threads with 8 allowed CPUs gives 8.
  std::size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const auto usable = static_cast<std::size_t>(CPU_COUNT(&allowed));
    if (usable > 0 && (cpus == 0 || usable < cpus)) cpus = usable;
  }
  return cpus;
}

std::size_t default_gzip_threads() {
  // More deflating threads than CPUs would only take turns on them.
  return std::clamp<std::size_t>(internal::usable_cpus(), 1, internal::max_gzip_threads);
}

Result<ByteWriterPtr> create_file_writer(const fs::path& path, bool compressed, std::size_t gzip_threads) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::last_os_error();
  if (!compressed) return internal::make_file_writer(fd);
  // Zero threads selects the single-threaded gzip writer; otherwise the count is capped at
  // max_gzip_threads.
  if (gzip_threads > 0) {
    auto* pool = internal::DeflatePool::with_threads(std::min(gzip_threads, internal::max_gzip_threads));
    if (pool == nullptr) {
      ::close(fd);
      return support::out_of_memory();
    }
    return internal::make_parallel_gzip_writer(fd, *pool);
  }
  return internal::make_gzip_writer(fd);
}

Result<ByteWriterPtr> create_prv_writer(const kelmotra_utils::PathBuilder& paths) {
  // The gzip thread count is left to create_file_writer's default.
  auto writer = create_file_writer(paths.prv_path(), paths.compressed());
  if (!writer) return std::move(writer).error().context("creating output prv file");
  return writer;
}

}  // namespace prv
