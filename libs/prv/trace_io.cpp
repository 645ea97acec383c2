#include "libs/prv/trace_io.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "libs/support/program.h"

namespace prv {
namespace {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

// Large blocks keep system calls and virtual calls far below one per record.
constexpr std::size_t write_buffer_size = 256 * 1024;
constexpr std::size_t gzip_input_size = 256 * 1024;
constexpr std::size_t gzip_output_size = 128 * 1024;
// Inflated blocks waiting for the caller: enough to ride out the caller's slow stretches.
constexpr std::size_t read_ahead_block = 256 * 1024;
constexpr std::size_t read_ahead_blocks = 8;
// Parallel deflate: the stream is cut into blocks, each deflated with the 32 KiB before it as
// dictionary, so it loses almost nothing against one stream (a few bytes of sync flush per
// block) and can go to any thread.
constexpr std::size_t deflate_block = 256 * 1024;
constexpr std::size_t deflate_window = 32 * 1024;
constexpr std::size_t max_gzip_threads = 32;
// zlib counts in 32-bit unsigned; larger blocks are fed in pieces.
constexpr std::size_t zlib_piece = std::size_t{1} << 30;
// 15-bit window, +16 for the gzip wrapper instead of zlib's; negative for raw deflate.
constexpr int gzip_window_bits = 15 + 16;
constexpr int raw_window_bits = -15;
constexpr int gzip_level = 6;
constexpr int gzip_mem_level = 8;
constexpr int gzip_os_unknown = 255;
// No name, time 0, extra flags 0 (what zlib writes for level 6), OS unknown.
constexpr unsigned char gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// Gzip header flags (RFC 1952).
constexpr unsigned gzip_flag_hcrc = 0x02;
constexpr unsigned gzip_flag_extra = 0x04;
constexpr unsigned gzip_flag_name = 0x08;
constexpr unsigned gzip_flag_comment = 0x10;
constexpr unsigned gzip_flags_reserved = 0xe0;

// A thread for the gzip work. No input makes starting one fail, so failing is an internal
// failure.
template <class Body>
std::thread start_thread(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    support::internal_failure(std::string("cannot start a gzip thread: ") + error.what());
  }
}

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

Result<void> write_fd(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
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

Result<std::size_t> read_fd(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::last_os_error();
  }
}

// A failure a stream keeps returning: an OS error code, or a message.
class StickyFailure {
 public:
  bool failed() const { return code_ != 0 || !message_.empty(); }
  Error error() const { return code_ != 0 ? Error::os(code_) : Error::msg(message_); }
  Error set(const Error& error) {
    code_ = error.root_os_code();
    if (code_ == 0) message_ = error.display();
    return this->error();
  }

 private:
  int code_ = 0;
  std::string message_;
};

// ---------------------------------------------------------------------------------------------
// Reading.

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

// Inflates every gzip member of the file in turn, as `gzip -d` does. The end of the file is
// only a good end between members. isa-l inflates the deflate data, about three times as fast
// as zlib; headers and trailers are read here with zlib's checks, made at the same points, so
// a damaged file fails as it always did: a bad magic, method, reserved flag or header CRC is
// "invalid gzip header", a CRC-32 or length that does not match the data is the checksum
// failure, and data that stops early is "unexpected end of file".
class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(int fd)
      : fd_(fd), input_(new unsigned char[gzip_input_size]), inflater_(std::make_unique<inflate_state>()) {
    isal_inflate_init(inflater_.get());
  }

  Result<std::size_t> read(char* data, std::size_t size) override {
    if (failure_.failed()) return failure_.error();
    std::size_t produced = 0;
    while (produced < size && part_ != Part::end) {
      if (auto stepped = step(data, size, produced); !stepped) {
        std::optional<Error> named;
        if (stepped.error().root_os_code() == 0 && (part_ == Part::body || part_ == Part::trailer)) {
          named = zlib_verdict();
        }
        failure_.set(named ? *named : stepped.error());
        // The bytes inflated before the failure are handed out first; the next call reports it.
        if (produced == 0) return failure_.error();
        break;
      }
    }
    return produced;
  }

 private:
  enum class Part { header, body, trailer, between, end };
  enum class Field { fixed, extra_length, extra, name, comment, hcrc, done };
  struct Header {
    Field field = Field::fixed;
    std::size_t count = 0;   // bytes of the field read so far
    std::size_t length = 0;  // of the extra field
    unsigned stored_crc = 0;
    unsigned long crc = crc32(0, nullptr, 0);  // of every header byte before the header CRC
    std::array<unsigned char, 10> fixed{};
  };

  static Error truncated() { return Error::msg("unexpected end of file"); }
  static Error bad_header() { return Error::msg("invalid gzip header"); }

  Result<void> step(char* data, std::size_t size, std::size_t& produced) {
    switch (part_) {
      case Part::header: return read_header();
      case Part::body: return inflate_into(data, size, produced);
      case Part::trailer: return read_trailer();
      case Part::between: {
        auto more = has_byte();
        if (!more) return std::move(more).error();
        if (!*more) {
          part_ = Part::end;
        } else {
          part_ = Part::header;
          header_ = Header{};
          member_start_ = read_so_far_ - (end_ - pos_);
        }
        return support::ok();
      }
      case Part::end: break;
    }
    return support::ok();
  }

  // Whether another input byte is there, reading the next block of the file when needed.
  Result<bool> has_byte() {
    if (carried_ < carry_size_ || pos_ < end_) return true;
    if (eof_) return false;
    auto n = read_fd(fd_.get(), input_.get(), gzip_input_size);
    if (!n) return std::move(n).error();
    pos_ = 0;
    end_ = *n;
    read_so_far_ += *n;
    eof_ = *n == 0;
    return !eof_;
  }

  // isa-l takes a few malformed Huffman code sets that zlib refuses, and then fails later or
  // otherwise. So a failure inside a member is named by inflating the member again with zlib,
  // from its first byte, as the trace has always been read; only a damaged file pays for it.
  // Nothing when the file cannot be read again (a pipe) or zlib takes the member whole.
  std::optional<Error> zlib_verdict() const {
    z_stream stream{};
    if (inflateInit2(&stream, gzip_window_bits) != Z_OK) return std::nullopt;
    std::unique_ptr<unsigned char[]> input(new unsigned char[gzip_input_size]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[gzip_output_size]);
    off_t offset = static_cast<off_t>(member_start_);
    bool eof = false;
    std::optional<Error> verdict;
    for (;;) {
      if (stream.avail_in == 0 && !eof) {
        ssize_t n = ::pread(fd_.get(), input.get(), gzip_input_size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        offset += n;
        eof = n == 0;
        stream.next_in = input.get();
        stream.avail_in = static_cast<uInt>(n);
      }
      stream.next_out = output.get();
      stream.avail_out = static_cast<uInt>(gzip_output_size);
      int status = inflate(&stream, Z_NO_FLUSH);
      if (status == Z_STREAM_END) break;
      if (status == Z_OK || (status == Z_BUF_ERROR && !eof)) continue;
      if (status == Z_BUF_ERROR) {
        verdict = truncated();
      } else if (std::string_view message = stream.msg != nullptr ? stream.msg : "";
                 message == "incorrect data check" || message == "incorrect length check") {
        verdict = Error::msg("corrupt gzip stream does not have a matching checksum");
      } else {
        verdict = Error::msg("corrupt deflate stream");
      }
      break;
    }
    inflateEnd(&stream);
    return verdict;
  }
  unsigned char take_byte() { return carried_ < carry_size_ ? carry_[carried_++] : input_[pos_++]; }

  // The header, a byte at a time since headers are short. zlib checks a group of fields (the
  // magic, then method and flags) only once the whole group is there, and so does this.
  Result<void> read_header() {
    Header& h = header_;
    while (h.field != Field::done) {
      auto more = has_byte();
      if (!more) return std::move(more).error();
      if (!*more) return truncated();
      unsigned char byte = take_byte();
      if (h.field != Field::hcrc) h.crc = crc32(h.crc, &byte, 1);
      switch (h.field) {
        case Field::fixed:
          h.fixed[h.count++] = byte;
          if (h.count == 2 && (h.fixed[0] != 0x1f || h.fixed[1] != 0x8b)) return bad_header();
          if (h.count == 4 && (h.fixed[2] != Z_DEFLATED || (h.fixed[3] & gzip_flags_reserved) != 0)) {
            return bad_header();
          }
          if (h.count == h.fixed.size()) next_field();
          break;
        case Field::extra_length:
          h.length |= static_cast<std::size_t>(byte) << (8 * h.count++);
          if (h.count == 2) {
            h.field = Field::extra;
            h.count = 0;
            if (h.length == 0) next_field();
          }
          break;
        case Field::extra:
          if (++h.count == h.length) next_field();
          break;
        case Field::name:
        case Field::comment:
          if (byte == 0) next_field();
          break;
        case Field::hcrc:
          h.stored_crc |= static_cast<unsigned>(byte) << (8 * h.count++);
          if (h.count < 2) break;
          if (h.stored_crc != (h.crc & 0xffff)) return bad_header();
          next_field();
          break;
        case Field::done: break;
      }
    }
    isal_inflate_reset(inflater_.get());
    // Raw deflate; isa-l keeps the CRC-32 of what it inflates.
    inflater_->crc_flag = ISAL_GZIP_NO_HDR;
    member_size_ = 0;
    part_ = Part::body;
    return support::ok();
  }

  // Moves to the next field that the flags ask for, in their order in the header.
  void next_field() {
    Header& h = header_;
    const unsigned flags = h.fixed[3];
    const std::pair<Field, unsigned> optional[] = {{Field::extra_length, gzip_flag_extra},
                                                   {Field::name, gzip_flag_name},
                                                   {Field::comment, gzip_flag_comment},
                                                   {Field::hcrc, gzip_flag_hcrc}};
    h.count = 0;
    for (auto [field, flag] : optional) {
      if (field > h.field && (flags & flag) != 0) {
        h.field = field;
        return;
      }
    }
    h.field = Field::done;
  }

  Result<void> inflate_into(char* data, std::size_t size, std::size_t& produced) {
    inflate_state& state = *inflater_;
    for (;;) {
      if (pos_ == end_) {
        if (auto more = has_byte(); !more) return std::move(more).error();
      }
      std::size_t room = std::min(size - produced, zlib_piece);
      state.next_in = input_.get() + pos_;
      state.avail_in = static_cast<std::uint32_t>(end_ - pos_);
      state.next_out = reinterpret_cast<std::uint8_t*>(data + produced);
      state.avail_out = static_cast<std::uint32_t>(room);
      int status = isal_inflate(&state);
      pos_ = static_cast<std::size_t>(state.next_in - input_.get());
      // A failing call's output is no data: isa-l copies a match that reaches before the start
      // of the stream (from memory before the output) and only then reports it.
      if (status < 0) return Error::msg("corrupt deflate stream");
      std::size_t made = room - state.avail_out;
      produced += made;
      member_size_ += made;
      if (state.block_state == ISAL_BLOCK_FINISH) {
        end_body();
        return support::ok();
      }
      if (produced == size) return support::ok();
      if (pos_ == end_ && eof_) return truncated();
    }
  }

  // isa-l reads up to eight bytes past the end of the deflate data into its bit buffer; the
  // whole bytes among them are the trailer's first ones.
  void end_body() {
    const inflate_state& state = *inflater_;
    std::uint64_t bits = state.read_in >> (state.read_in_length % 8);
    carry_size_ = static_cast<std::size_t>(state.read_in_length / 8);
    for (std::size_t i = 0; i < carry_size_; ++i) carry_[i] = static_cast<unsigned char>(bits >> (8 * i));
    carried_ = 0;
    member_crc_ = state.crc;
    trailer_count_ = 0;
    trailer_value_ = 0;
    part_ = Part::trailer;
  }

  // The CRC-32 is checked as soon as its four bytes are there, then the length, as zlib does.
  Result<void> read_trailer() {
    while (trailer_count_ < 8) {
      auto more = has_byte();
      if (!more) return std::move(more).error();
      if (!*more) return truncated();
      trailer_value_ |= static_cast<std::uint32_t>(take_byte()) << (8 * (trailer_count_++ % 4));
      if (trailer_count_ % 4 != 0) continue;
      std::uint32_t expected = trailer_count_ == 4 ? member_crc_ : static_cast<std::uint32_t>(member_size_);
      if (trailer_value_ != expected) return Error::msg("corrupt gzip stream does not have a matching checksum");
      trailer_value_ = 0;
    }
    part_ = Part::between;
    return support::ok();
  }

  UniqueFd fd_;
  std::unique_ptr<unsigned char[]> input_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t read_so_far_ = 0;  // bytes of the file read into input_
  std::uint64_t member_start_ = 0;  // offset of the member's first byte
  std::array<unsigned char, 8> carry_{};
  std::size_t carry_size_ = 0;
  std::size_t carried_ = 0;
  std::unique_ptr<inflate_state> inflater_;
  Part part_ = Part::header;  // an empty file is no gzip stream either
  Header header_;
  std::uint64_t member_size_ = 0;
  std::uint32_t member_crc_ = 0;
  std::uint32_t trailer_value_ = 0;
  unsigned trailer_count_ = 0;
  StickyFailure failure_;
};

// Runs a reader on a thread of its own, a few blocks ahead of the caller, who then only copies.
// The queue is bounded: the thread waits while every block is full.
class ReadAheadReader final : public ByteReader {
 public:
  explicit ReadAheadReader(ByteReaderPtr source) : source_(std::move(source)) {
    thread_ = start_thread([this] { run(); });
  }
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;
  ~ReadAheadReader() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  Result<std::size_t> read(char* data, std::size_t size) override {
    if (failure_.failed()) return failure_.error();
    if (size == 0) return std::size_t{0};
    if (current_ == nullptr || taken_ == current_->size) {
      if (!next_block()) return failure_.failed() ? Result<std::size_t>(failure_.error()) : std::size_t{0};
    }
    std::size_t n = std::min(size, current_->size - taken_);
    std::memcpy(data, current_->data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  // Readable, zeroed memory before each block: for a damaged match reaching before the start
  // of the stream, isa-l copies from up to 32 KiB before its output before it reports the
  // damage, and that copy must stay inside memory of ours.
  struct Block {
    std::unique_ptr<char[]> memory{new char[deflate_window + read_ahead_block]()};
    std::size_t size = 0;
    char* data() { return memory.get() + deflate_window; }
  };

  // Gives the used block back and waits for the next one; false at the end of the stream, with
  // its failure, if any, in failure_.
  bool next_block() {
    std::unique_lock lock(mutex_);
    if (current_ != nullptr) {
      free_.push_back(current_);
      current_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (source_failure_) failure_.set(*source_failure_);
      return false;
    }
    current_ = ready_.front();
    ready_.pop_front();
    taken_ = 0;
    return true;
  }

  // The thread: fills free blocks whole, so the caller takes few, large ones. Blocks are made
  // as the queue first needs them; a small file never needs more than one.
  void run() {
    for (;;) {
      Block* block = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || blocks_.size() < read_ahead_blocks || stopping_; });
        if (stopping_) return;
        if (free_.empty()) {
          blocks_.push_back(std::make_unique<Block>());
          free_.push_back(blocks_.back().get());
        }
        block = free_.back();
        free_.pop_back();
      }
      block->size = 0;
      std::optional<Error> failure;
      bool at_end = false;
      while (block->size < read_ahead_block) {
        auto n = source_->read(block->data() + block->size, read_ahead_block - block->size);
        if (!n) {
          failure = std::move(n).error();
          break;
        }
        if (*n == 0) {
          at_end = true;
          break;
        }
        block->size += *n;
      }
      std::lock_guard lock(mutex_);
      if (block->size > 0) {
        ready_.push_back(block);
      } else {
        free_.push_back(block);
      }
      if (failure || at_end) {
        source_failure_ = std::move(failure);
        ended_ = true;
      }
      changed_.notify_all();
      if (ended_) return;
    }
  }

  ByteReaderPtr source_;  // used by the thread only
  std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> blocks_;  // made by the thread, under the mutex
  std::condition_variable changed_;
  std::vector<Block*> free_;
  std::deque<Block*> ready_;
  bool ended_ = false;
  bool stopping_ = false;
  std::optional<Error> source_failure_;
  std::thread thread_;
  // The caller's side.
  Block* current_ = nullptr;
  std::size_t taken_ = 0;
  StickyFailure failure_;
};

// ---------------------------------------------------------------------------------------------
// Writing.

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

// One gzip member deflated on the writing thread as one zlib stream. zlib writes the fixed
// header itself from the header record.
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
    return write_fd(fd_.get(), output_.get(), size);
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
  static DeflatePool* with_threads(std::size_t threads) {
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

  DeflateJob* take_job() {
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
  // Returns a job that was never submitted.
  void give_back(DeflateJob* job) {
    std::lock_guard lock(mutex_);
    free_.emplace_back(job);
  }
  // Waits for room in flight, then queues `job` for a thread; its stream already lists it.
  void submit(DeflateJob* job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_flight_ < max_in_flight_; });
    ++in_flight_;
    waiting_.push_back(job);
    work_.notify_one();
  }
  // Takes back a job its stream has written.
  void retire(DeflateJob* job) {
    std::lock_guard lock(mutex_);
    free_.emplace_back(job);
    --in_flight_;
    room_.notify_one();
  }

 private:
  explicit DeflatePool(std::size_t threads) : streams_(threads), max_in_flight_(2 * threads + 2) {}

  bool start() {
    for (z_stream& stream : streams_) {
      if (deflateInit2(&stream, gzip_level, Z_DEFLATED, raw_window_bits, gzip_mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;  // only without memory; the streams started stay with the process
      }
    }
    for (z_stream& stream : streams_) threads_.push_back(start_thread([this, &stream] { work(stream); }));
    return true;
  }

  void work(z_stream& stream) {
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

  // Deflates the block as a piece of one raw deflate stream: byte-aligned after a sync flush,
  // or its final block.
  static bool deflate_job(z_stream& stream, DeflateJob& job) {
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

  static void grow_output(DeflateJob& job, std::size_t capacity) {
    std::unique_ptr<unsigned char[]> larger(new unsigned char[capacity]);
    if (job.output_size > 0) std::memcpy(larger.get(), job.output.get(), job.output_size);
    job.output = std::move(larger);
    job.output_capacity = capacity;
  }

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

// ---------------------------------------------------------------------------------------------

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
  if (block.empty()) return support::ok();
  if (auto consumed = consume(block); !consumed) return fail(std::move(consumed).error());
  return support::ok();
}

// Fails when the writer is finished, failed, or a thread failed for it.
Result<void> ByteWriter::usable() {
  if (failed_ || finished_) return failure();
  if (!async_failed_.load(std::memory_order_acquire)) return support::ok();
  std::lock_guard lock(async_mutex_);
  return fail(async_code_ != 0 ? Error::os(async_code_) : Error::msg(async_text_));
}

Result<void> ByteWriter::flush() {
  if (auto ok = usable(); !ok) return ok;
  if (auto drained = drain(); !drained) return drained;
  if (auto synced = sync(); !synced) return fail(std::move(synced).error());
  return usable();
}

Result<void> ByteWriter::finish() {
  if (finished_) return failed_ ? failure() : support::ok();
  Result<void> drained = usable();
  if (drained) drained = drain();
  finished_ = true;
  // Every later write takes the slow path, which refuses it.
  end_ = cur_;
  // Completing also closes the file, so it runs after a failure too.
  Result<void> completed = complete();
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
  if (async_failed_.load(std::memory_order_relaxed)) return;
  async_code_ = error.root_os_code();
  if (async_code_ == 0) async_text_ = error.display();
  async_failed_.store(true, std::memory_order_release);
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
  return ByteReaderPtr(std::make_unique<ReadAheadReader>(std::make_unique<GzipReader>(fd)));
}

std::size_t default_gzip_threads() {
  std::size_t threads = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(threads, 1, max_gzip_threads);
}

Result<ByteWriterPtr> create_file_writer(const fs::path& path, bool compressed, std::size_t gzip_threads) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::last_os_error();
  if (!compressed) return ByteWriterPtr(std::make_unique<FileWriter>(fd));
  if (gzip_threads > 0) {
    DeflatePool* pool = DeflatePool::with_threads(std::min(gzip_threads, max_gzip_threads));
    if (pool == nullptr) {
      ::close(fd);
      return Error::msg("cannot start the gzip encoder");
    }
    return ByteWriterPtr(std::make_unique<ParallelGzipWriter>(fd, *pool));
  }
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
