/*
 * Turns the tool's command line into Args and its --types texts into TypeSets. augment_args
 * declares the options and groups, and from_arg_matches reads the parsed matches back into Args.
 * parse_type_groups later fills type_groups from the stored texts through parse_integer_list.
 * Every TypeSet change ends in normalize, so the ranges stay sorted, disjoint and non-adjacent;
 * contains and intersects rely on that order to search the ranges rather than every type. Profile
 * maps its two names to fixed groups built by the same list parser.
 */
#include "tools/kelmotra_unir/args.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace kelmotra_unir {

using support::cli::Arg;
using support::cli::ArgAction;
using support::cli::ArgGroup;
using support::cli::ArgMatches;
using support::cli::Command;

namespace {

// The largest event type; a range ending here cannot take a +1, so normalize tests for it before
// adding one.
constexpr std::uint64_t kMaxType = std::numeric_limits<std::uint64_t>::max();

// The text that ends a failed types list; users read it above the number's own parse error.
constexpr const char* kListExpected = "expects a list of integers (e.g. 1-100,80)";

// A failed parse keeps the integer error as the cause beneath kListExpected, the two-level chain
// the tests compare in full.
support::Result<std::uint64_t> parse_number(std::string_view text) {
  support::U64Parse parsed = support::parse_u64(text);
  if (parsed.ok) return parsed.value;
  return support::Error::with_context(std::make_unique<support::ParseIntError>(parsed.error),
                                      kListExpected);
}

}  // namespace

TypeSet::TypeSet(std::vector<TypeRange> ranges) : ranges_(std::move(ranges)) { normalize(); }

void TypeSet::insert(std::uint64_t first, std::uint64_t last) {
  if (last < first) return;
  ranges_.push_back({first, last});
  normalize();
}

void TypeSet::merge(const TypeSet& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  normalize();
}

// Sorts the ranges and joins the ones that overlap or touch, so that equal sets compare equal.
void TypeSet::normalize() {
  std::erase_if(ranges_, [](const TypeRange& r) { return r.last < r.first; });
  std::sort(ranges_.begin(), ranges_.end(),
            [](const TypeRange& a, const TypeRange& b) { return a.first < b.first; });
  // kept counts the output ranges written so far at the front of the same vector, and ranges_[kept
  // - 1] is the one being grown. Sorted {1,3},{4,4},{5,9},{20,30}: 4 <= 3+1 grows it to {1,4}, 5
  // <= 4+1 grows it to {1,9}, and 20 > 10 starts a second range, so two are kept.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (kept > 0) {
      TypeRange& prev = ranges_[kept - 1];
      // prev.last + 1 would wrap at the largest type, which already covers everything after it.
      if (prev.last == kMaxType || ranges_[i].first <= prev.last + 1) {
        // max, because a later range may end inside prev: {1,100} then {80,80} stays {1,100}.
        prev.last = std::max(prev.last, ranges_[i].last);
        continue;
      }
    }
    ranges_[kept++] = ranges_[i];
  }
  ranges_.resize(kept);
}

bool TypeSet::contains(std::uint64_t type) const {
  // upper_bound finds the first range starting after type. The one before it is the last range
  // starting at or below type, and the only one that can hold it. With {1,9},{20,30}, type 10
  // lands on {20,30}, checks {1,9} and fails as 10 > 9. Type 0 lands on the first range and fails
  // at once.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), type,
                             [](std::uint64_t t, const TypeRange& r) { return t < r.first; });
  return it != ranges_.begin() && type <= std::prev(it)->last;
}

bool TypeSet::intersects(const TypeSet& other) const {
  auto a = ranges_.begin();
  auto b = other.ranges_.begin();
  // Walks both sorted lists once, skipping whichever range ends before the other begins; a pair
  // that neither skips overlaps. {1,3},{10,12} against {5,8},{12,20}: skip {1,3}, skip {5,8}, then
  // {10,12} and {12,20} share 12.
  while (a != ranges_.end() && b != other.ranges_.end()) {
    if (a->last < b->first) {
      ++a;
    } else if (b->last < a->first) {
      ++b;
    } else {
      return true;
    }
  }
  return false;
}

std::string_view Profile::name() const {
  switch (value_) {
    case draskel:
      return "draskel";
    case lopwen:
      return "lopwen";
  }
  return "";
}

std::vector<TypeSet> Profile::groups() const {
  if (value_ != lopwen) return {};
  // Fixed texts that always parse.
  return {*parse_integer_list("81000-81999"), *parse_integer_list("82000")};
}

std::optional<Profile> Profile::from_name(std::string_view text) {
  // Matches against each profile's own name(), so the spellings live in one place and the
  // comparison is exact: "Lopwen" gives nothing.
  for (Profile profile : {Profile(draskel), Profile(lopwen)}) {
    if (profile.name() == text) return profile;
  }
  return std::nullopt;
}

Command Args::augment_args(Command cmd) {
  // "Args" only gathers the eight ids and lets them appear together. Choosing between --types and
  // --profile is left to the required "mode" group at the end.
  cmd.group(ArgGroup("Args")
                .args({"type_groups_str", "profile", "no_overlap_groups", "squash_values",
                       "sorted_by_name", "compress", "use_pcf", "sufix"})
                .multiple(true));
  cmd.arg(Arg("type_groups_str")
              .short_name('t')
              .long_name("types")
              .value_name("EVENT_TYPES")
              .action(ArgAction::Append)
              .value_parser(support::cli::utf8_string_parser())
              .help("unify the event values of the event types listed in EVENT_TYPES")
              .long_help(
                  "unify the event values of the event types listed in EVENT_TYPES.\n\nEvery use "
                  "of the flag will create a group of these types. If two groups overlap, this "
                  "will result in a single, bigger group.")
              .conflicts_with("profile"));
  cmd.arg(Arg("profile")
              .short_name('p')
              .long_name("profile")
              .value_name("PROFILE")
              .action(ArgAction::Append)
              .value_parser(support::cli::utf8_string_parser())
              .possible_values({"draskel", "lopwen"})
              .help("predefined groups of types made for specific tools")
              .conflicts_with("type_groups_str"));
  // The conflicts with squash_values bite only when --no-squash-values is given, because that
  // switch is SetFalse. The tests accept --no-overlap-types with --sort-values-by-name when
  // squashing stays on.
  cmd.arg(Arg("no_overlap_groups")
              .long_name("no-overlap-types")
              .action(ArgAction::SetTrue)
              .help("ensure that types in different groups don't have overlapping values")
              .conflicts_with("squash_values"));
  cmd.arg(Arg("squash_values")
              .long_name("no-squash-values")
              .action(ArgAction::SetFalse)
              .help("don't make the values of the selected types to be consecutive"));
  cmd.arg(Arg("sorted_by_name")
              .long_name("sort-values-by-name")
              .action(ArgAction::SetTrue)
              .help("sort event values in the same grouyp by name")
              .conflicts_with("squash_values"));
  cmd.arg(Arg("compress")
              .short_name('c')
              .long_name("compress")
              .action(ArgAction::SetTrue)
              .help("compress the output traces with gzip"));
  cmd.arg(Arg("use_pcf")
              .long_name("base-pcf")
              .value_name(".pcf")
              .action(ArgAction::Set)
              .value_parser(support::cli::utf8_string_parser())
              .help("use this pcf as the base")
              .long_help(
                  "use this pcf as the base\n\nwhen this option is used without the "
                  "no-sqush-values option, its assumed that the pcf already has the values "
                  "squashed. Otherwise the program will abort."));
  cmd.arg(Arg("sufix")
              .long_name("sufix")
              .value_name("SUFIX")
              .action(ArgAction::Set)
              .value_parser(support::cli::utf8_string_parser())
              .default_value("juntar")
              .help("the sufix to use for the new files"));
  cmd.group(ArgGroup("mode").args({"type_groups_str", "profile"}).required(true).multiple(false));
  return cmd;
}

support::Result<Args, support::cli::Error> Args::from_arg_matches(const ArgMatches& m) {
  Args args;
  args.type_groups_str = m.get_many<std::string>("type_groups_str");
  for (const std::string& text : m.get_many<std::string>("profile")) {
    // The parser admits only the possible values, so every text names a profile.
    if (auto profile = Profile::from_name(text)) args.profile.push_back(*profile);
  }
  struct Switch {
    const char* id;
    bool* field;
  };
  // A table of id and field pointer reads the four switches the same way; each switch must be
  // present in the matches.
  for (const Switch& s : {Switch{"no_overlap_groups", &args.no_overlap_groups},
                          Switch{"squash_values", &args.squash_values},
                          Switch{"sorted_by_name", &args.sorted_by_name},
                          Switch{"compress", &args.compress}}) {
    const bool* value = m.get_one<bool>(s.id);
    if (value == nullptr) return support::cli::missing_argument(s.id);
    *s.field = *value;
  }
  if (const std::string* path = m.get_one<std::string>("use_pcf")) args.use_pcf = *path;
  const std::string* sufix = m.get_one<std::string>("sufix");
  if (sufix == nullptr) return support::cli::missing_argument("sufix");
  args.sufix = *sufix;
  return args;
}

support::Result<TypeSet> parse_integer_list(std::string_view text) {
  std::vector<TypeRange> ranges;
  while (true) {
    // Each pass takes the item before the next comma (the rest when there is none) and splits it
    // at its first dash. With no dash, both number texts are the whole item, so "5" gives {5,5}.
    // "1-2-3" reads "2-3" as one number and fails, and "-5" leaves an empty first number. A
    // trailing comma leaves an empty last item, which also fails.
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    std::size_t dash = item.find('-');
    std::string_view first_text = item.substr(0, dash);
    std::string_view last_text = dash == std::string_view::npos ? item : item.substr(dash + 1);
    auto first = parse_number(first_text);
    if (!first) return std::move(first).error();
    auto last = parse_number(last_text);
    if (!last) return std::move(last).error();
    // Reversed pairs are kept here and dropped by the TypeSet constructor, so "7-3" is no error.
    ranges.push_back({*first, *last});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return TypeSet(std::move(ranges));
}

support::Result<void> parse_type_groups(Args& args) {
  // The groups go into a local vector and are moved in only once every text has parsed, so a
  // failure leaves args.type_groups as it was. No texts still sets type_groups, to an empty list.
  std::vector<TypeSet> groups;
  groups.reserve(args.type_groups_str.size());
  for (const std::string& text : args.type_groups_str) {
    auto group = parse_integer_list(text);
    if (!group) return std::move(group).error();
    groups.push_back(std::move(*group));
  }
  args.type_groups = std::move(groups);
  return support::ok();
}

}  // namespace kelmotra_unir
