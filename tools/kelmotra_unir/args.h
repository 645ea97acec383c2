// The join tool's command line: its eight options and argument groups, the predefined event
// type profiles, and the parsing of the --types lists into groups of event types. Groups are
// held as ranges, so a list like 0-18446744073709551615 costs two numbers, not a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/support/cli.h"
#include "libs/support/result.h"

namespace kelmotra_unir {

/// An inclusive range of event types.
struct TypeRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const TypeRange&, const TypeRange&) = default;
};

/// A set of event types as sorted, disjoint, non-adjacent inclusive ranges.
class TypeSet {
 public:
  TypeSet() = default;
  /// The set of the given ranges; a range whose last is below its first adds nothing.
  explicit TypeSet(std::vector<TypeRange> ranges);

  /// Adds every type from `first` to `last`; nothing when `last < first`.
  void insert(std::uint64_t first, std::uint64_t last);
  /// Adds every type of `other`.
  void merge(const TypeSet& other);

  bool contains(std::uint64_t type) const;
  /// Whether the two sets share at least one type.
  bool intersects(const TypeSet& other) const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<TypeRange>& ranges() const { return ranges_; }

  friend bool operator==(const TypeSet&, const TypeSet&) = default;

 private:
  void normalize();
  std::vector<TypeRange> ranges_;
};

/// A predefined set of event-type groups made for one tool. Values in the order of help output.
class Profile {
 public:
  enum Value : std::uint8_t { draskel, lopwen };

  constexpr Profile(Value value) : value_(value) {}  // NOLINT: implicit, as an enumeration
  constexpr operator Value() const { return value_; }  // NOLINT: switch and compare as one

  /// Its command-line text: "draskel" or "lopwen".
  std::string_view name() const;
  /// Its groups in their fixed order: lopwen gives 81000-81999, then 82000; draskel defines
  /// none, which `unify_event_values` refuses.
  std::vector<TypeSet> groups() const;
  /// The profile whose command-line text is `text`, compared case for case.
  static std::optional<Profile> from_name(std::string_view text);

 private:
  Value value_;
};

/// The tool's options, fields in the order of the command line's argument group "Args".
struct Args {
  /// -t/--types, one text per occurrence, parsed later by `parse_type_groups`.
  std::vector<std::string> type_groups_str;
  /// -p/--profile, one per occurrence, in command-line order.
  std::vector<Profile> profile;
  /// --no-overlap-types.
  bool no_overlap_groups = false;
  /// True unless --no-squash-values.
  bool squash_values = true;
  /// --sort-values-by-name.
  bool sorted_by_name = false;
  /// -c/--compress.
  bool compress = false;
  /// --base-pcf, a path held as text.
  std::optional<std::string> use_pcf;
  /// --sufix.
  std::string sufix = "juntar";
  /// Not an option: one set per `type_groups_str` text, set by `parse_type_groups`.
  std::optional<std::vector<TypeSet>> type_groups;

  /// Adds the group "Args", the eight options (with their conflicts) and the required,
  /// exclusive group "mode" (--types or --profile) to `cmd`.
  static support::cli::Command augment_args(support::cli::Command cmd);
  /// Reads the Args back; an absent switch or sufix gives support::cli::missing_argument(id).
  /// `type_groups` stays unset.
  static support::Result<Args, support::cli::Error> from_arg_matches(const support::cli::ArgMatches& m);
};

/// Parses one types list: items separated by ',', each a number or two numbers joined by '-'
/// (an inclusive range, empty when the end is below the start). Numbers are unsigned 64-bit
/// decimals with an optional '+'. The first bad number fails with "expects a list of integers
/// (e.g. 1-100,80)" over its parse error; later items are not looked at.
support::Result<TypeSet> parse_integer_list(std::string_view text);

/// Sets `args.type_groups` to the sets of `type_groups_str`, in order. The first failing text
/// returns its error unchanged, leaves `type_groups` as it was and stops the parsing.
support::Result<void> parse_type_groups(Args& args);

}  // namespace kelmotra_unir
