#include "tools/kelmotra_unir/unify.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "libs/pcf/grammar.h"
#include "libs/support/file.h"

namespace kelmotra_unir {

namespace {

std::uint64_t hash_pair(std::uint64_t type, std::uint64_t value) {
  // splitmix64's finaliser over both keys: consecutive values spread over the whole table.
  std::uint64_t h = type * 0x9e3779b97f4a7c15ULL ^ value;
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// "81000-81999,82000": how a group is named in messages.
std::string describe(const TypeSet& types) {
  std::string text;
  for (const TypeRange& r : types.ranges()) {
    if (!text.empty()) text += ',';
    text += std::to_string(r.first);
    if (r.last != r.first) text += '-' + std::to_string(r.last);
  }
  return text;
}

support::Result<pcf::Pcf> parse_pcf(std::string_view text, const char* parse_context,
                                    const char* convert_context) {
  auto pairs = pcf::PcfParser::parse(pcf::PcfRule::pcf, text);
  if (!pairs) return std::move(pairs).error().into_context(parse_context);
  auto model = pcf::Pcf::from_pairs(std::move(*pairs));
  if (!model) return std::move(model).error().context(convert_context);
  return model;
}

// Step one of the unification: every file is read before any is parsed, so a missing .pcf is
// reported ahead of a malformed one.
support::Result<std::map<std::size_t, pcf::Pcf>> load_trace_pcfs(
    const std::map<std::size_t, std::filesystem::path>& paths) {
  std::map<std::size_t, std::string> texts;
  for (const auto& [index, path] : paths) {
    auto text = support::read_to_string(path);
    if (!text) return std::move(text).error().context("reading the pcf files");
    texts.emplace(index, std::move(*text));
  }
  std::map<std::size_t, pcf::Pcf> models;
  for (auto& [index, text] : texts) {
    auto model = parse_pcf(text, "parssing the pcf file", "converting pcf file");
    if (!model) return std::move(model).error();
    models.emplace(index, std::move(*model));
    std::string().swap(text);  // the tree is gone; the text is no longer needed
  }
  return models;
}

// Read once for the run: its blocks decide which groups merge, so every group must see the
// same file.
support::Result<pcf::Pcf> load_base_pcf(const std::string& path) {
  auto text = support::read_to_string(path);
  if (!text) return std::move(text).error().context("reading the base pcf files");
  return parse_pcf(*text, "parssing the base pcf file", "converting base pcf file");
}

bool holds_any(const pcf::EventGroup& block, const TypeSet& types) {
  return std::any_of(block.types.begin(), block.types.end(),
                     [&](const auto& entry) { return types.contains(entry.first); });
}

// The base's last event group that holds a type of `group`, as splitting the base would give.
support::Result<pcf::EventGroup> base_group(const pcf::Pcf& base, const std::string& path,
                                            const TypeSet& group) {
  for (auto it = base.event_groups.rbegin(); it != base.event_groups.rend(); ++it) {
    if (holds_any(*it, group)) return *it;
  }
  return support::Error::msg("the base pcf " + path +
                             " has no event group holding any of the types " + describe(group));
}

// Union-find over group indices whose root is the smallest index of its set, so a merged group
// lands where its first member was.
class GroupSets {
 public:
  explicit GroupSets(std::size_t size) : parent_(size) {
    for (std::size_t i = 0; i < size; ++i) parent_[i] = i;
  }
  std::size_t root(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a < b) parent_[b] = a;
    if (b < a) parent_[a] = b;
  }

 private:
  std::vector<std::size_t> parent_;
};

// Which of a list of disjoint groups holds a type: one binary search over all their ranges.
class GroupIndex {
 public:
  explicit GroupIndex(const std::vector<TypeSet>& groups) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const TypeRange& r : groups[g].ranges()) ranges_.push_back({r, g});
    }
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Owned& a, const Owned& b) { return a.range.first < b.range.first; });
  }
  std::optional<std::size_t> find(std::uint64_t type) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), type,
                               [](std::uint64_t t, const Owned& o) { return t < o.range.first; });
    if (it == ranges_.begin() || type > std::prev(it)->range.last) return std::nullopt;
    return std::prev(it)->group;
  }

 private:
  struct Owned {
    TypeRange range;
    std::size_t group;
  };
  std::vector<Owned> ranges_;
};

// The unified block of one group: its types, the semantic map name -> number, and the base
// group's numbers that squashing must not hand out again.
class GroupUnifier {
 public:
  GroupUnifier(const Args& args, std::uint64_t offset) : args_(args), offset_(offset) {}

  support::Result<void> start_from_base(const pcf::EventGroup& base) {
    types_ = base.types;
    for (const auto& [number, name] : sorted_values(base)) {
      if (!add_name(*name, number)) {
        return support::Error::msg(
            "Fatal: Found repeated semantic in base pcf, last semantic will be used.");
      }
      base_numbers_.insert(number);
    }
    has_base_ = true;
    return support::ok();
  }

  // Numbers the values of one extracted group of a trace, adding its new types.
  support::Result<void> add_group(const pcf::EventGroup& group, TranslationTable& table) {
    for (const auto& [type, semantic] : group.types) types_.try_emplace(type, semantic);
    std::vector<std::uint64_t> types;
    types.reserve(group.types.size());
    for (const auto& entry : group.types) types.push_back(entry.first);
    std::sort(types.begin(), types.end());
    std::vector<std::pair<std::uint64_t, const std::string*>> values = sorted_values(group);
    if (args_.sorted_by_name) {
      std::stable_sort(values.begin(), values.end(),
                       [](const auto& a, const auto& b) { return *a.second < *b.second; });
    }
    for (std::uint64_t type : types) {
      for (const auto& [value, name] : values) {
        auto done = number_value(type, value, *name, table);
        if (!done) return done;
      }
    }
    return support::ok();
  }

  // The unified block: the semantic map inverted. A number held by several names keeps the
  // first name that took it.
  pcf::EventGroup finish() && {
    pcf::EventGroup group;
    group.types = std::move(types_);
    for (const std::string& name : order_) group.values.try_emplace(names_.at(name), name);
    return group;
  }

 private:
  // The group's values in ascending number order: the order every trace is visited in when
  // names are not sorted, so that runs are repeatable.
  static std::vector<std::pair<std::uint64_t, const std::string*>> sorted_values(
      const pcf::EventGroup& group) {
    std::vector<std::pair<std::uint64_t, const std::string*>> values;
    values.reserve(group.values.size());
    for (const auto& [value, name] : group.values) values.emplace_back(value, &name);
    std::sort(values.begin(), values.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return values;
  }

  bool add_name(const std::string& name, std::uint64_t number) {
    if (!names_.try_emplace(name, number).second) return false;
    order_.push_back(name);
    return true;
  }

  support::Result<void> number_value(std::uint64_t type, std::uint64_t value,
                                     const std::string& name, TranslationTable& table) {
    std::uint64_t candidate = value;
    if (args_.squash_values) {
      candidate = names_.size() + offset_ + 1;
      if (has_base_ && base_numbers_.contains(candidate)) {
        return support::Error::msg(
            "when using squash-values and base-pcf together, the base-pcf must be pre-squshed");
      }
    }
    auto found = names_.find(name);
    if (found == names_.end()) {
      add_name(name, value == 0 ? 0 : candidate);
      found = names_.find(name);
    }
    const std::uint64_t number = found->second;
    // 0 is never renumbered, and a value whose name already holds its number keeps it.
    if (value == 0 || number == value) return support::ok();
    table.insert(type, value, number);
    return support::ok();
  }

  const Args& args_;
  std::uint64_t offset_;
  pcf::EventTypes types_;
  std::unordered_map<std::string, std::uint64_t> names_;
  std::vector<std::string> order_;  // names in the order they entered
  std::unordered_set<std::uint64_t> base_numbers_;
  bool has_base_ = false;
};

}  // namespace

bool TranslationTable::insert(std::uint64_t type, std::uint64_t value, std::uint64_t new_value) {
  if (find_slot(type, value) != nullptr) return false;
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash_pair(type, value) & mask;
  while (slots_[i].used) i = (i + 1) & mask;
  slots_[i] = {type, value, new_value, true};
  ++size_;
  min_type_ = std::min(min_type_, type);
  max_type_ = std::max(max_type_, type);
  return true;
}

const std::uint64_t* TranslationTable::find_slot(std::uint64_t type, std::uint64_t value) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash_pair(type, value) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used) return nullptr;
    if (slot.type == type && slot.value == value) return &slot.new_value;
  }
}

void TranslationTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.used) continue;
    std::size_t i = hash_pair(slot.type, slot.value) & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::vector<TranslationTable::Entry> TranslationTable::entries() const {
  std::vector<Entry> out;
  out.reserve(size_);
  for (const Slot& slot : slots_) {
    if (slot.used) out.push_back({slot.type, slot.value, slot.new_value});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.type, a.value) < std::pair(b.type, b.value);
  });
  return out;
}

std::vector<TypeSet> merge_overlapping_groups(std::vector<TypeSet> groups) {
  // The kept groups stay pairwise disjoint, so one pass suffices: a new group swallows every
  // kept group it touches into the earliest of them, and the union touches no other.
  std::vector<TypeSet> kept;
  for (TypeSet& group : groups) {
    std::size_t into = kept.size();
    for (std::size_t i = 0; i < kept.size();) {
      if (!kept[i].intersects(group)) {
        ++i;
      } else if (into == kept.size()) {
        into = i++;
      } else {
        kept[into].merge(kept[i]);
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (into == kept.size()) {
      kept.push_back(std::move(group));
    } else {
      kept[into].merge(group);
    }
  }
  return kept;
}

support::Result<std::vector<TypeSet>> choose_groups(const Args& args) {
  std::vector<TypeSet> groups;
  for (Profile profile : args.profile) {
    for (TypeSet& group : profile.groups()) groups.push_back(std::move(group));
  }
  if (groups.empty() && !args.profile.empty()) {
    std::vector<std::string_view> seen;
    std::string names;
    for (Profile profile : args.profile) {
      if (std::find(seen.begin(), seen.end(), profile.name()) != seen.end()) continue;
      seen.push_back(profile.name());
      if (!names.empty()) names += ", ";
      names += profile.name();
    }
    return support::Error::msg("the profile " + names +
                               " defines no event types; choose them with --types");
  }
  if (groups.empty()) {
    if (!args.type_groups) {
      return support::Error::msg("user should have selected some types with (--types or --profile)");
    }
    groups = *args.type_groups;
  }
  return merge_overlapping_groups(std::move(groups));
}

std::vector<TypeSet> merge_groups_meeting_in_blocks(std::vector<TypeSet> groups,
                                                    const std::vector<const pcf::Pcf*>& models) {
  // Disjoint first, so that every type belongs to at most one group.
  groups = merge_overlapping_groups(std::move(groups));
  const GroupIndex index(groups);
  GroupSets sets(groups.size());
  for (const pcf::Pcf* model : models) {
    for (const pcf::EventGroup& block : model->event_groups) {
      std::optional<std::size_t> first;
      for (const auto& entry : block.types) {
        std::optional<std::size_t> owner = index.find(entry.first);
        if (!owner) continue;
        if (!first) first = owner;
        sets.join(*first, *owner);
      }
    }
  }
  std::vector<TypeSet> merged;
  std::vector<std::size_t> place(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t root = sets.root(g);
    if (root == g) {
      place[g] = merged.size();
      merged.push_back(std::move(groups[g]));
    } else {
      merged[place[root]].merge(groups[g]);  // the root is smaller, so already placed
    }
  }
  return merged;
}

std::vector<pcf::EventGroup> split_event_groups(pcf::Pcf& pcf, const TypeSet& types) {
  std::vector<pcf::EventGroup> removed;
  std::vector<pcf::EventGroup>& groups = pcf.event_groups;
  for (std::size_t i = groups.size(); i-- > 0;) {
    if (!holds_any(groups[i], types)) continue;
    removed.push_back(std::move(groups[i]));
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return removed;
}

support::Result<Unification> unify_event_values(
    const Args& args, const std::map<std::size_t, std::filesystem::path>& pcf_paths) {
  auto groups = choose_groups(args);
  if (!groups) return std::move(groups).error();
  auto models = load_trace_pcfs(pcf_paths);
  if (!models) return std::move(models).error();

  std::optional<pcf::Pcf> base;
  if (args.use_pcf && !groups->empty()) {
    auto loaded = load_base_pcf(*args.use_pcf);
    if (!loaded) return std::move(loaded).error();
    base = std::move(*loaded);
  }
  std::vector<const pcf::Pcf*> blocks_from;
  for (const auto& [index, model] : *models) blocks_from.push_back(&model);
  if (base) blocks_from.push_back(&*base);
  *groups = merge_groups_meeting_in_blocks(std::move(*groups), blocks_from);

  Unification result;
  result.pcfs = std::move(*models);
  std::uint64_t offset = 0;
  for (const TypeSet& group : *groups) {
    GroupUnifier unifier(args, offset);
    if (base) {
      auto base_block = base_group(*base, *args.use_pcf, group);
      if (!base_block) return std::move(base_block).error();
      auto started = unifier.start_from_base(*base_block);
      if (!started) return std::move(started).error();
    }
    std::map<std::size_t, std::vector<pcf::EventGroup>> extracted;
    for (auto& [index, model] : result.pcfs) extracted.emplace(index, split_event_groups(model, group));
    for (const auto& [index, trace_groups] : extracted) {
      TranslationTable& table = result.tables[index];
      for (const pcf::EventGroup& trace_group : trace_groups) {
        auto added = unifier.add_group(trace_group, table);
        if (!added) return std::move(added).error();
      }
    }
    pcf::EventGroup unified = std::move(unifier).finish();
    if (args.no_overlap_groups) offset += unified.values.size();
    for (auto& [index, model] : result.pcfs) model.event_groups.push_back(unified);
  }
  return result;
}

}  // namespace kelmotra_unir
