// The record check of a whole block of lines at once: every 64 bytes are classified once (line
// ends, ':', '0', other bytes) and each line's verdict and field ends are read off those bits,
// instead of classifying from each line's own start. Takes exactly the lines RecordFields::scan
// takes, with the same fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "libs/prv/record.h"

namespace prv {

/// How the bytes are classified: AVX2, SSE2, or a byte loop where neither exists.
enum class ScanPath : std::uint8_t { portable, sse2, avx2 };

/// The fastest path this CPU runs, decided once per process.
ScanPath best_scan_path();
/// Whether this build and CPU can run `path`.
bool scan_path_available(ScanPath path);

namespace internal {

/// Cuts a block of lines as LineScanner does ("\n" and one "\r" before it stripped, a last piece
/// without "\n" whole) and checks each line as RecordFields::scan does. The block's bytes need
/// RecordFields' padding before them and 64 readable bytes after them (whatever they hold).
/// Lines come in batches; a scanner is meant to live on the stack of one block's work.
class BlockScanner {
 public:
  struct Line {
    std::size_t begin = 0;  // in the block
    std::size_t size = 0;   // without the line end
    std::uint32_t ends_at = 0;  // the first of its field ends in the batch's list
    std::uint16_t fields = 0;   // fields after the type, as RecordFields::size
    TraceRecord::Kind kind = TraceRecord::Kind::Other;
    bool taken = false;     // what RecordFields::scan says of the line
  };

  // A batch takes whole chunks of 64 bytes, so it ends while the lines of one more chunk fit:
  // up to 64 lines, and the field ends of one long line that ends there (a taken line has at
  // most max_line / 2 fields) and of the short ones within it (at most 32), with the room that
  // the field-end writes use past the last of each.
  static constexpr std::size_t batch_lines = 256;
  static constexpr std::size_t chunk_ends = RecordFields::max_line / 2 + 32 + 8 * 8;
  static constexpr std::size_t batch_ends = 8192;

  /// Fields after the first `wanted` are counted but not located, as RecordFields::scan.
  BlockScanner(const char* data, std::size_t size, std::size_t wanted, ScanPath path = best_scan_path());
  BlockScanner(const BlockScanner&) = delete;
  BlockScanner& operator=(const BlockScanner&) = delete;

  /// Scans the next lines; returns how many (0 once the block is done).
  std::size_t next_batch() { return batch_(*this); }
  const Line& line(std::size_t i) const { return lines_[i]; }
  std::string_view text(const Line& line) const { return {data_ + line.begin, line.size}; }
  /// Makes `fields` what RecordFields::scan(text(line), wanted) makes of a taken line.
  void locate(const Line& line, RecordFields& fields) const {
    fields.line_ = text(line);
    fields.kind_ = line.kind;
    fields.size_ = line.fields;
    const std::size_t others = std::size_t{line.fields} - 1;
    const std::size_t located = others < wanted_ ? others : wanted_;
    const std::uint16_t* ends = ends_ + line.ends_at;
    if (located <= copied_ends) {
      // A copy of fixed size costs no branch per field: the entries past the located ones are
      // never read.
      std::memcpy(fields.ends_, ends, copied_ends * sizeof *ends);
    } else {
      for (std::size_t i = 0; i < located; ++i) fields.ends_[i] = ends[i];
    }
    fields.ends_[line.fields - 1] = static_cast<std::uint16_t>(line.size);
  }

  // What one 64-byte chunk holds, kept for the lines that end in a later chunk.
  struct Chunk {
    std::uint64_t colons = 0;
    std::uint64_t bad = 0;            // bytes that refuse the line they are in
    std::size_t colons_before = 0;    // in the block before this chunk
    std::size_t last_bad_before = 0;  // one past the last bad byte before this chunk, 0 for none
  };
  // Enough chunks for the longest line that can be taken, with room to spare.
  static constexpr std::size_t ring = 32;
  static_assert(ring * 64 > RecordFields::max_line + 128);

  using Batch = std::size_t (*)(BlockScanner&);

  // The scan's state between batches, for the path functions.
  const char* data_;
  std::size_t size_;
  std::size_t wanted_;
  Batch batch_;
  std::size_t next_chunk_ = 0;   // where the next chunk to classify starts
  std::size_t begin_ = 0;        // where the next line starts
  std::size_t colons_before_line_ = 0;  // ':' before begin_
  bool finished_ = false;
  std::uint64_t previous_colons_ = 0;
  std::uint64_t previous_zeros_ = 0;
  std::uint64_t previous_digits_ = 0;
  std::size_t colons_ = 0;       // in the chunks classified so far
  std::size_t last_bad_ = 0;     // one past the last bad byte classified so far
  Chunk chunks_[ring];
  Line lines_[batch_lines];
  static constexpr std::size_t copied_ends = 16;
  std::uint16_t ends_[batch_ends + copied_ends];
};

}  // namespace internal
}  // namespace prv
