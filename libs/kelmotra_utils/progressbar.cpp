/*
 * Renders progress bars and spinners as text and redraws them in place on standard error.
 * render_bar and render_spinner are pure functions of a snapshot. TerminalLine owns the cursor
 * state: it erases the rows the previous text took before writing the next, and it drops redraws
 * closer than 50 ms unless forced. ByteProgressBar and Spinner keep their own state, build a
 * snapshot on each draw and hand the rendered text to their TerminalLine. Both force their first
 * and finished draws, then call leave so the finished line stays on the terminal.
 */
#include "libs/kelmotra_utils/progressbar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "libs/kelmotra_utils/text_columns.h"
#include "libs/support/terminal.h"

namespace kelmotra_utils {
namespace {

// The message is right-aligned in this many columns by padding in front; a longer one is not cut.
constexpr std::size_t message_columns = 40;
constexpr std::uint64_t bar_columns = 30;
// At most 20 redraws a second.
constexpr auto min_redraw_interval = std::chrono::milliseconds(50);
// The spinner's frame is green but not bold, a style the shared set does not name.
constexpr std::string_view green_start = "\x1b[32m";
constexpr std::string_view style_end = "\x1b[0m";

bool stderr_is_terminal() {
  // Function-local static, so isatty is asked once per process and every line created later agrees
  // with the first.
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  return terminal;
}

std::size_t terminal_width() {
  winsize size{};
  // Asked on every draw so a resized terminal is counted correctly; falls back to 80 columns when
  // the ioctl fails or reports 0.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void append_number(std::string& out, std::uint64_t value, std::size_t min_digits) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold any 64-bit number
  std::size_t length = static_cast<std::size_t>(end - digits);
  // Zero-pads on the left up to min_digits and writes a longer number whole: 5 with 2 gives "05",
  // and 123 with 2 gives "123".
  if (length < min_digits) out.append(min_digits - length, '0');
  out.append(digits, length);
}

void append_hms(std::string& out, std::chrono::nanoseconds duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  // Negative durations clamp to 0. For example, 3725 s gives 3725/3600 = 1, 3725/60%60 = 2 and
  // 3725%60 = 5, so "01:02:05"; hours never wrap.
  std::uint64_t total = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  append_number(out, total / 3600, 2);
  out += ':';
  append_number(out, total / 60 % 60, 2);
  out += ':';
  append_number(out, total % 60, 2);
}

void append_message(std::string& out, std::string_view message, support::Style style,
                    bool styled) {
  std::string padded;
  std::size_t columns = visible_columns(message);
  // Padding is measured in visible columns rather than bytes, so multi-byte text aligns; when
  // styled, the escape codes wrap the padding too.
  if (columns < message_columns) padded.append(message_columns - columns, ' ');
  padded += message;
  if (styled) {
    out += "\x1b[";
    out += support::style_codes(style);
    out += 'm';
    out += padded;
    out += style_end;
  } else {
    out += padded;
  }
}

// Remaining time if the rate so far holds; 0 before any progress and once done.
std::chrono::nanoseconds estimate_remaining(std::uint64_t position, std::uint64_t total,
                                            std::chrono::nanoseconds elapsed) {
  // No estimate without progress, at or past the total, or with no elapsed time; the first
  // condition also keeps the division by position away from zero.
  if (position == 0 || position >= total || elapsed.count() <= 0) return {};
  // long double keeps elapsed * (total - position) from overflowing. For example, 10 s elapsed at
  // 250 of 1000 gives 10 s * 750 / 250 = 30 s.
  long double remaining = static_cast<long double>(elapsed.count()) *
                          static_cast<long double>(total - position) /
                          static_cast<long double>(position);
  constexpr auto max_ns = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  // Clamped to the int64 maximum in nanoseconds so the cast back cannot overflow when a slow start
  // meets a huge total.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(remaining, max_ns)));
}

}  // namespace

std::string format_hms(std::chrono::nanoseconds duration) {
  std::string out;
  append_hms(out, duration);
  return out;
}

std::string render_bar(const BarLook& look, std::chrono::nanoseconds elapsed, bool styled) {
  bool full = look.total == 0 || look.position >= look.total;
  // 128-bit products: position * 100 overflows 64 bits for positions above 2^57.
  unsigned __int128 position = look.position;
  // For example, position 1500 of 4000 gives percent 1500*100/4000 = 37 and a fill of 1500*30/4000
  // = 11 columns.
  std::uint64_t percent = full ? 100 : static_cast<std::uint64_t>(position * 100 / look.total);
  std::uint64_t filled =
      full ? bar_columns : static_cast<std::uint64_t>(position * bar_columns / look.total);

  std::string out;
  out.reserve(128 + look.message.size());
  append_message(out, look.message,
                 look.finished ? support::Style::BoldGreen : support::Style::BoldBlue, styled);
  out += " [";
  out.append(filled, '=');
  // In a partial bar, the '>' head takes one of the remaining columns once the position is above
  // 0; at position 0 the rest is all spaces.
  if (filled < bar_columns) {
    bool head = look.position > 0;
    if (head) out += '>';
    out.append(bar_columns - filled - (head ? 1 : 0), ' ');
  }
  out += "] ";
  // Left-pads the percent to three characters so the text after it does not shift as the number
  // grows.
  if (percent < 100) out += ' ';
  if (percent < 10) out += ' ';
  append_number(out, percent, 1);
  out += "% [";
  append_hms(out, elapsed);
  if (!look.finished) {
    out += ", eta: ";
    append_hms(out, estimate_remaining(look.position, look.total, elapsed));
  }
  out += ']';
  return out;
}

std::string render_spinner(std::size_t frame, std::string_view message, bool styled) {
  std::string out;
  // Frame numbers past the last are clamped to the finished frame, so any value indexes inside the
  // table.
  std::string_view glyph = spinner_frames[std::min(frame, spinner_finished_frame)];
  if (styled) {
    out += green_start;
    out += glyph;
    out += style_end;
  } else {
    out += glyph;
  }
  out += ' ';
  out += message;
  return out;
}

// ---------------------------------------------------------------------------------------------

TerminalLine::TerminalLine() : visible_(stderr_is_terminal()) {}

TerminalLine TerminalLine::hidden() { return TerminalLine(false); }

TerminalLine::TerminalLine(TerminalLine&& other) noexcept
    : visible_(other.visible_),
      drawn_(other.drawn_),
      rows_(other.rows_),
      last_draw_(other.last_draw_) {
  // The source becomes hidden and undrawn, so its destructor's leave writes no newline for a line
  // it no longer holds.
  other.visible_ = false;
  other.drawn_ = false;
}

TerminalLine& TerminalLine::operator=(TerminalLine&& other) noexcept {
  if (this == &other) return *this;
  // Leaves this object's own drawn line first, so that text keeps its rows before the other line's
  // state is taken over.
  leave();
  visible_ = other.visible_;
  drawn_ = other.drawn_;
  rows_ = other.rows_;
  last_draw_ = other.last_draw_;
  other.visible_ = false;
  other.drawn_ = false;
  return *this;
}

TerminalLine::~TerminalLine() { leave(); }

void TerminalLine::draw(std::string_view text, bool force) {
  if (!visible_) return;
  auto now = std::chrono::steady_clock::now();
  // A redraw within 50 ms of the last is dropped, not deferred; callers force the draws that must
  // appear.
  if (drawn_ && !force && now - last_draw_ < min_redraw_interval) return;

  std::string out;
  if (drawn_) {
    // Back to the first row of the previous text, then clear it to the end of the screen.
    if (rows_ > 1) {
      out += "\x1b[";
      append_number(out, rows_ - 1, 1);
      out += 'A';
    }
    out += "\r\x1b[J";
  }
  out += text;
  // Rows are counted at the current width, so the next draw erases exactly the rows this text
  // wraps onto.
  rows_ = terminal_rows(text, terminal_width());
  support::write_stderr(out);
  drawn_ = true;
  last_draw_ = now;
}

void TerminalLine::leave() {
  if (!visible_ || !drawn_) return;
  // The newline moves the cursor below the drawn rows; with drawn_ false, the next draw starts
  // fresh without erasing anything.
  support::write_stderr("\n");
  drawn_ = false;
}

// ---------------------------------------------------------------------------------------------

ByteProgressBar::ByteProgressBar(std::uint64_t total, std::string message,
                                 std::string finish_message)
    : ByteProgressBar(total, std::move(message), std::move(finish_message), TerminalLine()) {}

ByteProgressBar ByteProgressBar::hidden(std::uint64_t total, std::string message,
                                        std::string finish_message) {
  return ByteProgressBar(total, std::move(message), std::move(finish_message),
                         TerminalLine::hidden());
}

ByteProgressBar::ByteProgressBar(std::uint64_t total, std::string message,
                                 std::string finish_message, TerminalLine line)
    : message_(std::move(message)),
      finish_message_(std::move(finish_message)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      line_(std::move(line)) {
  // Forced so the bar appears at once, before any set_position.
  draw(true);
}

ByteProgressBar::~ByteProgressBar() {
  // The last position may have been held back by the redraw limit.
  if (!finished_) draw(true);
}

void ByteProgressBar::move_terminal_bar(std::uint64_t position) {
  // A position that went back restarts the step grid from 0. Otherwise counting starts at the
  // previous threshold, which the position has reached, since set_position calls here only then.
  std::uint64_t from = position < last_position_ ? 0 : next_redraw_;
  std::uint64_t step = step_for(total_);
  // The first value from + k * step (k >= 1) above position; from <= position here.
  std::uint64_t steps = (position - from) / step + 1;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the uint64 maximum instead of wrapping. For example, total 20000 gives step 100;
  // from 0 at position 250, steps is 3 and next_redraw becomes 300.
  next_redraw_ = steps > (max - from) / step ? max : from + steps * step;
  shown_position_ = position;
  // After finish the shown position is still recorded, but the finished look is never redrawn.
  if (!finished_) draw(false);
}

void ByteProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  // The finished bar shows at least the total, so it reads 100% even when the last position fell
  // short.
  shown_position_ = std::max(shown_position_, total_);
  draw(true);
  line_.leave();
}

void ByteProgressBar::draw(bool force) {
  // A hidden bar skips rendering entirely, so moving it costs no formatting.
  if (!line_.visible()) return;
  BarLook look{finished_ ? std::string_view(finish_message_) : std::string_view(message_),
               shown_position_, total_, finished_};
  line_.draw(render_bar(look, std::chrono::steady_clock::now() - start_,
                        support::styling_enabled()),
             force);
}

// ---------------------------------------------------------------------------------------------

Spinner::Spinner(std::string message, std::optional<std::string> finish_message)
    : Spinner(std::move(message), std::move(finish_message), TerminalLine()) {}

Spinner Spinner::hidden(std::string message, std::optional<std::string> finish_message) {
  return Spinner(std::move(message), std::move(finish_message), TerminalLine::hidden());
}

Spinner::Spinner(std::string message, std::optional<std::string> finish_message,
                 TerminalLine line)
    : message_(std::move(message)),
      finish_message_(std::move(finish_message)),
      line_(std::move(line)) {
  draw(true);
}

void Spinner::tick() {
  if (finished_) return;
  // Ticks cycle through frames 0 to 8 only; frame 9 is kept for the finished look.
  frame_ = (frame_ + 1) % spinner_finished_frame;
  ++ticks_;
  draw(false);
}

void Spinner::finish() {
  if (finished_) return;
  finished_ = true;
  frame_ = spinner_finished_frame;
  draw(true);
  // Called after the forced final draw, so the finished spinner stays on its own line and later
  // output starts below it.
  line_.leave();
}

void Spinner::draw(bool force) {
  if (!line_.visible()) return;
  // The finish message is used only when one was given; otherwise the running message stays.
  const std::string& message = finished_ && finish_message_ ? *finish_message_ : message_;
  line_.draw(render_spinner(frame_, message, support::styling_enabled()), force);
}

}  // namespace kelmotra_utils
