// Terminal output: styling decided once per process, and the one buffered stream over
// standard output that every program and tool writes through.
#pragma once

#include <string>
#include <string_view>

namespace support {

enum class Style { Bold, BoldYellow, BoldBlue, BoldGreen };

/// Whether styled texts carry escape sequences: on when CLICOLOR_FORCE is set to anything but
/// "0"; else off when NO_COLOR is set; else on when stdout is a terminal and CLICOLOR is not "0".
/// Decided at the first call and kept for the life of the process.
bool styling_enabled();

/// `text` wrapped in ESC[<codes>m ... ESC[0m when styling is enabled, else `text` bare.
std::string styled(std::string_view text, Style style);

/// Appends the styled text to `out` (no temporary).
void append_styled(std::string& out, std::string_view text, Style style);

/// The escape codes of `style` ("1", "1;33", ...).
std::string_view style_codes(Style style);

/// The process's buffered standard output. Writes are kept until `flush` or until the buffer
/// fills; a failed write is sticky and reported by `flush`.
class StdOut {
 public:
  void write(std::string_view text);
  /// Writes everything buffered; false when any write since the last check failed (errno set).
  bool flush();
  /// The errno of the first failed write, or 0.
  int error() const { return error_; }

 private:
  std::string buffer_;
  int error_ = 0;
};

/// The one standard-output stream of the process.
StdOut& out();

/// Writes `text` to standard error at once, in a single attempt; failures are ignored.
/// Standard output is flushed first so that the two streams keep their order.
void write_stderr(std::string_view text);

}  // namespace support
