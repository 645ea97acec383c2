// Test support, for unit tests only: reading a byte stream to its end, and inflating what a gzip
// writer wrote, with zlib, as an outside reader would, whether or not the member was completed.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/prv/trace_io.h"

namespace prv::test {

/// What a stream gave: its bytes, and the failure that ended it ("" for its end).
struct ReadAll {
  std::string data;
  std::string failure;
};

/// Reads the whole stream in blocks of `block` bytes; the failure, if any, ends it.
inline ReadAll read_all(ByteReader& reader, std::size_t block = 100000) {
  ReadAll result;
  std::string buffer(block, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      result.failure = n.error().display();
      return result;
    }
    if (*n == 0) return result;
    result.data.append(buffer.data(), *n);
  }
}

struct Gunzipped {
  std::string data;
  bool complete = false;  // the member ended with a checked trailer
  std::size_t rest = 0;   // bytes after its end
};

/// Inflates one gzip member as far as it goes, tolerating a missing end.
inline Gunzipped gunzip(std::string_view bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  Gunzipped result;
  char chunk[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int status = inflate(&z, Z_NO_FLUSH);
    result.data.append(chunk, sizeof chunk - z.avail_out);
    if (status == Z_STREAM_END) result.complete = true;
    if (status != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  result.rest = z.avail_in;
  inflateEnd(&z);
  return result;
}

}  // namespace prv::test
