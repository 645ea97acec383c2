// Opening a trace's record file for reading and creating an output trace's record file, plain
// or gzip-compressed as the trace's PathBuilder says, behind one byte-stream interface each.
//
// Both interfaces move whole blocks: a reader fills a caller's block, a writer hands full
// blocks of its buffer to its sink. Gzip work therefore sits behind one virtual call per block
// and runs on threads of its own: a compressed trace is inflated on a reader thread a few
// blocks ahead of its caller, and a compressed output is deflated in independent blocks by a
// pool of threads. Every queue between them is bounded, so memory stays flat at any trace size.
//
// The streams behind the two interfaces live in files of their own, private to libs/prv:
// file_stream (plain files), gzip_reader, read_ahead, gzip_writer (one zlib stream on the
// writing thread), deflate_pool and parallel_gzip_writer (blocks deflated on threads), with
// gzip_format and gzip_thread shared by the gzip ones. A machine short of threads gets the same
// bytes, slower: work whose thread does not start runs on the thread that asked for it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/error.h"
#include "libs/support/result.h"

namespace prv {

/// A byte stream over a record file. Compressed files are read to the end of their last gzip
/// member; damaged, truncated or non-gzip data is a read failure, never a silent end, and comes
/// after every byte inflated before it. A reader is used by one thread at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  /// Reads up to `size` bytes into `data`: at least one unless at the end of the stream, where
  /// it gives 0. Failures are the OS error or, for gzip data, "invalid gzip header", "corrupt
  /// deflate stream", "corrupt gzip stream does not have a matching checksum" or "unexpected
  /// end of file"; a failed stream keeps failing.
  virtual support::Result<std::size_t> read(char* data, std::size_t size) = 0;
};
using ByteReaderPtr = std::unique_ptr<ByteReader>;

/// A buffered byte stream into a new file. `write_all` only copies into a large buffer; full
/// buffers go to the sink (the file, or the gzip encoder before it) in one call. The first
/// failure is sticky: every later operation reports it again. A failure that a compressing
/// thread meets (writing the file included) is reported by the next write_all, flush or
/// finish, and by every one after it. A writer is used by one thread at a time.
///
/// `finish` completes the file (flush, final deflate block and gzip trailer, close) and reports
/// any failure; callers finish explicitly and check. Destroying an unfinished writer completes
/// it best effort, for error paths only.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  /// Buffers `data`; a failure of a write it causes is returned (the OS error).
  support::Result<void> write_all(std::string_view data) {
    // A relaxed load is a plain read here; it sends the write after a failure on another
    // thread down the slow path, which reports it.
    if (data.size() > static_cast<std::size_t>(end_ - cur_) || async_failed_.load(std::memory_order_relaxed)) {
      return write_slow(data);
    }
    std::memcpy(cur_, data.data(), data.size());
    cur_ += data.size();
    return support::ok();
  }
  /// The most that one `write_into` may write.
  static constexpr std::size_t max_write_into = 16384;
  /// Buffers what `fill` prints, letting it print straight into the buffer: for printers that
  /// would otherwise build each line aside only to copy it. `fill(char* at)` writes at most
  /// `max_size` bytes (at most `max_write_into`) from `at` and returns the end of what it
  /// wrote; it must not fail. Failures as write_all.
  template <class Fill>
  support::Result<void> write_into(std::size_t max_size, Fill&& fill) {
    if (max_size > static_cast<std::size_t>(end_ - cur_) || async_failed_.load(std::memory_order_relaxed)) {
      return write_into_slow(max_size, fill);
    }
    cur_ = fill(cur_);
    return support::ok();
  }
  /// Pushes everything written so far into the file (compressed: a sync flush, no trailer), so
  /// that the file read now holds every byte written.
  support::Result<void> flush();
  /// Completes the file: flush, final deflate block and trailer when compressed, close. Once
  /// finished, a writer takes no more data (writes fail with "writing to a finished file").
  support::Result<void> finish();

 protected:
  /// Where the buffer lives: allocated here, `capacity` bytes, or lent by the final class
  /// through lend_buffer before the first write.
  enum class Buffer { owned, lent };
  explicit ByteWriter(std::size_t capacity, Buffer buffer = Buffer::owned);
  /// Takes the next bytes of the stream: a full buffer, whatever a flush pushes, or a block
  /// written whole because it is at least `capacity` bytes.
  virtual support::Result<void> consume(std::string_view block) = 0;
  /// Makes everything consumed so far reach the file.
  virtual support::Result<void> sync() = 0;
  /// Ends the stream after everything was consumed (nothing more after a failure), and closes
  /// the file.
  virtual support::Result<void> complete() = 0;
  /// For the destructors of the final classes: completes an unfinished writer, ignoring
  /// failures, since a destructor has nobody to report them to.
  void finish_on_drop();
  /// True once an operation failed; `complete` then only releases the file.
  bool failed() const { return failed_; }
  /// Points the writes that follow at `room` bytes at `data`, memory the final class owns;
  /// consume then gets blocks of it. Only from the constructor, consume or sync.
  void lend_buffer(char* data, std::size_t room);
  /// From any thread: records a failure met off the writing thread, for the next write_all,
  /// flush or finish to report. The first one recorded is kept.
  void fail_async(const support::Error& error);
  /// fail_async with "out of memory", allocating nothing.
  void fail_async_out_of_memory() noexcept;

 private:
  support::Result<void> write_slow(std::string_view data);
  // Once per buffer (or after a failure): the print goes aside, then through write_slow.
  template <class Fill>
  [[gnu::noinline]] support::Result<void> write_into_slow(std::size_t max_size, Fill& fill) {
    assert(max_size <= max_write_into);
    (void)max_size;
    char aside[max_write_into];
    const char* end = fill(aside);
    return write_slow(std::string_view(aside, static_cast<std::size_t>(end - aside)));
  }
  support::Result<void> drain();
  support::Result<void> usable();
  support::Result<void> fail(support::Error error);
  support::Result<void> failure() const;

  std::unique_ptr<char[]> owned_;
  char* begin_ = nullptr;  // the bytes from here to cur_ are not consumed yet
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t capacity_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  int failure_code_ = 0;     // errno of the first failure, 0 when it was no OS error
  std::string failure_text_;  // its display otherwise
  std::atomic<bool> async_failed_{false};
  std::mutex async_mutex_;  // guards the two fields below
  int async_code_ = 0;
  std::string async_text_;
};
using ByteWriterPtr = std::unique_ptr<ByteWriter>;

/// The failure of opening a trace for reading.
class TraceFilesError final : public support::ErrorValue {
 public:
  enum class Kind { FileNotFound, Io, Anyhow };

  static TraceFilesError file_not_found(std::string path);
  static TraceFilesError io(int os_code);
  static TraceFilesError anyhow(support::Error chain);

  Kind kind() const { return kind_; }
  /// "file not found {path}"; Io: the OS error's text; Anyhow: the chain's display.
  void print(std::string& out) const override;
  /// `FileNotFound("t.prv.gz")`, `Io(Os { ... })`, `Anyhow(<chain debug>)`.
  void print_debug(std::string& out) const override;
  /// Nothing for FileNotFound; the held error's own next cause otherwise.
  const support::ErrorValue* source() const override;

  /// This error as the innermost link of a chain under `context`.
  support::Error into_context(std::string context) &&;

 private:
  Kind kind_ = Kind::FileNotFound;
  std::string path_;
  std::unique_ptr<support::OsError> os_;
  std::unique_ptr<support::Error> chain_;
};

/// Opens the builder's record file (plain or gzip by its flag): FileNotFound when nothing is
/// there (a dangling link included), Anyhow ("reading file metadata" over the OS error) when
/// that cannot be found out, Io when the open fails. A directory opens and fails at its first
/// read; so does data that is not gzip.
support::Result<ByteReaderPtr, TraceFilesError> open_prv_reader(const kelmotra_utils::PathBuilder& paths);

/// Creates (truncating, mode 0666 & ~umask) the builder's record file; failures are the OS error
/// under "creating output prv file". Compressed: one gzip member, header 1f 8b 08 00 00000000
/// 00 ff, level 6, deflated by default_gzip_threads() threads.
support::Result<ByteWriterPtr> create_prv_writer(const kelmotra_utils::PathBuilder& paths);

/// The threads that deflate gzip outputs: std::thread::hardware_concurrency(), or the CPUs the
/// process may run on when they are fewer; at least 1 and at most 32 (one writing thread cannot
/// feed more, and each takes about 1.7 MiB of address space: its stack, its encoder and two
/// blocks in flight).
std::size_t default_gzip_threads();

namespace internal {
/// The CPUs this process may run on: std::thread::hardware_concurrency(), or the affinity mask's
/// count (taskset, a container's cpuset) when it is fewer; 0 when neither is known.
std::size_t usable_cpus();
}  // namespace internal

/// Creates (truncating, mode 0666 & ~umask) `path` as a writer, gzip-compressed or plain; a
/// failure is the OS error alone, for the caller's context, or "out of memory". A compressed
/// stream is one gzip member either way; `gzip_threads` 0 deflates it on the writing thread as
/// one zlib stream, any other count in 256 KiB blocks, each with the 32 KiB before it as
/// dictionary, on a pool of that many threads that every writer asking for the same count
/// shares. The decompressed bytes are the same; the compressed ones differ between 0 and the
/// other counts, never among those. A pool runs with the threads that started, the writing
/// thread deflating when none did.
support::Result<ByteWriterPtr> create_file_writer(const std::filesystem::path& path, bool compressed,
                                                  std::size_t gzip_threads = default_gzip_threads());

}  // namespace prv
