// Fuzzes the gzip record-file writer, whose blocks are deflated on threads of their own: any
// sequence of writes of any sizes, with flushes between them, must finish into one file that
// zlib decodes to exactly the bytes written, and a flushed file must already hold every byte
// written before the flush.
//
// Input: a list of steps. A step is one byte: a flush when its top bit is set, otherwise a
// write of the next (byte & 0x7F) * repeat bytes of the text, where repeat comes from the
// second byte of the input (1 to 4096, so that writes also cross the buffer's blocks).
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "libs/prv/trace_io.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// The bytes zlib decodes from the start of `file`; `whole` tells whether the file is exactly
// one complete gzip member, as the writer promises.
std::string decode(const std::string& file, bool& whole) {
  whole = false;
  std::string out;
  if (file.empty()) return out;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) fail("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  stream.avail_in = static_cast<uInt>(file.size());
  char block[65536];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    int status = inflate(&stream, Z_SYNC_FLUSH);
    out.append(block, sizeof block - stream.avail_out);
    if (status == Z_STREAM_END) {
      whole = stream.avail_in == 0;
      break;
    }
    if (status != Z_OK) break;
  }
  inflateEnd(&stream);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path& scratch_file() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("kmt-fuzz-gzip-writer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "out.prv.gz";
  }();
  return path;
}

// A text that compresses somewhat, like trace lines, but differs from block to block.
std::string make_text(std::size_t size, std::uint8_t seed) {
  std::string text;
  text.reserve(size);
  std::uint32_t state = 0x9E3779B9u ^ seed;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    text += "2:1:1:1:1:";
    text += std::to_string(state % 100000);
    text += (state >> 28) == 0 ? "\r\n" : "\n";
  }
  text.resize(size);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 512) return 0;
  std::size_t repeat = 1 + (std::size_t{data[1]} * 4095) / 255;
  std::size_t total = 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (!(data[i] & 0x80)) total += (data[i] & 0x7F) * repeat;
  }
  if (total > (std::size_t{16} << 20)) return 0;
  const std::string text = make_text(total, data[0]);

  auto writer = prv::create_file_writer(scratch_file(), true);
  if (!writer) fail("creating the writer");
  std::size_t written = 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (data[i] & 0x80) {
      if (!(*writer)->flush()) fail("flush failed");
      bool whole = false;
      std::string so_far = decode(read_file(scratch_file()), whole);
      if (so_far != std::string_view(text).substr(0, written)) fail("a flushed file lacks bytes written");
      continue;
    }
    std::size_t n = (data[i] & 0x7F) * repeat;
    if (!(*writer)->write_all(std::string_view(text).substr(written, n))) fail("write failed");
    written += n;
  }
  if (!(*writer)->finish()) fail("finish failed");
  if ((*writer)->write_all("x")) fail("a finished writer took more data");
  writer->reset();
  bool whole = false;
  std::string decoded = decode(read_file(scratch_file()), whole);
  if (!whole) fail("the finished file is no whole gzip stream");
  if (decoded != text) fail("the file decodes to other bytes");
  return 0;
}
