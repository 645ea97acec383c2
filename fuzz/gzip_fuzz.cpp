// Fuzzes the gzip record-file reader on damaged files. Each input becomes a .prv.gz file, read
// through open_prv_reader in blocks of a size the input picks, and is compared with a plain
// one-shot decode by zlib: the reader must give exactly the decoded bytes and a clean end where
// every gzip member is whole and nothing follows the last one, and otherwise fail and keep
// failing, having given the bytes zlib decodes as far as zlib gets. A damaged file never ends
// silently.
//
// Input: byte 0 picks the block size (bits 1-7) and the mode (bit 0).
//   mode 1: the rest is the file as it is (mutated gzip).
//   mode 0: bytes 1-5 describe a file made here: number of members, level, a cut or flip
//           offset (16 bits) and how to damage it; the rest is the text to compress.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/trace_io.h"

namespace {

namespace fs = std::filesystem;

// Larger outputs are not compared (a few KiB of deflate data can stand for megabytes).
constexpr std::size_t max_output = std::size_t{8} << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// The decoded bytes, or nothing for a file that is no sequence of whole gzip members; the
// decoded prefix goes to `out` in both cases.
bool reference_decode(std::string_view file, std::string& out) {
  if (file.empty()) return false;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) fail("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  stream.avail_in = static_cast<uInt>(file.size());
  char block[16384];
  bool good = false;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    int status = inflate(&stream, Z_NO_FLUSH);
    out.append(block, sizeof block - stream.avail_out);
    if (out.size() > max_output) break;
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) {
        good = true;
        break;
      }
      inflateReset(&stream);
      continue;
    }
    if (status == Z_OK) continue;
    // Z_BUF_ERROR with input left cannot happen with a full free block; without input it is
    // a cut file.
    break;
  }
  inflateEnd(&stream);
  return good;
}

std::string compress_member(std::string_view text, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

std::string make_file(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return std::string(reinterpret_cast<const char*>(data), size);
  std::size_t members = 1 + data[1] % 4;
  int level = data[2] % 10;
  std::size_t offset = std::size_t{data[3]} | std::size_t{data[4]} << 8;
  std::uint8_t damage = data[5];
  std::string_view text(reinterpret_cast<const char*>(data + 6), size - 6);
  std::string file;
  std::size_t piece = text.size() / members;
  for (std::size_t i = 0; i < members; ++i) {
    std::string_view part = i + 1 == members ? text : text.substr(0, piece);
    file += compress_member(part, level);
    text.remove_prefix(part.size());
  }
  if (offset < file.size()) {
    if (damage & 1) file.resize(offset);
    else if (damage != 0) file[offset] = static_cast<char>(file[offset] ^ damage);
  }
  return file;
}

const fs::path& scratch_file() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("kmt-fuzz-gzip-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "trace.prv.gz";
  }();
  return path;
}

constexpr std::size_t block_sizes[] = {1, 2, 3, 7, 100, 4096, 65536, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t block_size = block_sizes[(data[0] >> 1) % std::size(block_sizes)];
  std::string file = (data[0] & 1) ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                   : make_file(data + 1, size - 1);
  std::string expected;
  bool good = reference_decode(file, expected);
  if (expected.size() > max_output) return 0;

  {
    std::FILE* out = std::fopen(scratch_file().c_str(), "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
        std::fclose(out) != 0) {
      fail("writing the scratch file");
    }
  }
  auto paths = kelmotra_utils::PathBuilder::create(scratch_file());
  if (!paths || !paths->compressed()) fail("PathBuilder");
  auto reader = prv::open_prv_reader(*paths);
  if (!reader) fail("open_prv_reader");

  std::string got;
  // Exactly the size asked for, so a write past it is a finding.
  std::unique_ptr<char[]> block(new char[block_size]);
  bool ended = false;
  bool failed = false;
  for (;;) {
    auto n = (*reader)->read(block.get(), block_size);
    if (!n) {
      failed = true;
      break;
    }
    if (*n > block_size) fail("read more than asked");
    if (*n == 0) {
      ended = true;
      break;
    }
    got.append(block.get(), *n);
    if (got.size() > expected.size() + max_output) fail("read far more than zlib decodes");
  }
  // Up to where zlib stops, the bytes must be the same. A damaged file may give more before
  // its failure: isa-l accepts some Huffman code sets that zlib refuses and decodes on until the
  // checksum fails. (Bytes it copied from before its output for a match reaching before the
  // start once came out too; trace_io_test.cpp keeps that case.)
  std::size_t common = std::min(got.size(), expected.size());
  if (got.compare(0, common, expected, 0, common) != 0) fail("read other bytes than zlib decodes");
  if (good) {
    if (!ended) fail("a whole file failed");
    if (got.size() != expected.size()) fail("a whole file ended early");
    auto after = (*reader)->read(block.get(), block_size);
    if (!after || *after != 0) fail("the end is not sticky");
  } else {
    if (!failed) fail("a damaged file ended without a failure");
    if ((*reader)->read(block.get(), block_size)) fail("a failure is not sticky");
  }
  return 0;
}
