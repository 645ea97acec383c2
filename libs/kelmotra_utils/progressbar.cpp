#include "libs/kelmotra_utils/progressbar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "libs/support/terminal.h"

namespace kelmotra_utils {
namespace {

constexpr std::size_t message_columns = 40;
constexpr std::uint64_t bar_columns = 30;
// At most 20 redraws a second.
constexpr auto min_redraw_interval = std::chrono::milliseconds(50);
// The spinner's frame is green but not bold, a style the shared set does not name.
constexpr std::string_view green_start = "\x1b[32m";
constexpr std::string_view style_end = "\x1b[0m";

// Display widths as terminals give them, from the Unicode 14.0 data: zero for nonspacing and
// enclosing marks and format characters (not U+00AD, which shows as a hyphen) and for the
// Hangul vowels and finals U+1160..U+11FF that join the syllable before; two for East Asian
// Wide and Fullwidth characters, unassigned CJK code points included. Ranges are sorted and
// joined across unassigned gaps. Nothing below U+0300 is in either table.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DD}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},
    {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711}, {0x0730, 0x074A}, {0x07A6, 0x07B0},
    {0x07EB, 0x07F3}, {0x07FD, 0x07FD}, {0x0816, 0x0819}, {0x081B, 0x0823}, {0x0825, 0x0827},
    {0x0829, 0x082D}, {0x0859, 0x085B}, {0x0890, 0x089F}, {0x08CA, 0x0902}, {0x093A, 0x093A},
    {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x09E2, 0x09E3},
    {0x09FE, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A51}, {0x0A70, 0x0A71}, {0x0A75, 0x0A75},
    {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC8}, {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3},
    {0x0AFA, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F}, {0x0B41, 0x0B44}, {0x0B4D, 0x0B56},
    {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C00, 0x0C00},
    {0x0C04, 0x0C04}, {0x0C3C, 0x0C3C}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C56}, {0x0C62, 0x0C63},
    {0x0C81, 0x0C81}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF}, {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD},
    {0x0CE2, 0x0CE3}, {0x0D00, 0x0D01}, {0x0D3B, 0x0D3C}, {0x0D41, 0x0D44}, {0x0D4D, 0x0D4D},
    {0x0D62, 0x0D63}, {0x0D81, 0x0D81}, {0x0DCA, 0x0DCA}, {0x0DD2, 0x0DD6}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD},
    {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F71, 0x0F7E},
    {0x0F80, 0x0F84}, {0x0F86, 0x0F87}, {0x0F8D, 0x0FBC}, {0x0FC6, 0x0FC6}, {0x102D, 0x1030},
    {0x1032, 0x1037}, {0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059}, {0x105E, 0x1060},
    {0x1071, 0x1074}, {0x1082, 0x1082}, {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D},
    {0x1160, 0x11FF}, {0x135D, 0x135F}, {0x1712, 0x1714}, {0x1732, 0x1733}, {0x1752, 0x1753},
    {0x1772, 0x1773}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3},
    {0x17DD, 0x17DD}, {0x180B, 0x180F}, {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x1922},
    {0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193B}, {0x1A17, 0x1A18}, {0x1A1B, 0x1A1B},
    {0x1A56, 0x1A56}, {0x1A58, 0x1A60}, {0x1A62, 0x1A62}, {0x1A65, 0x1A6C}, {0x1A73, 0x1A7F},
    {0x1AB0, 0x1B03}, {0x1B34, 0x1B34}, {0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42},
    {0x1B6B, 0x1B73}, {0x1B80, 0x1B81}, {0x1BA2, 0x1BA5}, {0x1BA8, 0x1BA9}, {0x1BAB, 0x1BAD},
    {0x1BE6, 0x1BE6}, {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BF1}, {0x1C2C, 0x1C33},
    {0x1C36, 0x1C37}, {0x1CD0, 0x1CD2}, {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED},
    {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x206F}, {0x20D0, 0x20F0}, {0x2CEF, 0x2CF1}, {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF},
    {0x302A, 0x302D}, {0x3099, 0x309A}, {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F},
    {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826},
    {0xA82C, 0xA82C}, {0xA8C4, 0xA8C5}, {0xA8E0, 0xA8F1}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92D},
    {0xA947, 0xA951}, {0xA980, 0xA982}, {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD},
    {0xA9E5, 0xA9E5}, {0xAA29, 0xAA2E}, {0xAA31, 0xAA32}, {0xAA35, 0xAA36}, {0xAA43, 0xAA43},
    {0xAA4C, 0xAA4C}, {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8},
    {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAAEC, 0xAAED}, {0xAAF6, 0xAAF6}, {0xABE5, 0xABE5},
    {0xABE8, 0xABE8}, {0xABED, 0xABED}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x101FD, 0x101FD}, {0x102E0, 0x102E0}, {0x10376, 0x1037A},
    {0x10A01, 0x10A0F}, {0x10A38, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27},
    {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11001, 0x11001},
    {0x11038, 0x11046}, {0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11081},
    {0x110B3, 0x110B6}, {0x110B9, 0x110BA}, {0x110BD, 0x110BD}, {0x110C2, 0x110CD},
    {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134}, {0x11173, 0x11173},
    {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC}, {0x111CF, 0x111CF},
    {0x1122F, 0x11231}, {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1123E},
    {0x112DF, 0x112DF}, {0x112E3, 0x112EA}, {0x11300, 0x11301}, {0x1133B, 0x1133C},
    {0x11340, 0x11340}, {0x11366, 0x11374}, {0x11438, 0x1143F}, {0x11442, 0x11444},
    {0x11446, 0x11446}, {0x1145E, 0x1145E}, {0x114B3, 0x114B8}, {0x114BA, 0x114BA},
    {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x115B2, 0x115B5}, {0x115BC, 0x115BD},
    {0x115BF, 0x115C0}, {0x115DC, 0x115DD}, {0x11633, 0x1163A}, {0x1163D, 0x1163D},
    {0x1163F, 0x11640}, {0x116AB, 0x116AB}, {0x116AD, 0x116AD}, {0x116B0, 0x116B5},
    {0x116B7, 0x116B7}, {0x1171D, 0x1171F}, {0x11722, 0x11725}, {0x11727, 0x1172B},
    {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x1193B, 0x1193C}, {0x1193E, 0x1193E},
    {0x11943, 0x11943}, {0x119D4, 0x119DB}, {0x119E0, 0x119E0}, {0x11A01, 0x11A0A},
    {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47}, {0x11A51, 0x11A56},
    {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99}, {0x11C30, 0x11C3D},
    {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3},
    {0x11CB5, 0x11CB6}, {0x11D31, 0x11D45}, {0x11D47, 0x11D47}, {0x11D90, 0x11D91},
    {0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11EF3, 0x11EF4}, {0x13430, 0x13438},
    {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F}, {0x16F8F, 0x16F92},
    {0x16FE4, 0x16FE4}, {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1CF46}, {0x1D167, 0x1D169},
    {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244},
    {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84},
    {0x1DA9B, 0x1DAAF}, {0x1E000, 0x1E02A}, {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE},
    {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0xE0001, 0xE01EF},
};
constexpr CodeRange double_width[] = {
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0},
    {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F},
    {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5},
    {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
    {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728},
    {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797},
    {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    {0x2E80, 0x3029}, {0x302E, 0x303E}, {0x3041, 0x3096}, {0x309B, 0x3247}, {0x3250, 0x4DBF},
    {0x4E00, 0xA4C6}, {0xA960, 0xA97C}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
    {0xFE30, 0xFE6B}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE3}, {0x16FF0, 0x1B2FB},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D},
    {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAF6}, {0x20000, 0x3FFFD},
};

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t code_point) {
  const CodeRange* end = table + N;
  const CodeRange* it = std::upper_bound(
      table, end, code_point, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != table && code_point <= std::prev(it)->last;
}

std::size_t code_point_columns(char32_t code_point) {
  if (code_point < 0x300) return 1;
  if (in_table(zero_width, code_point)) return 0;
  if (in_table(double_width, code_point)) return 2;
  return 1;
}

// The length of the UTF-8 sequence at the start of `text` and its code point; a length of 0
// when the bytes there are no valid sequence (truncated, overlong, a surrogate, beyond U+10FFFF).
std::pair<std::size_t, char32_t> decode_utf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t smallest = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    code_point = lead & 0x1f;
    smallest = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    code_point = lead & 0x0f;
    smallest = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    code_point = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) != 0x80) return {0, 0};
    code_point = (code_point << 6) | (byte & 0x3f);
  }
  if (code_point < smallest || code_point > 0x10ffff ||
      (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return {0, 0};
  }
  return {length, code_point};
}

// Calls `visit` with the columns of every character of `text` in order, skipping control
// sequences (ESC '[' ... final byte); a byte that starts no valid UTF-8 sequence takes one
// column, as terminals show one replacement mark for it.
template <class Visit>
void for_each_column_width(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // A control sequence ends at its final byte, 0x40 to 0x7e.
      i += 2;
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) ++i;
      ++i;
      continue;
    }
    auto [length, code_point] = decode_utf8(text.substr(i));
    if (length == 0) {
      visit(std::size_t{1});
      ++i;
      continue;
    }
    visit(code_point_columns(code_point));
    i += length;
  }
}

bool stderr_is_terminal() {
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  return terminal;
}

std::size_t terminal_width() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void append_number(std::string& out, std::uint64_t value, std::size_t min_digits) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold any 64-bit number
  std::size_t length = static_cast<std::size_t>(end - digits);
  if (length < min_digits) out.append(min_digits - length, '0');
  out.append(digits, length);
}

void append_hms(std::string& out, std::chrono::nanoseconds duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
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
  if (position == 0 || position >= total || elapsed.count() <= 0) return {};
  long double remaining = static_cast<long double>(elapsed.count()) *
                          static_cast<long double>(total - position) /
                          static_cast<long double>(position);
  constexpr auto max_ns = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(remaining, max_ns)));
}

}  // namespace

std::string format_hms(std::chrono::nanoseconds duration) {
  std::string out;
  append_hms(out, duration);
  return out;
}

std::size_t visible_columns(std::string_view text) {
  std::size_t columns = 0;
  for_each_column_width(text, [&](std::size_t width) { columns += width; });
  return columns;
}

std::size_t terminal_rows(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::size_t rows = 1;
  std::size_t column = 0;
  for_each_column_width(text, [&](std::size_t columns) {
    // A character that does not fit in what is left of the row moves whole to the next one.
    if (columns > 0 && column + columns > width && column > 0) {
      ++rows;
      column = 0;
    }
    column += columns;
  });
  return rows;
}

std::string render_bar(const BarLook& look, std::chrono::nanoseconds elapsed, bool styled) {
  bool full = look.total == 0 || look.position >= look.total;
  // 128-bit products: position * 100 overflows 64 bits for positions above 2^57.
  unsigned __int128 position = look.position;
  std::uint64_t percent = full ? 100 : static_cast<std::uint64_t>(position * 100 / look.total);
  std::uint64_t filled =
      full ? bar_columns : static_cast<std::uint64_t>(position * bar_columns / look.total);

  std::string out;
  out.reserve(128 + look.message.size());
  append_message(out, look.message,
                 look.finished ? support::Style::BoldGreen : support::Style::BoldBlue, styled);
  out += " [";
  out.append(filled, '=');
  if (filled < bar_columns) {
    bool head = look.position > 0;
    if (head) out += '>';
    out.append(bar_columns - filled - (head ? 1 : 0), ' ');
  }
  out += "] ";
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
  other.visible_ = false;
  other.drawn_ = false;
}

TerminalLine& TerminalLine::operator=(TerminalLine&& other) noexcept {
  if (this == &other) return *this;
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
  rows_ = terminal_rows(text, terminal_width());
  support::write_stderr(out);
  drawn_ = true;
  last_draw_ = now;
}

void TerminalLine::leave() {
  if (!visible_ || !drawn_) return;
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
  draw(true);
}

ByteProgressBar::~ByteProgressBar() {
  // The last position may have been held back by the redraw limit.
  if (!finished_) draw(true);
}

void ByteProgressBar::move_terminal_bar(std::uint64_t position) {
  std::uint64_t from = position < last_position_ ? 0 : next_redraw_;
  std::uint64_t step = step_for(total_);
  // The first value from + k * step (k >= 1) above position; from <= position here.
  std::uint64_t steps = (position - from) / step + 1;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  next_redraw_ = steps > (max - from) / step ? max : from + steps * step;
  shown_position_ = position;
  if (!finished_) draw(false);
}

void ByteProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  shown_position_ = std::max(shown_position_, total_);
  draw(true);
  line_.leave();
}

void ByteProgressBar::draw(bool force) {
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
  frame_ = (frame_ + 1) % spinner_finished_frame;
  ++ticks_;
  draw(false);
}

void Spinner::finish() {
  if (finished_) return;
  finished_ = true;
  frame_ = spinner_finished_frame;
  draw(true);
  line_.leave();
}

void Spinner::draw(bool force) {
  if (!line_.visible()) return;
  const std::string& message = finished_ && finish_message_ ? *finish_message_ : message_;
  line_.draw(render_spinner(frame_, message, support::styling_enabled()), force);
}

}  // namespace kelmotra_utils
