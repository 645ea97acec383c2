#include "libs/support/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace support {
namespace {

constexpr std::size_t stdout_buffer_size = 64 * 1024;

bool decide_styling() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && std::strcmp(force, "0") != 0) return true;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return isatty(STDOUT_FILENO) == 1;
}

// Writes all of `data` to `fd`, retrying on EINTR and short writes; errno on failure.
bool write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool styling_enabled() {
  static const bool enabled = decide_styling();
  return enabled;
}

std::string_view style_codes(Style style) {
  switch (style) {
    case Style::Bold: return "1";
    case Style::BoldYellow: return "1;33";
    case Style::BoldBlue: return "1;34";
    case Style::BoldGreen: return "1;32";
  }
  return "";
}

void append_styled(std::string& out, std::string_view text, Style style) {
  if (!styling_enabled()) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += style_codes(style);
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

std::string styled(std::string_view text, Style style) {
  std::string out;
  append_styled(out, text, style);
  return out;
}

void StdOut::write(std::string_view text) {
  if (text.size() >= stdout_buffer_size) {
    // A text the size of the buffer goes out as it is after what is buffered: a copy of a long
    // line in the buffer would cost its size again, for the rest of the process.
    flush();
    if (!write_fd(STDOUT_FILENO, text) && error_ == 0) error_ = errno;
    return;
  }
  buffer_ += text;
  if (buffer_.size() >= stdout_buffer_size) flush();
}

bool StdOut::flush() {
  if (!buffer_.empty()) {
    if (!write_fd(STDOUT_FILENO, buffer_) && error_ == 0) error_ = errno;
    buffer_.clear();
  }
  if (error_ != 0) errno = error_;
  return error_ == 0;
}

StdOut& out() {
  static StdOut stream;
  return stream;
}

void write_stderr(std::string_view text) {
  out().flush();
  // One attempt by contract: a failing standard error has nowhere to be reported.
  (void)write_fd(STDERR_FILENO, text);
}

}  // namespace support
