#include "libs/prv/gzip_writer.h"

#include <zlib.h>

#include <memory>
#include <string_view>
#include <utility>

#include "libs/prv/file_stream.h"
#include "libs/prv/gzip_format.h"
#include "libs/support/program.h"

namespace prv::internal {
namespace {

using support::Error;
using support::Result;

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
    int status = deflateInit2(&stream_, gzip_level, Z_DEFLATED, gzip_window_bits, gzip_mem_level, Z_DEFAULT_STRATEGY);
    if (status == Z_MEM_ERROR) return support::out_of_memory();
    if (status != Z_OK) return Error::msg("cannot start the gzip encoder");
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

}  // namespace

Result<ByteWriterPtr> make_gzip_writer(int fd) {
  auto writer = std::make_unique<GzipWriter>(fd);
  if (auto started = writer->init(); !started) return std::move(started).error();
  return ByteWriterPtr(std::move(writer));
}

}  // namespace prv::internal
