// Fuzzes the record parser and printer. Every input line is checked three ways:
// - parse agrees with a slow, obvious reading of the line (split at ':', each field an optional
//   '+' and 1-20 digits up to 2^64 - 1), kind, values and error alike;
// - print writes exactly the plain decimal form of the values (std::to_chars), and
//   print(parse(line)) parses back to the same record;
// - parse_into into a record reused from the previous line gives what a fresh parse gives;
// - RecordFields takes exactly the canonical lines (the right number of fields of 1-16 digits
//   without leading zeros), whatever bytes lie around them, and then locates the fields that
//   parse gives, in a line that printing gives back byte for byte. The line sits in a heap
//   block of exactly the padding the scanner may read, so a read past it is a finding.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Whether RecordFields must take the line.
bool canonical(std::string_view line, const Reference& ref) {
  if (ref.type == 0 || ref.error || line.size() < 3 || line.size() > prv::RecordFields::max_line) return false;
  std::string_view rest = line.substr(2);
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view field = rest.substr(0, colon);
    if (field.empty() || field.size() > 16 || (field.size() > 1 && field[0] == '0')) return false;
    for (char c : field) {
      if (c < '0' || c > '9') return false;
    }
    if (colon == std::string_view::npos) return true;
    rest.remove_prefix(colon + 1);
  }
}

void check_fields(std::string_view line, const Reference& ref, std::optional<TraceRecord> record, char pad) {
  constexpr std::size_t before = prv::RecordFields::padding_before;
  constexpr std::size_t after = prv::RecordFields::padding_after;
  std::unique_ptr<char[]> block(new char[before + line.size() + after]);
  std::memset(block.get(), pad, before + line.size() + after);
  std::memcpy(block.get() + before, line.data(), line.size());
  std::string_view placed(block.get() + before, line.size());

  prv::RecordFields fields;
  bool taken = fields.scan(placed);
  if (taken != prv::RecordFields::takes(placed)) fail("takes and scan disagree", line);
  if (!taken && prv::RecordFields().scan(placed, 6)) fail("a partial scan took a line", line);
  if (taken != canonical(line, ref)) fail(taken ? "took a line that is not canonical" : "left a canonical line", line);
  if (!taken) return;
  if (!record || fields.kind() != record->kind() || fields.line() != placed) fail("took a line as another kind", line);
  std::vector<std::uint64_t> values = values_of(*record);
  if (fields.size() != values.size()) fail("located another number of fields", line);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (fields.begin(i) >= fields.end(i) || fields.end(i) > line.size()) fail("a field out of the line", line);
    if (fields.value(i) != values[i]) fail("a located field has another value", line);
    if (i > 0 && fields.begin(i) != fields.end(i - 1) + 1) fail("fields not one ':' apart", line);
  }
  if (fields.begin(0) != 2 || fields.end(values.size() - 1) != line.size()) fail("fields do not span the line", line);
  std::string printed;
  record->print(printed);
  if (printed != line) fail("a canonical line prints otherwise", line);

  // Locating only a head of the fields takes the same lines and agrees on that head.
  const std::size_t wanted = line.size() % 16;
  prv::RecordFields head;
  if (!head.scan(placed, wanted)) fail("a partial scan left a canonical line", line);
  if (head.kind() != fields.kind() || head.size() != fields.size()) fail("a partial scan differs", line);
  for (std::size_t i = 0; i < wanted && i < values.size(); ++i) {
    if (head.begin(i) != fields.begin(i) || head.end(i) != fields.end(i) || head.value(i) != values[i]) {
      fail("a partial scan located a field otherwise", line);
    }
  }
}

TraceRecord reused;  // carries its storage and its last contents from line to line

void check_line(std::string_view line) {
  Reference ref = reference_parse(line);
  auto parsed = TraceRecord::parse(line);
  std::optional<TraceRecord> good;
  if (parsed) good = *parsed;
  // Padding of digits and of ':' could pass for more of the line; a NUL never could.
  for (char pad : {'7', ':', '\0'}) check_fields(line, ref, good, pad);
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
