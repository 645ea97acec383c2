// The planning step of the join tool: reads every trace's .pcf and, group of event types by
// group, gives the values of those types one numbering across all traces by their names. The
// result is, per trace, the renumbering its records need and its .pcf model with the groups of
// the chosen types replaced by the unified ones. Writes no file and prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "libs/pcf/pcf.h"
#include "libs/support/result.h"
#include "tools/kelmotra_unir/args.h"

namespace kelmotra_unir {

/// One trace's renumbering: (event type, old value) -> new value, holding only values that
/// change. The first entry of a pair wins. Lookups are one hash probe, after a range check
/// that turns away the types the table does not touch.
class TranslationTable {
 public:
  struct Entry {
    std::uint64_t type = 0;
    std::uint64_t value = 0;
    std::uint64_t new_value = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  /// Adds the entry unless (type, value) already has one; returns whether it was added.
  bool insert(std::uint64_t type, std::uint64_t value, std::uint64_t new_value);

  /// The new value of (type, value), or nullptr when the pair keeps its value.
  const std::uint64_t* find(std::uint64_t type, std::uint64_t value) const {
    if (size_ == 0 || type < min_type_ || type > max_type_) return nullptr;
    return find_slot(type, value);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Every entry, ordered by type then value.
  std::vector<Entry> entries() const;

 private:
  struct Slot {
    std::uint64_t type = 0;
    std::uint64_t value = 0;
    std::uint64_t new_value = 0;
    bool used = false;
  };
  const std::uint64_t* find_slot(std::uint64_t type, std::uint64_t value) const;
  void grow();

  std::vector<Slot> slots_;  // open addressing, linear probing, power-of-two size
  std::size_t size_ = 0;
  std::uint64_t min_type_ = UINT64_MAX;
  std::uint64_t max_type_ = 0;
};

/// What the unification gives per trace index (the trace's place on the command line).
struct Unification {
  std::map<std::size_t, TranslationTable> tables;
  std::map<std::size_t, pcf::Pcf> pcfs;
};

/// The groups to unify: those of the profiles when they give any, else the parsed --types
/// groups. Overlapping groups are merged, transitively, into one group that takes the place
/// of the first of them (groups that only meet in a .pcf block are merged once the files are
/// read, by `merge_groups_meeting_in_blocks`). Fails with
/// "the profile ... defines no event types" when profiles were chosen but give no group, and
/// with "user should have selected some types with (--types or --profile)" when no profile
/// was chosen and `type_groups` is unset.
support::Result<std::vector<TypeSet>> choose_groups(const Args& args);

/// `groups` with every set of transitively overlapping groups merged into one, placed where
/// the first of them was. Groups that overlap nothing (empty ones included) stay as they are.
std::vector<TypeSet> merge_overlapping_groups(std::vector<TypeSet> groups);

/// `groups` with every set of groups that share a type or whose types meet in one event group
/// of `models`, transitively, merged into one group placed where the first of them was. Groups
/// unified apart must not meet in a block: the later one would pull the earlier unified block
/// out again and renumber it after its records were already translated.
std::vector<TypeSet> merge_groups_meeting_in_blocks(std::vector<TypeSet> groups,
                                                    const std::vector<const pcf::Pcf*>& models);

/// Moves out of `pcf` every event group holding a type of `types` and returns them, the last
/// in list order first; the other groups keep their order.
std::vector<pcf::EventGroup> split_event_groups(pcf::Pcf& pcf, const TypeSet& types);

/// Reads all traces' .pcf files (every one is read before any is parsed) and the base .pcf
/// (once, when there is a group to unify), merges the groups that meet in a block of any of
/// them, then unifies the values of each group in turn, carrying the models, the tables and
/// the value offset from one group to the next. Traces are taken in index order. Failures (the
/// outermost message): "reading the pcf files", "parssing the pcf file", "converting pcf
/// file", the same three for the base .pcf ("reading the base pcf files", "parssing the base
/// pcf file", "converting base pcf file"), a base without a group holding the current types,
/// "Fatal: Found repeated semantic in base pcf, last semantic will be used.", "when using
/// squash-values and base-pcf together, the base-pcf must be pre-squshed", and those of
/// `choose_groups`, which come before any file is read.
support::Result<Unification> unify_event_values(
    const Args& args, const std::map<std::size_t, std::filesystem::path>& pcf_paths);

}  // namespace kelmotra_unir
