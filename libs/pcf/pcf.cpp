/*
 * Turns the pair tree produced by the pcf grammar into a Pcf value, and writes a Pcf back out as
 * pcf text. Pcf::from_pairs walks the root's blocks in order and hands each one to a per-block
 * reader. State and gradient names and colours are gathered into separate id-keyed maps across all
 * blocks and joined only after the last block, so a colour block may come before or after its
 * names. Every print method wraps its sink in a TextWriter, writes, and ends with flush, because
 * text shorter than one chunk stays buffered until then.
 */
#include "libs/pcf/pcf.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/support/program.h"

namespace pcf {
namespace {

using support::Error;
using support::Result;

// ---- Conversion -------------------------------------------------------------------------------

// The tree comes from our parser, which guarantees its shape; anything else is a bug here.
void expect_shape(bool holds, std::string_view what) {
  // Shape checks guard every index into the tree. Conversion problems in the user's numbers are
  // returned as Error values instead.
  if (!holds) support::internal_failure(std::string("malformed pcf parse tree: ") += what);
}

const PcfPair& child(const PcfPair& node, std::size_t index) {
  // The failure message names the parent's rule, for example "color".
  expect_shape(index < node.children().size(), name(node.rule()));
  return node.children()[index];
}

Error too_large(std::string_view context) {
  // Builds the same kind of error to_u64 reports on overflow, so a channel above 255 reads like
  // any other number that is too large.
  return Error::with_context(
      std::make_unique<support::ParseIntError>(support::IntErrorKind::PosOverflow),
      std::string(context));
}

// The grammar admits digits only, so the one way a number fails is by being too large.
Result<std::uint64_t> to_u64(std::string_view digits, std::string_view context) {
  const support::U64Parse parsed = support::parse_u64(digits);
  if (!parsed.ok) {
    return Error::with_context(std::make_unique<support::ParseIntError>(parsed.error),
                               std::string(context));
  }
  return parsed.value;
}

Result<std::uint8_t> to_u8(std::string_view digits, std::string_view context) {
  // Parses as 64-bit first, then narrows: "255" passes, "256" fails with the positive-overflow
  // error, and both errors carry the context.
  auto value = to_u64(digits, context);
  if (!value) return std::move(value).error();
  if (*value > 0xFF) return too_large(context);
  return static_cast<std::uint8_t>(*value);
}

// The contexts of one colour block's fields, typos included: they are what users read.
struct ColorContexts {
  std::string_view id, red, green, blue;
};
constexpr ColorContexts kStateColorContexts = {"converting to integer", "converting to integer",
                                               "convergin to integer", "converting to integer"};
constexpr ColorContexts kGradientColorContexts = {"converting to integer", "converting to integer",
                                                  "converting to integer", "converting to integer"};

// Reads each name_by_id entry (integer, phrase) into names. A repeated id, whether in one block or
// across blocks, keeps the last name. The first id that fails to convert stops the read, and
// earlier entries stay inserted.
Result<void> read_names(const PcfPair& block, std::string_view id_context, NamesById& names) {
  for (const PcfPair& entry : block.children()) {
    auto id = to_u64(child(entry, 0).text(), id_context);
    if (!id) return std::move(id).error();
    names.insert_or_assign(*id, std::string(child(entry, 1).text()));
  }
  return support::ok();
}

// Each color_by_id entry is (integer id, color), and the color node holds three integers, each of
// which must fit in a byte. As with names, a repeated id keeps the last colour.
Result<void> read_colors(const PcfPair& block, const ColorContexts& contexts, ColorsById& colors) {
  for (const PcfPair& entry : block.children()) {
    auto id = to_u64(child(entry, 0).text(), contexts.id);
    if (!id) return std::move(id).error();
    const PcfPair& channels = child(entry, 1);
    auto red = to_u8(child(channels, 0).text(), contexts.red);
    if (!red) return std::move(red).error();
    auto green = to_u8(child(channels, 1).text(), contexts.green);
    if (!green) return std::move(green).error();
    auto blue = to_u8(child(channels, 2).text(), contexts.blue);
    if (!blue) return std::move(blue).error();
    colors.insert_or_assign(*id, Color{*red, *green, *blue});
  }
  return support::ok();
}

// Every named id needs a colour, or the join fails; colours with no name are dropped. For names
// {0: Idle, 1: Running} and colours for 0, 1 and 5, the result holds ids 0 and 1. With no colour
// for 1, the message reads "state with name (1, Running) to have Color".
Result<NamedColors> join_colors(NamesById names, const ColorsById& colors, std::string_view kind) {
  NamedColors joined;
  joined.reserve(names.size());
  for (auto& [id, name] : names) {
    const auto color = colors.find(id);
    if (color == colors.end()) {
      return Error::msg(std::string(kind) + " with name (" + std::to_string(id) + ", " + name +
                        ") to have Color");
    }
    // names was taken by value, so its strings can be moved into the result.
    joined.emplace(id, std::pair(std::move(name), color->second));
  }
  return joined;
}

// ---- Writing ----------------------------------------------------------------------------------

// Collects the text and hands it to the sink in chunks of about 64 KiB, so an unbuffered file
// sink makes few system calls; the first failing write ends the text there.
class TextWriter {
 public:
  // The extra 256 bytes leave room for the line that carries the buffer past the chunk size,
  // before end_line passes the chunk on.
  explicit TextWriter(TextSink& sink) : sink_(sink) { buffer_.reserve(kChunk + 256); }

  TextWriter& operator<<(std::string_view text) {
    buffer_ += text;
    return *this;
  }
  TextWriter& operator<<(std::uint64_t number) {
    // Twenty digits hold the largest 64-bit value, so the buffer is large enough for any number.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    buffer_.append(digits, end);
    return *this;
  }
  TextWriter& operator<<(const Color& color) {
    // Channels are widened so they print as numbers rather than characters, giving text such as
    // {117,195,255}.
    return *this << "{" << std::uint64_t{color.red} << "," << std::uint64_t{color.green} << ","
                 << std::uint64_t{color.blue} << "}";
  }

  /// Passes a full chunk on; called after each line.
  Result<void> end_line() {
    // Below the chunk size nothing is written, so the final flush is still required.
    if (buffer_.size() < kChunk) return support::ok();
    return flush();
  }

  /// Passes everything collected on.
  Result<void> flush() {
    if (buffer_.empty()) return support::ok();
    auto written = sink_.write(buffer_);
    // The buffer is cleared even when the write fails, so a later flush won't resend it. Every
    // caller stops at the first failure.
    buffer_.clear();
    return written;
  }

 private:
  // The chunk size in bytes: a buffer at or above this size is passed to the sink at the next
  // end_line.
  static constexpr std::size_t kChunk = 64 * 1024;
  TextSink& sink_;
  std::string buffer_;
};

// Lists entries in ascending key order, whatever order the map iterates in. The vector points into
// the map, so the map must outlive it and stay unchanged while it is used.
template <class Map>
std::vector<typename Map::const_pointer> sorted_by_key(const Map& map) {
  std::vector<typename Map::const_pointer> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

void write_options(TextWriter& out, const DefaultOptions& options) {
  // Keys are padded with blanks to 20 columns.
  out << "DEFAULT_OPTIONS\n\n"
      << "LEVEL               " << options.level << "\n"
      << "UNITS               " << options.units << "\n"
      << "LOOK_BACK           " << options.look_back << "\n"
      << "SPEED               " << options.speed << "\n"
      << "FLAG_ICONS          " << options.flag_icons << "\n"
      << "NUM_OF_STATE_COLORS " << options.num_of_state_colors << "\n"
      << "YMAX_SCALE          " << options.ymax_scale << "\n";
}

void write_semantic(TextWriter& out, const DefaultSemantic& semantic) {
  // The twelve blanks without a line end belong to the layout readers expect.
  out << "DEFAULT_SEMANTIC\n\n"
      << "THREAD_FUNC         " << semantic.thread_func << "\n"
      << "            ";
}

// Type lines print as "gradient type name", which reverses the map's layout of type -> (name,
// gradient) and matches the input order, as in "0 50000001 MPI Point-to-point". VALUES is written
// only when there are values, and the caller adds the blank lines after the group.
Result<void> write_event_group(TextWriter& out, const EventGroup& group) {
  out << "EVENT_TYPE\n";
  for (const auto* type : sorted_by_key(group.types)) {
    out << type->second.second << " " << type->first << " " << type->second.first << "\n";
    if (auto r = out.end_line(); !r) return r;
  }
  if (group.values.empty()) return support::ok();
  out << "VALUES\n";
  for (const auto* value : sorted_by_key(group.values)) {
    out << value->first << "   " << value->second << "\n";
    if (auto r = out.end_line(); !r) return r;
  }
  return support::ok();
}

// One block of "id name" or "id {r,g,b}" lines, then two empty lines.
template <class Line>
Result<void> write_block(TextWriter& out, std::string_view keyword, const NamedColors& named,
                         Line line) {
  // line writes the part after the id, either a name or a colour, as the caller chooses.
  out << keyword << "\n";
  for (const auto* entry : sorted_by_key(named)) {
    out << entry->first << " ";
    line(entry->second);
    out << "\n";
    if (auto r = out.end_line(); !r) return r;
  }
  // The trailing blank lines also pass through end_line, so a chunk these lines fill is flushed
  // here.
  out << "\n\n";
  return out.end_line();
}

// The order is options, semantic, STATES with STATES_COLOR, GRADIENT_COLOR with GRADIENT_NAMES,
// then event groups in stored order. An absent or empty part is left out together with its blank
// separator lines.
Result<void> write_pcf(TextWriter& out, const Pcf& pcf) {
  if (pcf.default_options) {
    write_options(out, *pcf.default_options);
    out << "\n\n";
  }
  if (pcf.default_semantic) {
    write_semantic(out, *pcf.default_semantic);
    out << "\n\n";
  }
  // Two views of the same joined (name, colour) map, so one map feeds both blocks of a pair.
  const auto name = [&](const std::pair<std::string, Color>& entry) { out << entry.first; };
  const auto color = [&](const std::pair<std::string, Color>& entry) { out << entry.second; };
  if (!pcf.states.empty()) {
    if (auto r = write_block(out, "STATES", pcf.states, name); !r) return r;
    if (auto r = write_block(out, "STATES_COLOR", pcf.states, color); !r) return r;
  }
  // Gradient colours come before their names, the reverse of the state blocks.
  if (!pcf.gradients.empty()) {
    if (auto r = write_block(out, "GRADIENT_COLOR", pcf.gradients, color); !r) return r;
    if (auto r = write_block(out, "GRADIENT_NAMES", pcf.gradients, name); !r) return r;
  }
  for (const EventGroup& group : pcf.event_groups) {
    // A group with no types is not written at all, even if it holds values.
    if (group.types.empty()) continue;
    if (auto r = write_event_group(out, group); !r) return r;
    out << "\n\n";
  }
  return support::ok();
}

}  // namespace

Result<void> StringSink::write(std::string_view piece) {
  // Appends every piece and always reports success.
  text += piece;
  return support::ok();
}

Result<void> Color::print(TextSink& sink) const {
  // Writes "{r,g,b}" with no line end.
  TextWriter out(sink);
  out << *this;
  return out.flush();
}

// children are the key nodes of one DEFAULT_OPTIONS block, each wrapping its value. Text keys take
// the value's text. Numeric keys set a pointer, so a single conversion path serves all four. A key
// missing from the block keeps the value DefaultOptions starts with, and a key given twice keeps
// its later value.
Result<DefaultOptions> DefaultOptions::from_pair(const PcfPairs& children) {
  DefaultOptions options;
  for (const PcfPair& key : children) {
    const std::string_view value = key.children().text();
    std::uint64_t* number = nullptr;
    switch (key.rule()) {
      case PcfRule::level: options.level = value; break;
      case PcfRule::units: options.units = value; break;
      case PcfRule::flag_icons: options.flag_icons = value; break;
      case PcfRule::look_back: number = &options.look_back; break;
      case PcfRule::speed: number = &options.speed; break;
      case PcfRule::num_of_state_colors: number = &options.num_of_state_colors; break;
      case PcfRule::ymax_scale: number = &options.ymax_scale; break;
      // Any other rule here means a malformed tree, not bad input.
      default: expect_shape(false, "default_options");
    }
    if (number == nullptr) continue;
    // A number too large for 64 bits ends the read with this context, and from_pairs adds "parsing
    // default options" above it.
    auto parsed = to_u64(value, "converting to integer");
    if (!parsed) return std::move(parsed).error();
    *number = *parsed;
  }
  return options;
}

Result<void> DefaultOptions::print(TextSink& sink) const {
  TextWriter out(sink);
  write_options(out, *this);
  return out.flush();
}

Result<DefaultSemantic> DefaultSemantic::from_pair(const PcfPairs& children) {
  // Takes the text of each thread_func key; if there are several, the last one wins.
  DefaultSemantic semantic;
  for (const PcfPair& key : children) {
    expect_shape(key.rule() == PcfRule::thread_func, "default_semantic");
    semantic.thread_func = key.children().text();
  }
  return semantic;
}

Result<void> DefaultSemantic::print(TextSink& sink) const {
  TextWriter out(sink);
  write_semantic(out, *this);
  return out.flush();
}

// Each event_types entry holds (gradient, type, name) and is keyed by type, so a type listed twice
// keeps its last line. The VALUES section is one flat list of alternating value and name nodes; a
// repeated value also keeps its last name.
Result<EventGroup> EventGroup::from_pair(const PcfPairs& children) {
  EventGroup group;
  for (const PcfPair& part : children) {
    if (part.rule() == PcfRule::event_types) {
      auto gradient = to_u64(child(part, 0).text(), "converting to integer");
      if (!gradient) return std::move(gradient).error();
      auto type = to_u64(child(part, 1).text(), "converting to integer");
      if (!type) return std::move(type).error();
      group.types.insert_or_assign(*type, std::pair(std::string(child(part, 2).text()), *gradient));
      continue;
    }
    expect_shape(part.rule() == PcfRule::event_values, "event");
    // (value, name) pairs; walked, not indexed, since a list may hold many thousands.
    const PcfPairs entries = part.children();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      auto value = to_u64(entry->text(), "converting to integer");
      if (!value) return std::move(value).error();
      // Steps to the name paired with this value. An odd count would mean the tree lost a name.
      expect_shape(++entry != entries.end(), "event_values");
      group.values.insert_or_assign(*value, std::string(entry->text()));
    }
  }
  return group;
}

Result<void> EventGroup::print(TextSink& sink) const {
  TextWriter out(sink);
  if (auto r = write_event_group(out, *this); !r) return r;
  return out.flush();
}

Result<Pcf> Pcf::from_pairs(PcfPairs pairs) {
  // pairs[0] must be the root from the pcf start rule; its children are the blocks in file order.
  expect_shape(!pairs.empty(), "no pcf node");
  Pcf pcf;
  NamesById state_names;
  ColorsById state_colors;
  NamesById gradient_names;
  ColorsById gradient_colors;
  // Name and colour maps fill across every block and are joined after the loop, so STATES_COLOR
  // may come before STATES, and repeated blocks merge by id.
  for (const PcfPair& block : pairs[0].children()) {
    Result<void> read;
    switch (block.rule()) {
      case PcfRule::default_options: {
        auto options = DefaultOptions::from_pair(block.children());
        if (!options) return std::move(options).error().context("parsing default options");
        pcf.default_options = std::move(*options);
        break;
      }
      case PcfRule::default_semantic: {
        auto semantic = DefaultSemantic::from_pair(block.children());
        if (!semantic) return std::move(semantic).error().context("parsing default semantic");
        pcf.default_semantic = std::move(*semantic);
        break;
      }
      case PcfRule::event: {
        auto group = EventGroup::from_pair(block.children());
        if (!group) return std::move(group).error().context("parsing event grup");
        pcf.event_groups.push_back(std::move(*group));
        break;
      }
      // Errors from name and colour blocks return without the extra context that the three blocks
      // above add.
      case PcfRule::states: read = read_names(block, "converting to integer", state_names); break;
      case PcfRule::gradient_names:
        read = read_names(block, "converting integer", gradient_names);
        break;
      case PcfRule::state_colors:
        read = read_colors(block, kStateColorContexts, state_colors);
        break;
      case PcfRule::gradient_colors:
        read = read_colors(block, kGradientColorContexts, gradient_colors);
        break;
      default: expect_shape(false, "pcf");
    }
    if (!read) return std::move(read).error();
  }
  // Every state name must have a colour, and colours without names are dropped. Gradients are
  // joined by the same rule.
  auto states = join_state_colors(std::move(state_names), state_colors);
  if (!states) return std::move(states).error();
  pcf.states = std::move(*states);
  auto gradients = join_gradient_colors(std::move(gradient_names), gradient_colors);
  if (!gradients) return std::move(gradients).error();
  pcf.gradients = std::move(*gradients);
  return pcf;
}

Result<void> Pcf::print(TextSink& sink) const {
  TextWriter out(sink);
  if (auto r = write_pcf(out, *this); !r) return r;
  return out.flush();
}

// Moves out every group that holds at least one type id from types, and keeps the rest in their
// order. The loop runs backwards, so erasing index i shifts only entries already visited. As a
// result, removed lists the matched groups in the reverse of their stored order.
std::pair<Pcf, std::vector<EventGroup>> Pcf::split_event_groups(
    Pcf pcf, std::unordered_set<std::uint64_t> types) {
  std::vector<EventGroup> removed;
  std::vector<EventGroup>& groups = pcf.event_groups;
  for (std::size_t i = groups.size(); i-- > 0;) {
    const auto& held = groups[i].types;
    // Tests the type ids, which are the keys of each group's types map.
    const auto chosen = [&](const auto& entry) { return types.contains(entry.first); };
    const bool matches = std::any_of(held.begin(), held.end(), chosen);
    if (!matches) continue;
    removed.push_back(std::move(groups[i]));
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return {std::move(pcf), std::move(removed)};
}

Result<NamedColors> join_state_colors(NamesById names, const ColorsById& colors) {
  // kind opens the missing-colour message, as in "state with name (…)".
  return join_colors(std::move(names), colors, "state");
}

Result<NamedColors> join_gradient_colors(NamesById names, const ColorsById& colors) {
  return join_colors(std::move(names), colors, "gradient");
}

}  // namespace pcf
