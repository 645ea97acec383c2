#include "libs/prv/gzip_reader.h"

#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "libs/prv/file_stream.h"
#include "libs/prv/gzip_format.h"
#include "libs/support/program.h"

namespace prv::internal {
namespace {

using support::Error;
using support::Result;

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
    try {
      while (produced < size && part_ != Part::end) {
        auto stepped = step(data, size, produced);
        if (!stepped) {
          fail(stepped.error());
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      // Only a failure allocates: its error, and zlib's second look at a damaged member.
      failure_.set_out_of_memory();
    }
    // The bytes inflated before a failure are handed out first; the next call reports it.
    if (produced == 0 && failure_.failed()) return failure_.error();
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

  void fail(const Error& error) {
    std::optional<Error> named;
    if (error.root_os_code() == 0 && (part_ == Part::body || part_ == Part::trailer)) named = zlib_verdict();
    failure_.set(named ? *named : error);
  }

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
  // Nothing when the file cannot be read again (a pipe) or zlib takes the member whole; "out of
  // memory" (thrown or returned) when zlib cannot get that far.
  std::optional<Error> zlib_verdict() const {
    std::unique_ptr<unsigned char[]> input(new unsigned char[gzip_input_size]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[gzip_output_size]);
    z_stream stream{};
    if (int status = inflateInit2(&stream, gzip_window_bits); status != Z_OK) {
      if (status == Z_MEM_ERROR) return support::out_of_memory();
      return std::nullopt;
    }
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

}  // namespace

ByteReaderPtr make_gzip_reader(int fd) { return std::make_unique<GzipReader>(fd); }

}  // namespace prv::internal
