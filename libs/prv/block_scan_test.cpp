#include "libs/prv/block_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prv {
namespace {

using internal::BlockScanner;

// What a scan says of one line: its text, whether it is taken, and for a taken line its kind,
// field count and the ends of the fields it is sure to locate.
struct Verdict {
  std::string line;
  bool taken = false;
  TraceRecord::Kind kind = TraceRecord::Kind::Other;
  std::size_t size = 0;
  std::vector<std::size_t> ends;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  os << "[" << v.line << "] " << (v.taken ? "taken" : "not taken");
  if (v.taken) {
    os << " kind " << static_cast<int>(v.kind) << " size " << v.size << " ends";
    for (std::size_t end : v.ends) os << ' ' << end;
  }
  return os;
}

Verdict verdict_of(std::string_view line, const RecordFields* fields, std::size_t wanted) {
  Verdict v;
  v.line = std::string(line);
  if (fields == nullptr) return v;
  v.taken = true;
  v.kind = fields->kind();
  v.size = fields->size();
  for (std::size_t i = 0; i < fields->size(); ++i) {
    if (i < wanted || i + 1 == fields->size()) v.ends.push_back(fields->end(i));
  }
  return v;
}

// The text in a buffer with room around it that holds bytes a careless scan would take for
// digits, separators and line ends.
std::string padded(std::string_view text, std::size_t before) {
  std::string buffer(before, ':');
  for (std::size_t i = 0; i < before; i += 3) buffer[i] = '0';
  buffer += text;
  buffer += std::string(80, '7');
  buffer[before + text.size() + 10] = '\n';
  buffer[before + text.size() + 11] = ':';
  return buffer;
}

// Lines cut as LineScanner cuts them, each checked by RecordFields::scan in a padded buffer.
std::vector<Verdict> expected(std::string_view text, std::size_t wanted) {
  std::vector<Verdict> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string buffer = padded(line, 64);
    RecordFields fields;
    const bool taken = fields.scan(std::string_view(buffer).substr(64, line.size()), wanted);
    out.push_back(verdict_of(line, taken ? &fields : nullptr, wanted));
    begin = end + 1;
  }
  return out;
}

// The block scan over `text`, placed `shift` bytes after a 64-byte boundary.
std::vector<Verdict> block_scanned(std::string_view text, ScanPath path, std::size_t wanted, std::size_t shift = 0) {
  const std::string buffer = padded(text, 64 + shift);
  BlockScanner scanner(buffer.data() + 64 + shift, text.size(), wanted, path);
  std::vector<Verdict> out;
  RecordFields fields;
  while (const std::size_t count = scanner.next_batch()) {
    for (std::size_t i = 0; i < count; ++i) {
      const BlockScanner::Line& line = scanner.line(i);
      if (line.taken) scanner.locate(line, fields);
      out.push_back(verdict_of(scanner.text(line), line.taken ? &fields : nullptr, wanted));
    }
  }
  return out;
}

std::vector<ScanPath> paths() {
  std::vector<ScanPath> out;
  for (ScanPath path : {ScanPath::portable, ScanPath::sse2, ScanPath::avx2}) {
    if (scan_path_available(path)) out.push_back(path);
  }
  return out;
}

const char* name(ScanPath path) {
  switch (path) {
    case ScanPath::portable: return "portable";
    case ScanPath::sse2: return "sse2";
    case ScanPath::avx2: return "avx2";
  }
  return "?";
}

std::string digits(std::size_t n, char first = '9') { return std::string(1, first) + std::string(n - 1, '5'); }

const std::string state = "1:1:1:1:1:0:1500:2";

TEST(BlockScan, TakesExactlyTheLinesThatRecordFieldsTakes) {
  const std::string event_head = "2:1:1:1:1:100";
  const std::string comm = "3:1:1:1:1:10:20:2:1:2:1:30:40:100:7";
  // A taken line of exactly RecordFields::max_line bytes, and ones a byte shorter and longer.
  std::string at_limit = event_head;
  while (at_limit.size() + 4 <= RecordFields::max_line) at_limit += ":5:1";
  at_limit += std::string(RecordFields::max_line - at_limit.size(), '1');
  struct Case {
    const char* name;
    std::string line;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"state", state, true},
      {"event without pairs", event_head, true},
      {"event with pairs", event_head + ":5:1:6:2", true},
      {"event with a lone type", event_head + ":5", false},
      {"communication", comm, true},
      {"communication short by one", comm.substr(0, comm.rfind(':')), false},
      {"state with an extra field", state + ":7", false},
      {"field of 15 digits", "1:1:1:1:1:0:" + digits(15) + ":2", true},
      {"field of 16 digits", "1:1:1:1:1:0:" + digits(16) + ":2", true},
      {"field of 17 digits", "1:1:1:1:1:0:" + digits(17) + ":2", false},
      {"last field of 17 digits", "1:1:1:1:1:0:1500:" + digits(17), false},
      {"first field of 17 digits", "1:" + digits(17) + ":1:1:1:0:1500:2", false},
      {"zero alone", "1:0:0:0:0:0:0:0", true},
      {"ten", "1:10:1:1:1:0:1500:2", true},
      {"leading zero", "1:01:1:1:1:0:1500:2", false},
      {"two zeros", "1:1:1:1:1:00:1500:2", false},
      {"leading zero in the last field", "1:1:1:1:1:0:1500:02", false},
      {"plus sign", "1:+1:1:1:1:0:1500:2", false},
      {"empty first field", "1::1:1:1:0:1500:2", false},
      {"empty field", "1:1:1:1::0:1500:2", false},
      {"colon at the end", state + ":", false},
      {"colon at the start", ":" + state, false},
      {"type alone", "1", false},
      {"type and colon", "1:", false},
      {"type 12", "12:1:1:1:1:0:1500:2", false},
      {"type 4", "4:1:1:1:1:0:1500:2", false},
      {"header", "#Paraver (01/01/2024 at 10:00):1500_ns:0:1:1(4:1)", false},
      {"communicator", "c:1:1:2:1:2", false},
      {"space", "1:1:1:1:1:0: 1500:2", false},
      {"carriage return inside", "1:1:1:1:1:0:15\r00:2", false},
      {"byte above ASCII", "1:1:1:1:1:0:15\xe9" "00:2", false},
      {"empty line", "", false},
      {"at the length limit", at_limit, true},
      {"a byte shorter", at_limit.substr(0, at_limit.size() - 1), true},
      {"a byte longer", at_limit + "1", false},
  };
  for (const Case& c : cases) {
    // The line alone, after a carriage return, and at every place against the 64-byte chunks,
    // in the middle of other lines.
    for (std::size_t before = 0; before < 130; before += 7) {
      const std::string text = std::string(before, '#') + "\n" + c.line + "\r\n" + state + "\n" + c.line;
      const std::vector<Verdict> want = expected(text, 11);
      // An empty last line is no line.
      ASSERT_EQ(want.size(), c.line.empty() ? 3u : 4u) << c.name;
      EXPECT_EQ(want[1].taken, c.taken) << c.name;
      EXPECT_EQ(want.back().taken, c.line.empty() ? true : c.taken) << c.name;
      for (ScanPath path : paths()) {
        for (std::size_t shift : {0, 1, 63}) {
          EXPECT_EQ(block_scanned(text, path, 11, shift), want)
              << c.name << ", " << name(path) << ", " << before << " bytes before, shift " << shift;
        }
      }
    }
  }
}

TEST(BlockScan, CutsLinesAsTheLineScannerDoes) {
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"empty", ""},
      {"line ends only", "\n\n\r\n\n"},
      {"carriage returns", state + "\r\r\n" + state + "\r\n\r" + state + "\n\r\n" + state + "\r"},
      {"last line without line end", state + "\n" + state},
      {"last line ending in a carriage return", state + "\n" + state + "\r"},
      {"line end at a chunk end", std::string(63, '#') + "\n" + state + "\n"},
      {"carriage return at a chunk end", std::string(62, '#') + "\r\n" + state + "\r\n"},
      {"long other line", std::string(5000, 'x') + "\n" + state + "\n"},
  };
  for (const auto& [what, text] : texts) {
    for (ScanPath path : paths()) {
      EXPECT_EQ(block_scanned(text, path, RecordFields::max_line), expected(text, RecordFields::max_line))
          << what << ", " << name(path);
    }
  }
}

// Lines from a few record shapes, mutated with the bytes that each rule looks at, so that
// every verdict and both field counts and chunk boundaries come up many times.
std::string random_lines(std::uint64_t seed, std::size_t count) {
  std::uint64_t x = seed;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto below = [&next](std::uint64_t n) { return next() % n; };
  const char alphabet[] = {'0', '0', '1', '5', '9', ':', ':', '\r', '+', ' ', 'x', '\xff'};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line(1, "1233#"[below(5)]);
    const std::size_t fields = below(10) == 0 ? below(40) : line[0] == '1' ? 7 : line[0] == '3' ? 14 : 5 + 2 * below(6);
    for (std::size_t f = 0; f < fields; ++f) {
      line += ':';
      // Mostly canonical numbers, some of them near the 16-digit limit.
      const std::size_t length = below(8) == 0 ? 14 + below(5) : 1 + below(10);
      // Some fields start with '0': "0" alone, or a leading zero.
      line += below(40) == 0 ? '0' : static_cast<char>('1' + below(9));
      for (std::size_t d = 1; d < length; ++d) line += static_cast<char>('0' + below(10));
      if (below(30) == 0) line = line.substr(0, line.size() - 1 - below(3));
    }
    const std::size_t mutations = below(3) == 0 ? 1 + below(2) : 0;
    for (std::size_t m = 0; m < mutations && !line.empty(); ++m) {
      line[below(line.size())] = alphabet[below(sizeof alphabet)];
    }
    if (below(100) == 0) {
      // An event of the longest length taken, a byte shorter or a byte longer.
      const std::size_t target = RecordFields::max_line - 1 + below(3);
      line = "2:1:1:1:1:100";
      while (line.size() + 4 <= target) line += ":5:1";
      line.append(target - line.size(), '1');
    }
    text += line;
    text += below(10) == 0 ? "\r\n" : "\n";
  }
  return text;
}

TEST(BlockScan, AgreesWithRecordFieldsOnRandomLinesOnEveryPath) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const std::string text = random_lines(seed * 0x9E3779B97F4A7C15u, 4000);
    for (std::size_t wanted : {std::size_t{0}, std::size_t{3}, std::size_t{11}, RecordFields::max_line}) {
      const std::vector<Verdict> want = expected(text, wanted);
      std::size_t taken = 0;
      for (const Verdict& v : want) taken += v.taken;
      // Both verdicts come up often enough for the comparison to mean something.
      EXPECT_GT(taken, want.size() / 5);
      EXPECT_LT(taken, want.size() * 3 / 4);
      for (ScanPath path : paths()) {
        for (std::size_t shift : {0, 17}) {
          const std::vector<Verdict> got = block_scanned(text, path, wanted, shift);
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << "line " << i << ", seed " << seed << ", " << name(path) << ", wanted "
                                       << wanted << ", shift " << shift;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace prv
