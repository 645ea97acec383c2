#include "libs/prv/trace_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace prv {
namespace {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

// Large blocks keep system calls and virtual calls far below one per record.
constexpr std::size_t write_buffer_size = 256 * 1024;
constexpr std::size_t gzip_input_size = 128 * 1024;
constexpr std::size_t gzip_output_size = 128 * 1024;
// zlib counts in 32-bit unsigned; larger blocks are fed in pieces.
constexpr std::size_t zlib_piece = std::size_t{1} << 30;
// 15-bit window, +16 for the gzip wrapper instead of zlib's.
constexpr int gzip_window_bits = 15 + 16;
constexpr int gzip_level = 6;
constexpr int gzip_mem_level = 8;
constexpr int gzip_os_unknown = 255;

// Owns a file descriptor; closing explicitly reports the failure, the destructor does not.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    // Only reached without an explicit close: on error paths or for readers, where a close
    // failure changes nothing already read.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  Result<void> close() {
    int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is gone even when close fails, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0) return Error::last_os_error();
    return support::ok();
  }

 private:
  int fd_;
};

Result<void> write_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return support::ok();
}

Result<std::size_t> read_fd(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::last_os_error();
  }
}

// A failure a stream keeps returning: an OS error code, or a fixed message.
struct StickyFailure {
  int code = 0;
  const char* message = nullptr;
  bool failed() const { return code != 0 || message != nullptr; }
  Error error() const { return code != 0 ? Error::os(code) : Error::msg(message); }
  Error set(const Error& os_error) {
    code = os_error.root_os_code();
    if (code == 0) code = EIO;
    return error();
  }
  Error set(const char* text) {
    message = text;
    return error();
  }
};

class FileReader final : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* data, std::size_t size) override {
    if (failure_.failed()) return failure_.error();
    auto n = read_fd(fd_.get(), data, size);
    if (!n) failure_.set(n.error());
    return n;
  }

 private:
  UniqueFd fd_;
  StickyFailure failure_;
};

// Inflates every gzip member of the file in turn, as `gzip -d` does, straight into the
// caller's block. The end of the file is only a good end between members.
class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(int fd) : fd_(fd), input_(new unsigned char[gzip_input_size]) {}
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() override {
    if (initialized_) inflateEnd(&stream_);
  }

  Result<void> init() {
    if (inflateInit2(&stream_, gzip_window_bits) != Z_OK) return Error::msg("cannot start the gzip decoder");
    initialized_ = true;
    watch_header();
    return support::ok();
  }

  Result<std::size_t> read(char* data, std::size_t size) override {
    if (failure_.failed()) return failure_.error();
    if (size == 0 || finished_) return std::size_t{0};
    if (size > zlib_piece) size = zlib_piece;
    stream_.next_out = reinterpret_cast<unsigned char*>(data);
    stream_.avail_out = static_cast<uInt>(size);
    for (;;) {
      std::size_t produced = size - stream_.avail_out;
      if (stream_.avail_in == 0 && !eof_) {
        auto filled = fill();
        if (!filled) return failure_.set(filled.error());
      }
      if (stream_.avail_in == 0) {
        // Hand out what this call made first; the next call reports how the stream ended.
        if (produced > 0) return produced;
        if (in_member_) return failure_.set("unexpected end of file");
        finished_ = true;
        return std::size_t{0};
      }
      in_member_ = true;
      int status = inflate(&stream_, Z_NO_FLUSH);
      produced = size - stream_.avail_out;
      if (status == Z_STREAM_END) {
        // Another member may follow; it starts with the next input byte.
        in_member_ = false;
        inflateReset(&stream_);
        watch_header();
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return failure_.set(describe(status));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Result<void> fill() {
    auto n = read_fd(fd_.get(), reinterpret_cast<char*>(input_.get()), gzip_input_size);
    if (!n) return std::move(n).error();
    if (*n == 0) eof_ = true;
    stream_.next_in = input_.get();
    stream_.avail_in = static_cast<uInt>(*n);
    return support::ok();
  }

  // zlib forgets the header record on every reset.
  void watch_header() {
    header_ = gz_header{};
    inflateGetHeader(&stream_, &header_);
  }

  const char* describe(int status) const {
    if (status == Z_MEM_ERROR) return "out of memory in the gzip decoder";
    if (header_.done != 1) return "invalid gzip header";
    std::string_view message = stream_.msg != nullptr ? stream_.msg : "";
    if (message == "incorrect data check" || message == "incorrect length check") {
      return "corrupt gzip stream does not have a matching checksum";
    }
    return "corrupt deflate stream";
  }

  UniqueFd fd_;
  std::unique_ptr<unsigned char[]> input_;
  z_stream stream_{};
  gz_header header_{};
  bool initialized_ = false;
  bool eof_ = false;
  bool in_member_ = true;  // an empty file is no gzip stream either
  bool finished_ = false;
  StickyFailure failure_;
};

class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(int fd) : ByteWriter(write_buffer_size), fd_(fd) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() override { finish_on_drop(); }

 protected:
  Result<void> consume(std::string_view block) override { return write_fd(fd_.get(), block.data(), block.size()); }
  Result<void> sync() override { return support::ok(); }
  Result<void> complete() override { return fd_.close(); }

 private:
  UniqueFd fd_;
};

// One gzip member with the fixed header 1f 8b 08 00 00000000 00 ff: no name, time 0, OS
// unknown; at level 6 zlib writes extra flags 0 itself.
class GzipWriter final : public ByteWriter {
 public:
  explicit GzipWriter(int fd)
      : ByteWriter(write_buffer_size), fd_(fd), output_(new unsigned char[gzip_output_size]) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override {
    finish_on_drop();
    end_encoder();
  }

  Result<void> init() {
    if (deflateInit2(&stream_, gzip_level, Z_DEFLATED, gzip_window_bits, gzip_mem_level, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return Error::msg("cannot start the gzip encoder");
    }
    initialized_ = true;
    header_.os = gzip_os_unknown;
    // zlib keeps a pointer to the header until it has written it.
    if (deflateSetHeader(&stream_, &header_) != Z_OK) return Error::msg("cannot start the gzip encoder");
    return support::ok();
  }

 protected:
  Result<void> consume(std::string_view block) override {
    while (block.size() > zlib_piece) {
      if (auto pumped = pump(block.substr(0, zlib_piece), Z_NO_FLUSH); !pumped) return pumped;
      block.remove_prefix(zlib_piece);
    }
    return pump(block, Z_NO_FLUSH);
  }
  Result<void> sync() override { return pump({}, Z_SYNC_FLUSH); }
  Result<void> complete() override {
    Result<void> ended = support::ok();
    if (!failed() && initialized_) ended = pump({}, Z_FINISH);
    end_encoder();
    Result<void> closed = fd_.close();
    if (!ended) return ended;
    return closed;
  }

 private:
  // Runs the encoder over `input`; compressed bytes are written out a full buffer at a time,
  // and all of them when `mode` flushes or finishes.
  Result<void> pump(std::string_view input, int mode) {
    stream_.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      stream_.next_out = output_.get() + used_;
      stream_.avail_out = static_cast<uInt>(gzip_output_size - used_);
      int status = deflate(&stream_, mode);
      if (status == Z_STREAM_ERROR) return Error::msg("gzip encoder failed");
      used_ = gzip_output_size - stream_.avail_out;
      if (used_ == gzip_output_size) {
        if (auto written = write_output(); !written) return written;
        continue;  // a full output buffer may hide more pending output
      }
      if (mode == Z_FINISH ? status == Z_STREAM_END : stream_.avail_in == 0) break;
    }
    if (mode == Z_NO_FLUSH) return support::ok();
    return write_output();
  }

  Result<void> write_output() {
    std::size_t size = std::exchange(used_, 0);
    return write_fd(fd_.get(), reinterpret_cast<const char*>(output_.get()), size);
  }

  void end_encoder() {
    if (initialized_) deflateEnd(&stream_);
    initialized_ = false;
  }

  UniqueFd fd_;
  std::unique_ptr<unsigned char[]> output_;
  std::size_t used_ = 0;
  z_stream stream_{};
  gz_header header_{};
  bool initialized_ = false;
};

}  // namespace

ByteWriter::ByteWriter(std::size_t capacity)
    : buffer_(new char[capacity]), cur_(buffer_.get()), end_(buffer_.get() + capacity), capacity_(capacity) {}

Result<void> ByteWriter::write_slow(std::string_view data) {
  if (failed_ || finished_) return failure();
  std::size_t room = static_cast<std::size_t>(end_ - cur_);
  std::memcpy(cur_, data.data(), room);
  cur_ += room;
  data.remove_prefix(room);
  if (auto drained = drain(); !drained) return drained;
  // A block as large as the buffer gains nothing from a copy.
  if (data.size() >= capacity_) {
    if (auto consumed = consume(data); !consumed) return fail(std::move(consumed).error());
    return support::ok();
  }
  std::memcpy(cur_, data.data(), data.size());
  cur_ += data.size();
  return support::ok();
}

Result<void> ByteWriter::drain() {
  std::size_t size = static_cast<std::size_t>(cur_ - buffer_.get());
  cur_ = buffer_.get();
  if (size == 0) return support::ok();
  if (auto consumed = consume({buffer_.get(), size}); !consumed) return fail(std::move(consumed).error());
  return support::ok();
}

Result<void> ByteWriter::flush() {
  if (failed_ || finished_) return failure();
  if (auto drained = drain(); !drained) return drained;
  if (auto synced = sync(); !synced) return fail(std::move(synced).error());
  return support::ok();
}

Result<void> ByteWriter::finish() {
  if (finished_) return failed_ ? failure() : support::ok();
  Result<void> drained = failed_ ? failure() : drain();
  finished_ = true;
  // Every later write takes the slow path, which refuses it.
  end_ = cur_;
  // Completing also closes the file, so it runs after a failure too.
  Result<void> completed = complete();
  if (!drained) return drained;
  if (!completed) return fail(std::move(completed).error());
  return support::ok();
}

void ByteWriter::finish_on_drop() {
  if (finished_) return;
  // A destructor cannot report; callers that care have called finish() already.
  (void)finish();
}

Result<void> ByteWriter::fail(Error error) {
  if (!failed_) {
    failed_ = true;
    failure_code_ = error.root_os_code();
    if (failure_code_ == 0) failure_text_ = error.display();
  }
  end_ = cur_;
  return error;
}

Result<void> ByteWriter::failure() const {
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
  if (fd < 0) return TraceFilesError::io(errno);
  if (!paths.compressed()) return ByteReaderPtr(std::make_unique<FileReader>(fd));
  auto reader = std::make_unique<GzipReader>(fd);
  if (auto started = reader->init(); !started) return TraceFilesError::anyhow(std::move(started).error());
  return ByteReaderPtr(std::move(reader));
}

Result<ByteWriterPtr> create_file_writer(const fs::path& path, bool compressed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::last_os_error();
  if (!compressed) return ByteWriterPtr(std::make_unique<FileWriter>(fd));
  auto writer = std::make_unique<GzipWriter>(fd);
  if (auto started = writer->init(); !started) return std::move(started).error();
  return ByteWriterPtr(std::move(writer));
}

Result<ByteWriterPtr> create_prv_writer(const kelmotra_utils::PathBuilder& paths) {
  auto writer = create_file_writer(paths.prv_path(), paths.compressed());
  if (!writer) return std::move(writer).error().context("creating output prv file");
  return writer;
}

}  // namespace prv
