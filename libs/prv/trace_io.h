// Opening a trace's record file for reading and creating an output trace's record file, plain
// or gzip-compressed as the trace's PathBuilder says, behind one byte-stream interface each.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/error.h"
#include "libs/support/result.h"

namespace prv {

/// A byte stream over a record file. Compressed files are read to the end of their last gzip
/// member; damaged, truncated or non-gzip data is a read failure, never a silent end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  /// Reads up to `size` bytes into `data`; 0 at the end of the stream.
  virtual support::Result<std::size_t> read(char* data, std::size_t size) = 0;
};
using ByteReaderPtr = std::unique_ptr<ByteReader>;

/// A buffered byte stream into a new record file. `finish` completes it (flush, gzip trailer,
/// close) and reports any failure; destroying an unfinished writer completes it best effort.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  /// Buffers `data`; a failure of a write it causes is returned (the OS error).
  virtual support::Result<void> write_all(std::string_view data) = 0;
  /// Pushes everything written so far into the file (compressed: a sync flush, no trailer).
  virtual support::Result<void> flush() = 0;
  /// Completes the file: flush, final deflate block and trailer when compressed, close.
  virtual support::Result<void> finish() = 0;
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

/// Opens the builder's record file (plain or gzip by its flag).
support::Result<ByteReaderPtr, TraceFilesError> open_prv_reader(const kelmotra_utils::PathBuilder& paths);

/// Creates (truncating, mode 0666 & ~umask) the builder's record file; failures are the OS error
/// under "creating output prv file". Compressed: one gzip member, header 1f 8b 08 00 00000000
/// 00 ff, level 6.
support::Result<ByteWriterPtr> create_prv_writer(const kelmotra_utils::PathBuilder& paths);

}  // namespace prv
