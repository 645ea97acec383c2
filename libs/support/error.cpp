/*
 * Implements the error chain and the concrete errors declared in the header. Error owns its
 * outermost link as head_; each ContextLink owns the next cause, so source() pointers lead from
 * the head down to the innermost error. print_chain_debug walks that pointer chain to build the
 * "Caused by:" list from each link's display text. The leaf errors print fixed texts. The parsing,
 * quoting and UTF-8 helpers are used by those errors and by callers rendering text.
 */
#include "libs/support/error.h"

#include <cerrno>
#include <cstring>

namespace support {
namespace {

// A context message with the rest of the chain under it.
class ContextLink final : public ErrorValue {
 public:
  // A null cause makes a one-link chain: source() then returns nullptr and the debug form is just
  // the message.
  ContextLink(std::string message, BoxedError cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  // Delegating to the chain printer lets a ContextLink boxed inside another error still list its
  // own causes.
  void print_debug(std::string& out) const override { print_chain_debug(*this, out); }
  void print(std::string& out) const override { out += message_; }
  const ErrorValue* source() const override { return cause_.get(); }

 private:
  std::string message_;
  BoxedError cause_;
};

// Appends `text`, following every line end inside it with `indent`.
void append_indented(const std::string& text, std::string_view indent, std::string& out) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

// Left-pads with spaces and never truncates, so 3 in width 5 gives "    3" and a six-digit number
// overflows the field.
void append_right_aligned(std::size_t number, std::size_t width, std::string& out) {
  std::string digits = std::to_string(number);
  if (digits.size() < width) out.append(width - digits.size(), ' ');
  out += digits;
}

}  // namespace

std::string ErrorValue::display() const {
  std::string out;
  print(out);
  return out;
}

std::string ErrorValue::debug() const {
  std::string out;
  print_debug(out);
  return out;
}

// With one cause the output is "msg\n\nCaused by:\n    inner". With several causes each gets a
// line like "    0: text", and continuation lines are indented seven spaces: the five-wide index
// plus ": ".
void print_chain_debug(const ErrorValue& value, std::string& out) {
  value.print(out);
  const ErrorValue* first = value.source();
  if (first == nullptr) return;
  out += "\n\nCaused by:";
  if (first->source() == nullptr) {
    out += "\n    ";
    append_indented(first->display(), "    ", out);
    return;
  }
  std::size_t index = 0;
  // The index advances together with the cause pointer, so numbering starts at 0 for the first
  // cause below the head.
  for (const ErrorValue* cause = first; cause != nullptr; cause = cause->source(), ++index) {
    out += '\n';
    append_right_aligned(index, 5, out);
    out += ": ";
    append_indented(cause->display(), "       ", out);
  }
}

Error Error::msg(std::string message) {
  return Error(std::make_unique<ContextLink>(std::move(message), nullptr));
}

// The cause becomes the head itself, so the chain's display is the cause's own text and its
// sources stay as they were.
Error Error::from(BoxedError cause) { return Error(std::move(cause)); }

Error Error::with_context(BoxedError cause, std::string message) {
  return Error(std::make_unique<ContextLink>(std::move(message), std::move(cause)));
}

Error Error::os(int code) { return Error(std::make_unique<OsError>(code)); }

Error Error::last_os_error() { return os(errno); }

// Consumes the chain. After this the moved-from Error holds a null head_, and any further print or
// source call on it would dereference null.
Error Error::context(std::string message) && {
  return Error(std::make_unique<ContextLink>(std::move(message), std::move(head_)));
}

void Error::print_debug(std::string& out) const { print_chain_debug(*head_, out); }
void Error::print(std::string& out) const { head_->print(out); }
const ErrorValue* Error::source() const { return head_->source(); }

// Follows source() to the innermost link. It also returns 0 when that link is a context message or
// a parse error rather than an OsError.
int Error::root_os_code() const {
  const ErrorValue* last = head_.get();
  while (last->source() != nullptr) last = last->source();
  auto* os = dynamic_cast<const OsError*>(last);
  return os == nullptr ? 0 : os->code();
}

// Only these errno values get a named kind; both EACCES and EPERM map to PermissionDenied, and
// every other code is Uncategorized.
std::string_view OsError::kind() const {
  switch (code_) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EINVAL: return "InvalidInput";
    case ENOSPC: return "StorageFull";
    case EPIPE: return "BrokenPipe";
    case EINTR: return "Interrupted";
    default: return "Uncategorized";
  }
}

std::string OsError::message() const {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(code_, buffer, sizeof buffer);
  return text;
}

void OsError::print(std::string& out) const {
  out += message();
  out += " (os error ";
  out += std::to_string(code_);
  out += ')';
}

void OsError::print_debug(std::string& out) const {
  out += "Os { code: ";
  out += std::to_string(code_);
  out += ", kind: ";
  out += kind();
  out += ", message: ";
  append_debug_quoted(message(), out);
  out += " }";
}

// Every enumerator returns a text, so no default case is needed.
void ParseIntError::print(std::string& out) const {
  switch (kind_) {
    case IntErrorKind::Empty: out += "cannot parse integer from empty string"; return;
    case IntErrorKind::InvalidDigit: out += "invalid digit found in string"; return;
    case IntErrorKind::PosOverflow: out += "number too large to fit in target type"; return;
  }
}

void ParseIntError::print_debug(std::string& out) const {
  out += "ParseIntError { kind: ";
  switch (kind_) {
    case IntErrorKind::Empty: out += "Empty"; break;
    case IntErrorKind::InvalidDigit: out += "InvalidDigit"; break;
    case IntErrorKind::PosOverflow: out += "PosOverflow"; break;
  }
  out += " }";
}

void ParseFloatError::print(std::string& out) const {
  out += empty_ ? "cannot parse float from empty string" : "invalid float literal";
}

void ParseFloatError::print_debug(std::string& out) const {
  out += empty_ ? "ParseFloatError { kind: Empty }" : "ParseFloatError { kind: Invalid }";
}

void Utf8Error::print(std::string& out) const { out += "stream did not contain valid UTF-8"; }

void Utf8Error::print_debug(std::string& out) const {
  out += "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }";
}

// For example, a chain "open failed" over a NotFound OsError renders as Name(open failed, the
// "Caused by:" block, then the OS text).
void NamedChainError::print_debug(std::string& out) const {
  out += name_;
  out += '(';
  chain_.print_debug(out);
  out += ')';
}

// "+42" gives 42, "" stays Empty, and "-1" or "4a" give InvalidDigit.
U64Parse parse_u64(std::string_view text) {
  U64Parse result;
  // The default result already has ok false and error Empty.
  if (text.empty()) return result;
  if (text.front() == '+') text.remove_prefix(1);
  // A lone '+' is an invalid digit, not an empty string, as the platform's parser says.
  if (text.empty()) {
    result.error = IntErrorKind::InvalidDigit;
    return result;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      result.error = IntErrorKind::InvalidDigit;
      return result;
    }
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the value never wraps. At "1844674407370955161" plus digit 5
    // the bound is 1844674407370955161, which is not exceeded, giving UINT64_MAX. Digit 6 lowers
    // the bound to 1844674407370955160 and yields PosOverflow.
    if (value > (UINT64_MAX - digit) / 10) {
      result.error = IntErrorKind::PosOverflow;
      return result;
    }
    value = value * 10 + digit;
  }
  result.value = value;
  result.ok = true;
  return result;
}

void append_debug_quoted(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xf];
      out += '}';
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

// Requires i < s.size(). Narrowing the second byte's range rejects overlong forms after E0,
// surrogates after ED, and code points above U+10FFFF after F4. Later bytes must be 80..BF.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    // C0, C1, F5..FF and stray continuation bytes fail with bad = 1.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running off the end counts as invalid, and bad keeps the bytes accepted so far. E2 82 at the
    // end of the text gives 0 with bad = 2.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xbf;
    bad = k + 1;
  }
  return need + 1;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII is skipped without a call; utf8_sequence would give 1 anyway.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    std::size_t n = utf8_sequence(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // This is only a hint: a lone invalid byte grows to three output bytes, so the result can be
  // longer than the input.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    std::size_t n = utf8_sequence(text, i, bad);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Skipping by bad replaces each maximal invalid subpart with one replacement character, so
      // "\xff\xff" gives two and a truncated "\xe2\x82" gives one.
      i += bad;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace support
