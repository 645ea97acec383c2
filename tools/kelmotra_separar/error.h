// The filter tool's error values. Unlike the other tools, whose errors wrap one chain, the
// filter tool tells its failure kinds apart: the debug form names the kind and its inner kind,
// e.g. "CreatingDirectory(AlreadyExists)".
#pragma once

#include <string>
#include <variant>

#include "libs/prv/trace_io.h"
#include "libs/support/error.h"

namespace kelmotra_separar {

/// Why the output directory could not be made ready.
class PrepareDirError final : public support::ErrorValue {
 public:
  enum class Kind { AlreadyExists, ItsNotADir, Io };

  static PrepareDirError already_exists() { return PrepareDirError(Kind::AlreadyExists, 0); }
  static PrepareDirError its_not_a_dir() { return PrepareDirError(Kind::ItsNotADir, 0); }
  static PrepareDirError io(int os_code) { return PrepareDirError(Kind::Io, os_code); }

  Kind kind() const { return kind_; }
  /// "output path exists: consider using --reuse, --force, or --sufix",
  /// "output path exists but its not a directory", or "preparing output dir: {os error}".
  void print(std::string& out) const override;
  /// "AlreadyExists", "ItsNotADir" or "Io(Os { ... })".
  void print_debug(std::string& out) const override;
  /// The operating-system error for Io; nothing otherwise.
  const support::ErrorValue* source() const override;

 private:
  PrepareDirError(Kind kind, int os_code) : kind_(kind), os_(os_code) {}
  Kind kind_;
  support::OsError os_;
};

/// A failed copy of a .pcf or .row, or a failed move aside of an empty output's trace file: the
/// OS error, or the chain that names a copy's source when it is no regular file.
class CopyAuxFilesError {
 public:
  explicit CopyAuxFilesError(support::OsError error) : cause_(error) {}
  explicit CopyAuxFilesError(support::Error named) : cause_(std::move(named)) {}
  const support::ErrorValue& cause() const;
  /// "CopyAuxFilesError(Os { ... })", or the chain's debug form for a named source:
  /// "CopyAuxFilesError(t.row is a FIFO)".
  void print_debug(std::string& out) const;

 private:
  std::variant<support::OsError, support::Error> cause_;
};

/// The filter tool's error: what `run` returns, boxed.
class SepararError final : public support::ErrorValue {
 public:
  enum class Kind { CreatingDirectory, ReadingParaverTrace, CopyingAuxFiles, Io, Anyhow };

  SepararError(PrepareDirError error) : value_(std::move(error)) {}        // NOLINT: implicit
  SepararError(prv::TraceFilesError error) : value_(std::move(error)) {}   // NOLINT: implicit
  SepararError(CopyAuxFilesError error) : value_(std::move(error)) {}      // NOLINT: implicit
  SepararError(support::OsError error) : value_(error) {}                  // NOLINT: implicit
  SepararError(support::Error chain) : value_(std::move(chain)) {}         // NOLINT: implicit

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  /// CreatingDirectory and ReadingParaverTrace: the held error's text; CopyingAuxFiles:
  /// "copying auxiliary files (pcf, row)"; Io: "creating the output directory: {os error}";
  /// Anyhow: "handled error: {outermost message}".
  void print(std::string& out) const override;
  /// The variant's name around the held value's debug form, e.g. "Anyhow(<chain debug>)".
  void print_debug(std::string& out) const override;
  /// The held error's source; the CopyAuxFilesError's cause for CopyingAuxFiles; the
  /// operating-system error for Io; the chain's first cause for Anyhow.
  const support::ErrorValue* source() const override;

  /// The held value of kind `T` (one of the constructor types), or nullptr.
  template <class T>
  const T* get() const { return std::get_if<T>(&value_); }

 private:
  // In the order of Kind.
  std::variant<PrepareDirError, prv::TraceFilesError, CopyAuxFilesError, support::OsError, support::Error> value_;
};

}  // namespace kelmotra_separar
