// Fuzzes the record parser and printer. Every input line is checked three ways:
// - parse agrees with a slow, obvious reading of the line (split at ':', each field an optional
//   '+' and 1-20 digits up to 2^64 - 1), kind, values and error alike;
// - print writes exactly the plain decimal form of the values (std::to_chars), and
//   print(parse(line)) parses back to the same record;
// - parse_into into a record reused from the previous line gives what a fresh parse gives.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/prv/record.h"

namespace {

using prv::RecordError;
using prv::TraceRecord;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "property failed: %s\nline: '%.*s'\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

// The slow reading: nothing for a field that is no number.
std::optional<std::uint64_t> reference_field(std::string_view field) {
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

struct Reference {
  std::optional<RecordError> error;
  char type = 0;  // '1', '2', '3', or 0 for Other
  std::vector<std::uint64_t> values;
};

Reference reference_parse(std::string_view line) {
  Reference ref;
  if (line.empty() || line[0] < '1' || line[0] > '3' || (line.size() > 1 && line[1] != ':')) {
    return ref;
  }
  ref.type = line[0];
  if (line.size() > 1) {
    std::string_view rest = line.substr(2);
    for (;;) {
      std::size_t colon = rest.find(':');
      auto value = reference_field(rest.substr(0, colon));
      if (!value) {
        ref.error = RecordError::non_int();
        return ref;
      }
      ref.values.push_back(*value);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::size_t count = ref.values.size();
  if (ref.type == '2') {
    if (count < 5) ref.error = RecordError::missing(7 - count);
    else if ((count - 5) % 2 != 0) ref.error = RecordError::missing(1);
    return ref;
  }
  std::size_t wanted = ref.type == '1' ? 7 : 14;
  if (count < wanted) ref.error = RecordError::missing(wanted - count);
  if (count > wanted) ref.error = RecordError::extra(count - wanted);
  return ref;
}

void push_object(std::vector<std::uint64_t>& out, const prv::ObjectId& o) {
  out.insert(out.end(), {o.cpu, o.appl, o.task, o.thread});
}

// The record's numbers in line order.
std::vector<std::uint64_t> values_of(const TraceRecord& record) {
  std::vector<std::uint64_t> out;
  if (record.is_state()) {
    const prv::State& s = record.state();
    push_object(out, s.object);
    out.insert(out.end(), {s.begin, s.end, s.state});
  } else if (record.is_event()) {
    const prv::Event& e = record.event();
    push_object(out, e.object);
    out.push_back(e.time);
    for (const prv::EventPair& pair : e.pairs) out.insert(out.end(), {pair.type, pair.value});
  } else if (record.is_communication()) {
    const prv::Communication& c = record.communication();
    push_object(out, c.send);
    out.insert(out.end(), {c.lsend, c.psend});
    push_object(out, c.recv);
    out.insert(out.end(), {c.lrecv, c.precv, c.size, c.tag});
  }
  return out;
}

std::string plain_line(char type, const std::vector<std::uint64_t>& values) {
  std::string out(1, type);
  for (std::uint64_t v : values) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out += ':';
    out.append(digits, end);
  }
  return out;
}

char type_of(const TraceRecord& record) {
  switch (record.kind()) {
    case TraceRecord::Kind::State: return '1';
    case TraceRecord::Kind::Event: return '2';
    case TraceRecord::Kind::Communication: return '3';
    case TraceRecord::Kind::Other: return 0;
  }
  return 0;
}

TraceRecord reused;  // carries its storage and its last contents from line to line

void check_line(std::string_view line) {
  Reference ref = reference_parse(line);
  auto parsed = TraceRecord::parse(line);
  if (ref.error) {
    if (parsed) fail("parse accepted a bad line", line);
    if (!(parsed.error() == *ref.error)) fail("parse gave another error", line);
    if (auto error = TraceRecord::parse_into(line, reused); !error || !(*error == *ref.error)) {
      fail("parse_into gave another error", line);
    }
    return;
  }
  if (!parsed) fail("parse refused a good line", line);
  const TraceRecord& record = *parsed;
  if (type_of(record) != ref.type) fail("parse gave another kind", line);
  if (record.is_other() && record.other().line != line) fail("Other is not the line verbatim", line);
  if (!record.is_other() && values_of(record) != ref.values) fail("parse gave other values", line);

  std::string printed = "prefix";
  record.print(printed);
  std::string_view text = std::string_view(printed).substr(6);
  if (record.is_other() ? text != line : text != plain_line(ref.type, ref.values)) {
    fail("print is not the plain form", line);
  }
  auto again = TraceRecord::parse(text);
  if (!again || !(*again == record)) fail("print(parse(line)) parses to another record", line);

  if (TraceRecord::parse_into(line, reused) || !(reused == record)) {
    fail("parse_into a reused record differs from parse", line);
  }
}

}  // namespace

// The input is one or more lines separated by LF, so a run also exercises record reuse.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    std::size_t lf = input.find('\n');
    check_line(input.substr(0, lf));
    if (lf == std::string_view::npos) break;
    input.remove_prefix(lf + 1);
  }
  return 0;
}
