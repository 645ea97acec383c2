// The model of a trace's .pcf file (display defaults, state and gradient names with their
// colours, event types with the names of their values), its conversion from the parse tree
// of grammar.h, the text written for it, and the split that moves event groups out of it.
// Callers read the file with support::read_to_string, parse it from PcfRule::pcf, convert
// the tree with Pcf::from_pairs, and add their own context to each failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/pcf/grammar.h"
#include "libs/support/error.h"
#include "libs/support/result.h"

namespace pcf {

/// Where the writers put their text. The writers hand it over in chunks of about 64 KiB
/// (whole lines), so an unbuffered file sink makes few system calls. A failed write ends the
/// output at once and is returned as it is; the text written before it stays written.
class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Writes all of `text` or returns the failure.
  virtual support::Result<void> write(std::string_view text) = 0;
};

/// A sink that appends to a string and never fails.
class StringSink final : public TextSink {
 public:
  support::Result<void> write(std::string_view text) override;
  std::string text;
};

/// A colour, three 8-bit channels.
struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  /// "{0,255,0}": no blanks.
  support::Result<void> print(TextSink& sink) const;
  bool operator==(const Color&) const = default;
};

/// Event type -> (semantic text, gradient). No defined iteration order.
using EventTypes = std::unordered_map<std::uint64_t, std::pair<std::string, std::uint64_t>>;
/// Event value -> its name. No defined iteration order.
using EventValues = std::unordered_map<std::uint64_t, std::string>;
/// State or gradient id -> (name, colour). No defined iteration order.
using NamedColors = std::unordered_map<std::uint64_t, std::pair<std::string, Color>>;
/// Id -> name, as read from "STATES" or "GRADIENT_NAMES" blocks.
using NamesById = std::unordered_map<std::uint64_t, std::string>;
/// Id -> colour, as read from "STATES_COLOR" or "GRADIENT_COLOR" blocks.
using ColorsById = std::unordered_map<std::uint64_t, Color>;

/// The "DEFAULT_OPTIONS" block; every field is required by the grammar.
struct DefaultOptions {
  std::string level;
  std::string units;
  std::uint64_t look_back = 0;
  std::uint64_t speed = 0;
  std::string flag_icons;
  std::uint64_t num_of_state_colors = 0;
  std::uint64_t ymax_scale = 0;

  /// From the children of a `default_options` node. A number over 64 bits fails with
  /// "converting to integer" over "number too large to fit in target type".
  static support::Result<DefaultOptions> from_pair(const PcfPairs& children);
  /// "DEFAULT_OPTIONS\n\n" then seven lines, each key padded with blanks to 20 columns.
  support::Result<void> print(TextSink& sink) const;
  bool operator==(const DefaultOptions&) const = default;
};

/// The "DEFAULT_SEMANTIC" block.
struct DefaultSemantic {
  std::string thread_func;

  /// From the children of a `default_semantic` node; cannot fail in practice.
  static support::Result<DefaultSemantic> from_pair(const PcfPairs& children);
  /// "DEFAULT_SEMANTIC\n\n", the THREAD_FUNC line, then twelve blanks without a line end.
  support::Result<void> print(TextSink& sink) const;
  bool operator==(const DefaultSemantic&) const = default;
};

/// One "EVENT_TYPE" block. `types` is never empty after conversion, but may be in a model
/// built by hand (such a group prints as nothing).
struct EventGroup {
  EventTypes types;
  EventValues values;

  /// From the children of an `event` node. A later line of the same type or value replaces
  /// an earlier one. A number over 64 bits fails with "converting to integer" over
  /// "number too large to fit in target type".
  static support::Result<EventGroup> from_pair(const PcfPairs& children);
  /// "EVENT_TYPE\n", one "gradient type semantic" line per type ascending, then (only when
  /// `values` is not empty) "VALUES\n" and one "value   name" line per value ascending.
  support::Result<void> print(TextSink& sink) const;
  bool operator==(const EventGroup&) const = default;
};

/// The model of one .pcf file. Owns all its data; refers to neither text nor tree.
struct Pcf {
  /// One group per "EVENT_TYPE" block, in file order; blocks are never merged.
  std::vector<EventGroup> event_groups;
  /// The last "DEFAULT_OPTIONS" block, if any.
  std::optional<DefaultOptions> default_options;
  /// The last "DEFAULT_SEMANTIC" block, if any.
  std::optional<DefaultSemantic> default_semantic;
  /// "STATES" names joined by id with "STATES_COLOR" colours.
  NamedColors states;
  /// "GRADIENT_NAMES" names joined by id with "GRADIENT_COLOR" colours.
  NamedColors gradients;

  /// Converts the result of `PcfParser::parse(PcfRule::pcf, text)` (its first node is taken as
  /// the `pcf` node). Fails with the first bad number in file order, as an error chain:
  /// ["parsing default options" | "parsing event grup",] the field's context ("converting to
  /// integer", "converting integer" for GRADIENT_NAMES ids, "convergin to integer" for
  /// STATES_COLOR greens), "number too large to fit in target type"; then with
  /// "state with name (id, name) to have Color" or "gradient with name (id, name) to have
  /// Color" (no cause) for a name without colour. Colours without a name are dropped.
  static support::Result<Pcf> from_pairs(PcfPairs pairs);

  /// Writes the whole text: defaults, semantic, states (names then colours), gradients
  /// (colours then names), then every event group that has types, each block followed by
  /// two empty lines; maps in ascending numeric key order. An empty Pcf writes nothing.
  /// Returns the sink's first failure.
  support::Result<void> print(TextSink& sink) const;

  /// Moves out every event group holding at least one of `types`. Returns the Pcf with the
  /// other groups in their order, and the removed groups last-in-file-order first (so the
  /// first removed group is the last matching group of the list). Never fails.
  static std::pair<Pcf, std::vector<EventGroup>> split_event_groups(
      Pcf pcf, std::unordered_set<std::uint64_t> types);

  bool operator==(const Pcf&) const = default;
};

/// Joins state names with state colours by id. Fails with
/// "state with name ({id}, {name}) to have Color" for a name whose id has no colour (which
/// one, when several, is not defined). Colours without a name are dropped.
support::Result<NamedColors> join_state_colors(NamesById names, const ColorsById& colors);

/// The same for gradients: "gradient with name ({id}, {name}) to have Color".
support::Result<NamedColors> join_gradient_colors(NamesById names, const ColorsById& colors);

}  // namespace pcf
