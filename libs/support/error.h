// Failures as values: the error interface every error of the suite offers, the error chain
// that carries short context messages from the outermost to the innermost cause, and the
// underlying errors that the platform gives (operating-system errors, number parsing, UTF-8).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace support {

/// The error interface: a value with a debug text, a display text and an optional next cause.
/// Texts are appended to `out`; the suite renders into memory and writes once.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  /// Appends the debug text.
  virtual void print_debug(std::string& out) const = 0;
  /// Appends the display text.
  virtual void print(std::string& out) const = 0;
  /// The next cause, borrowed from this value, or nullptr.
  virtual const ErrorValue* source() const { return nullptr; }

  std::string display() const;
  std::string debug() const;
};

/// An owned, type-erased error: what a tool's `run` hands to `main`.
using BoxedError = std::unique_ptr<ErrorValue>;

/// The error chain. Never empty: it holds at least its outermost link. Moving is cheap;
/// `context` adds a new outermost message and keeps every former link in its order.
class Error final : public ErrorValue {
 public:
  /// A chain of one link holding `message`.
  static Error msg(std::string message);
  /// A chain whose outermost link is `cause` itself (its display and its sources).
  static Error from(BoxedError cause);
  /// `message` as the outermost link over `cause` (and the causes of `cause`).
  static Error with_context(BoxedError cause, std::string message);
  /// The operating-system error `code` (an errno value) alone.
  static Error os(int code);
  /// The operating-system error of the last failed call (errno).
  static Error last_os_error();

  /// Returns this chain with `message` as its new outermost link.
  Error context(std::string message) &&;

  /// Debug form: the outermost display text, then "\n\nCaused by:" and the causes, one
  /// indented by four spaces, or several numbered from 0 in a field of five.
  void print_debug(std::string& out) const override;
  /// The outermost link's display text only.
  void print(std::string& out) const override;
  /// The first cause, or nullptr for a chain of one link.
  const ErrorValue* source() const override;

  /// The outermost link itself (an underlying error, or a context message).
  const ErrorValue& head() const { return *head_; }
  /// The operating-system error code of the innermost cause, or 0 when it is no such error.
  int root_os_code() const;

 private:
  explicit Error(BoxedError head) : head_(std::move(head)) {}
  BoxedError head_;
};

/// Writes the chain debug form of `value` (its display, then its sources) into `out`.
void print_chain_debug(const ErrorValue& value, std::string& out);

/// An operating-system error: "No such file or directory (os error 2)"; debug form
/// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
class OsError final : public ErrorValue {
 public:
  explicit OsError(int code) : code_(code) {}
  int code() const { return code_; }
  /// NotFound, PermissionDenied, ... or Uncategorized.
  std::string_view kind() const;
  std::string message() const;
  void print_debug(std::string& out) const override;
  void print(std::string& out) const override;

 private:
  int code_;
};

/// Why a text is no unsigned integer, with the fixed texts of the platform's parser.
enum class IntErrorKind { Empty, InvalidDigit, PosOverflow };

class ParseIntError final : public ErrorValue {
 public:
  explicit ParseIntError(IntErrorKind kind) : kind_(kind) {}
  IntErrorKind kind() const { return kind_; }
  /// "cannot parse integer from empty string", "invalid digit found in string",
  /// "number too large to fit in target type".
  void print(std::string& out) const override;
  /// `ParseIntError { kind: InvalidDigit }`.
  void print_debug(std::string& out) const override;

 private:
  IntErrorKind kind_;
};

/// Why a text is no float: "cannot parse float from empty string", "invalid float literal".
class ParseFloatError final : public ErrorValue {
 public:
  explicit ParseFloatError(bool empty) : empty_(empty) {}
  void print(std::string& out) const override;
  void print_debug(std::string& out) const override;

 private:
  bool empty_;
};

/// A text that had to be UTF-8 and is not: "stream did not contain valid UTF-8".
class Utf8Error final : public ErrorValue {
 public:
  void print(std::string& out) const override;
  void print_debug(std::string& out) const override;
};

/// A tool's error type: exactly one chain, shown in debug form as `Name(<chain debug>)`.
class NamedChainError : public ErrorValue {
 public:
  NamedChainError(std::string_view name, Error chain) : name_(name), chain_(std::move(chain)) {}
  void print_debug(std::string& out) const override;
  void print(std::string& out) const override { chain_.print(out); }
  const ErrorValue* source() const override { return chain_.source(); }
  const Error& chain() const { return chain_; }

 private:
  std::string_view name_;
  Error chain_;
};

/// Parses an unsigned 64-bit decimal with an optional single leading '+', as the platform's
/// integer parser does; on failure gives the kind of the fixed texts.
struct U64Parse {
  std::uint64_t value = 0;
  bool ok = false;
  IntErrorKind error = IntErrorKind::Empty;
};
U64Parse parse_u64(std::string_view text);

/// The text written in the debug quoting of a string: double quotes, backslash escapes.
void append_debug_quoted(std::string_view text, std::string& out);

/// The bytes of `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
/// True when `text` is valid UTF-8.
bool is_utf8(std::string_view text);
/// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
/// invalid subpart there (what one U+FFFD replaces).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

}  // namespace support
