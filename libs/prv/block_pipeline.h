// A record pass on every core: a reader thread cuts the byte stream into large blocks at line
// ends, workers run a tool's per-line work on whole blocks at once, each into an output block of
// its own, and the calling thread takes the output blocks in input order. The tool sees the same
// lines, the same failures in the same order and the same ordered results as a single-threaded
// pass over LineScanner; only the work in between runs in parallel.
//
// Threads pay only on large streams: the first blocks are read on the calling thread, and a
// stream that ends within them is worked there, with no thread at all. The first block is worked
// and taken before the second is read, so a pass that it ends reads no further. The threads are started
// when a pass first needs them and kept for the passes after it, as are the blocks: a run over
// many traces starts its threads once. A thread that cannot be started leaves the pass with
// fewer, down to the calling thread alone; the results are the same.
//
// The per-line work runs on several threads at once: it may touch only its line and the output
// block it is given. Whatever a tool keeps across lines (a writer, the bad-records list, a search
// over the records) belongs to the ordered stage.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libs/prv/block_scan.h"
#include "libs/prv/internal/lines.h"
#include "libs/prv/reader.h"
#include "libs/prv/trace_io.h"
#include "libs/support/result.h"

namespace prv {

/// The workers of a pass: std::thread::hardware_concurrency(), or the CPUs the process may run
/// on when they are fewer; at least 1, at most 32.
std::size_t default_pipeline_workers();

struct PipelineOptions {
  /// 1 runs the whole pass on the calling thread, with no thread at all. Threads are had for
  /// at most 32.
  std::size_t workers = default_pipeline_workers();
  /// Blocks are cut at the first line end from here on; a longer line makes a longer block.
  std::size_t block_size = 512 * 1024;
  /// As LineScanner's limit.
  std::size_t max_line = max_line_length;
};

namespace internal {

// One block of whole lines as a worker gets it, with RecordFields' padding around it.
struct LineBlock {
  const char* data = nullptr;
  std::size_t size = 0;
  bool at_end = false;  // the stream's last block: its last line may lack "\n"
  // Set once nobody takes the block's result any more: the work stops at its next line.
  const std::atomic<bool>* dropped = nullptr;

  bool is_dropped() const { return dropped != nullptr && dropped->load(std::memory_order_relaxed); }
};

// What a worker found in its block, for the ordered stage.
struct BlockLines {
  std::uint64_t lines = 0;  // lines handed to the work
  bool too_long = false;    // the line after them is over the limit
};

// The threads, blocks and failures of a pass; the per-line layer above it is a template.
class BlockPipeline {
 public:
  using Work = std::function<BlockLines(std::size_t slot, const LineBlock& block)>;
  using Ordered = std::function<support::Result<bool>(std::size_t slot)>;

  // How many blocks can be in flight, hence how many output blocks the caller keeps.
  static std::size_t slots(const PipelineOptions& options);
  // Runs `work` for each block on a worker and then `ordered` for it on the calling thread, in
  // input order, until `ordered` returns false or a failure, a read failure or the end. A block
  // that cannot be allocated is a read failure ("out of memory"). An exception of `work` or of
  // the reader is thrown again here, in the block's turn, once every thread has left the pass.
  static support::Result<void> run(ByteReaderPtr input, const std::string& path_text,
                                   const PipelineOptions& options, const Work& work, const Ordered& ordered);
};

// For tests only.
namespace testing {
// Ends the threads that passes keep idle and frees the blocks they keep: the next pass starts
// threads and allocates blocks as a process's first one does.
void start_afresh();
// After `after` more block allocations succeed, the next `count` fail, as when out of memory.
// (0, 0) ends it.
void fail_block_allocations(std::size_t after, std::size_t count);
}  // namespace testing

// Hands each line of `block` to `line`, as LineScanner cuts them: "\n" and one "\r" before it
// stripped, a last piece without "\n" whole. Stops at a line over `max_line`, or when `line`
// returns false.
template <class Line>
BlockLines split_lines(const LineBlock& block, std::size_t max_line, Line& line) {
  BlockLines found;
  const char* data = block.data;
  std::size_t begin = 0;
  for (std::size_t chunk = 0; chunk < block.size; chunk += 64) {
    if (block.is_dropped()) [[unlikely]] return found;
    const std::size_t left = block.size - chunk;
    std::uint64_t ends = newline_bits(data + chunk) & bits_below(left);
    while (ends != 0) {
      const std::size_t at = chunk + static_cast<std::size_t>(__builtin_ctzll(ends));
      ends &= ends - 1;
      std::string_view text(data + begin, at - begin);
      begin = at + 1;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.size() > max_line) [[unlikely]] {
        found.too_long = true;
        return found;
      }
      ++found.lines;
      if (!line(text)) return found;
    }
  }
  if (begin < block.size) {
    const std::string_view last(data + begin, block.size - begin);
    if (last.size() > max_line) {
      found.too_long = true;
      return found;
    }
    ++found.lines;
    line(last);
  }
  return found;
}

// As split_lines, with each line's fields located as RecordFields::scan(line, wanted) would, in
// `fields`: `line(text, fields)` gets null for a line that scan does not take.
template <class Line>
BlockLines scan_lines(const LineBlock& block, std::size_t max_line, std::size_t wanted, RecordFields& fields,
                      Line& line) {
  BlockLines found;
  BlockScanner scanner(block.data, block.size, wanted);
  while (const std::size_t count = scanner.next_batch()) {
    if (block.is_dropped()) [[unlikely]] return found;
    for (std::size_t i = 0; i < count; ++i) {
      const BlockScanner::Line& scanned = scanner.line(i);
      if (scanned.size > max_line) [[unlikely]] {
        found.too_long = true;
        return found;
      }
      ++found.lines;
      const RecordFields* located = nullptr;
      if (scanned.taken) {
        scanner.locate(scanned, fields);
        located = &fields;
      }
      if (!line(scanner.text(scanned), located)) return found;
    }
  }
  return found;
}

}  // namespace internal

/// A block's output text, for per-line work that reserves room for a line's longest form and then
/// writes less: a std::string would zero that room first, for every line. Records print into it
/// as a TextSink.
class BlockText final : public TextSink {
 public:
  /// Room for `size` more bytes at the end; `commit` then says where the written bytes end.
  char* room(std::size_t size) {
    if (capacity_ - size_ < size) grow(size_ + size);
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(const char* data, std::size_t size) override {
    char* at = room(size);
    std::memcpy(at, data, size);
    commit(at + size);
  }
  /// Appends `line` and "\n" in one growth: a long line then takes its own size once.
  void append_line(std::string_view line) {
    char* at = room(line.size() + 1);
    std::memcpy(at, line.data(), line.size());
    at[line.size()] = '\n';
    commit(at + line.size() + 1);
  }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  // Doubles while small; past that by a quarter, in place where the allocator can (a large
  // block moves its pages): the text after a long line grows it little, and never needs the
  // old and the new buffer at once. Throws std::bad_alloc as `new` would.
  void grow(std::size_t need) {
    constexpr std::size_t doubling_until = 8 * 1024 * 1024;
    const std::size_t step = capacity_ < doubling_until ? capacity_ : capacity_ / 4;
    const std::size_t capacity = std::max(need, capacity_ + step);
    char* data = static_cast<char*>(std::realloc(data_.get(), capacity));
    if (data == nullptr) throw std::bad_alloc();
    static_cast<void>(data_.release());
    data_.reset(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char, internal::FreeBytes> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Makes room in `text`, a block's output, for `size` more bytes. A long piece (a long line) that
/// does not fit gets its size and room for the lines after it in its block (a block ends within
/// a read of its longest line), not the doubling that would give the text twice its size; short
/// pieces are left to the string.
inline void reserve_long(std::string& text, std::size_t size) {
  constexpr std::size_t long_piece = 1024 * 1024;
  if (size < long_piece || text.capacity() - text.size() >= size) return;
  text.reserve(text.size() + size + long_piece);
}

/// A block's bad lines in order, for the ordered stage to hand to the pass's BadRecords: their
/// bytes end to end, each after a few bytes saying why it is bad and how long it is, so that a
/// block of bad lines costs about its own size, tiny lines included.
class BlockBadLines {
 public:
  void add(std::string_view line, const RecordError& error) {
    // The kind in the low two bits and a count below `escape` above them, else `escape` and the
    // count after it: every count a short line can have fits the one byte.
    const auto kind = static_cast<unsigned>(error.kind);
    const bool small = error.count < escape;
    text_ += static_cast<char>(kind | ((small ? error.count : escape) << 2));
    if (!small) append_number(error.count);
    append_number(line.size());
    if (line.size() >= long_line) {
      long_lines_.emplace_back(line);
      return;
    }
    text_ += line;
  }
  /// Adds the lines to `bad_records`, in order, and empties the block. A long line's copy is
  /// handed over as it is, so that the list keeps no second one.
  void hand_to(BadRecords& bad_records) {
    const char* at = text_.data();
    const char* const end = at + text_.size();
    std::size_t next_long = 0;
    while (at != end) {
      const auto tag = static_cast<unsigned char>(*at++);
      RecordError error;
      error.kind = static_cast<RecordError::Kind>(tag & 3);
      error.count = tag >> 2;
      if (error.count == escape) error.count = read_number(at);
      const std::size_t size = read_number(at);
      if (size >= long_line) {
        bad_records.add(std::move(long_lines_[next_long++]), error);
        continue;
      }
      bad_records.add(std::string_view(at, size), error);
      at += size;
    }
    clear();
  }
  void clear() {
    text_.clear();
    long_lines_.clear();
  }

 private:
  static constexpr std::uint64_t escape = 63;
  // Lines from this long on are kept apart, each in a string of its own.
  static constexpr std::size_t long_line = 64 * 1024;
  static_assert(static_cast<unsigned>(RecordError::Kind::NonInt) < 4);

  // Seven bits a byte, the lowest first; the top bit says that more follow.
  void append_number(std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) text_ += static_cast<char>(value | 0x80);
    text_ += static_cast<char>(value);
  }
  static std::uint64_t read_number(const char*& at) {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(*at++);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if (byte < 0x80) return value;
    }
  }

  std::string text_;
  std::vector<std::string> long_lines_;
};

/// Writes a block's output text to `writer` in pieces well below the writers' buffers, so that
/// they fill and hand on their buffers at the same bytes as when every line is written on its
/// own: a failure leaves the file as the single-threaded pass would. The first failure returns.
support::Result<void> write_block_text(ByteWriter& writer, std::string_view text);

namespace internal {

// What the two passes below share; they differ in how a block is cut into lines: `split(block,
// out)` hands the block's lines to the per-line work, into `out`, and returns what
// BlockPipeline needs.
template <class Out, class Split, class Ordered>
support::Result<void> run_blocks(ByteReaderPtr input, const std::string& path_text, const PipelineOptions& options,
                                 const Split& split, Ordered&& ordered) {
  std::vector<Out> outs(BlockPipeline::slots(options));
  return BlockPipeline::run(
      std::move(input), path_text, options,
      [&](std::size_t slot, const LineBlock& block) {
        Out& out = outs[slot];
        out.clear();
        return split(block, out);
      },
      [&](std::size_t slot) -> support::Result<bool> { return ordered(outs[slot]); });
}

}  // namespace internal

/// Runs a record pass over `input` (whose failures are "reading trace <path_text>" over the cause,
/// as LineScanner's). `Out` is the tool's output block: default-constructible, with `clear()`;
/// one is kept per block in flight and reused. `per_line(std::string_view line, Out& out)`
/// returns whether to go on with the block; it runs on worker threads, several at once, with
/// the padding RecordFields::scan needs around each line. `ordered(Out& out)` returns
/// support::Result<bool>: false ends the pass with success, a failure ends it with that failure.
///
/// The pass returns the first of: a failure of `ordered`; a read failure or a line over the
/// limit, after `ordered` took every block before it (and the lines of the block before the long
/// line); success at the end. An exception of `per_line` (std::bad_alloc) is thrown again on
/// the calling thread. Memory: a bounded number of blocks, and one line up to the limit.
template <class Out, class PerLine, class Ordered>
support::Result<void> run_line_pipeline(ByteReaderPtr input, const std::string& path_text,
                                        const PipelineOptions& options, const PerLine& per_line,
                                        Ordered&& ordered) {
  const std::size_t max_line = options.max_line;
  auto split = [&](const internal::LineBlock& block, Out& out) {
    auto line = [&](std::string_view text) -> bool { return per_line(text, out); };
    return internal::split_lines(block, max_line, line);
  };
  return internal::run_blocks<Out>(std::move(input), path_text, options, split, ordered);
}

/// As run_line_pipeline, with the record check done for whole blocks at once: `per_line(
/// std::string_view line, const RecordFields* fields, Out& out)` gets the line's fields as
/// RecordFields::scan(line, wanted) locates them, or null for a line that scan does not take
/// (the tool parses such a line itself). `fields` is valid for that call only.
template <class Out, class PerLine, class Ordered>
support::Result<void> run_record_pipeline(ByteReaderPtr input, const std::string& path_text,
                                          const PipelineOptions& options, std::size_t wanted, const PerLine& per_line,
                                          Ordered&& ordered) {
  const std::size_t max_line = options.max_line;
  auto split = [&](const internal::LineBlock& block, Out& out) {
    RecordFields fields;
    auto line = [&](std::string_view text, const RecordFields* located) -> bool {
      return per_line(text, located, out);
    };
    return internal::scan_lines(block, max_line, wanted, fields, line);
  };
  return internal::run_blocks<Out>(std::move(input), path_text, options, split, ordered);
}

}  // namespace prv
