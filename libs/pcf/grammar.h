// The grammar of a trace's .pcf configuration file and the parser that runs it: a
// parsing-expression grammar of 29 rules with implicit whitespace, producing a tree of nodes
// that point into the parsed text, or a syntax error that names the rules expected at the
// furthest position any rule failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/support/error.h"
#include "libs/support/result.h"

namespace pcf {

/// The rules of the grammar. The numbers order the rules in a syntax error's lists.
enum class PcfRule : std::uint8_t {
  EOI = 0,                   ///< the end of the text
  eol = 1,                   ///< silent: LF / CR LF / CR
  WHITESPACE = 2,            ///< silent, atomic: eol / BLANK (TAB is no whitespace)
  alpha = 3,                 ///< atomic: one ASCII letter (used by no other rule)
  word = 4,                  ///< atomic: ASCII up to a line end, blank or TAB (unused)
  phrase = 5,                ///< atomic: one or more ASCII characters up to a line end
  digit = 6,                 ///< atomic: [0-9]
  integer = 7,               ///< atomic: digit+
  pcf = 8,                   ///< the whole file: any blocks, in any order, then EOI
  default_options = 9,       ///< "DEFAULT_OPTIONS" and its seven keys in fixed order
  level = 10,                ///< "LEVEL" phrase
  units = 11,                ///< "UNITS" phrase
  look_back = 12,            ///< "LOOK_BACK" integer
  speed = 13,                ///< "SPEED" integer
  flag_icons = 14,           ///< "FLAG_ICONS" phrase
  num_of_state_colors = 15,  ///< "NUM_OF_STATE_COLORS" integer
  ymax_scale = 16,           ///< "YMAX_SCALE" integer
  default_semantic = 17,     ///< "DEFAULT_SEMANTIC" thread_func
  thread_func = 18,          ///< "THREAD_FUNC" phrase
  color = 19,                ///< compound-atomic: "{" integer "," integer "," integer "}"
  color_by_id = 20,          ///< integer color
  name_by_id = 21,           ///< integer phrase
  state_colors = 22,         ///< "STATES_COLOR" color_by_id+
  states = 23,               ///< "STATES" name_by_id+
  gradient_colors = 24,      ///< "GRADIENT_COLOR" color_by_id+
  gradient_names = 25,       ///< "GRADIENT_NAMES" name_by_id+
  event = 26,                ///< "EVENT_TYPE" event_types+ event_values?
  event_types = 27,          ///< integer (gradient) integer (type) phrase (semantic)
  event_values = 28,         ///< "VALUES" (integer phrase)+
};

/// Number of rules; valid rule numbers are 0 to kPcfRuleCount - 1.
inline constexpr std::size_t kPcfRuleCount = 29;

/// The rule's name as the grammar writes it ("EOI", "integer", "state_colors", ...): the text
/// that names it in syntax errors. (An enumeration cannot carry the method `PcfRule::name`.)
std::string_view name(PcfRule rule);

class PcfPair;
class PcfParser;

/// An ordered sequence of sibling nodes: the top level of a parse result or the children of a
/// node, in text order. The sequence that `PcfParser::parse` returns owns the whole tree
/// (copies share it); the sequences and nodes reached from it are views that stay valid while
/// that result, or a copy of it, lives.
class PcfPairs {
 public:
  /// Visits the siblings in text order, skipping over each one's subtree.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PcfPair;
    using difference_type = std::ptrdiff_t;
    using pointer = const PcfPair*;
    using reference = const PcfPair&;

    const_iterator() = default;
    reference operator*() const { return *node_; }
    pointer operator->() const { return node_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class PcfPairs;
    explicit const_iterator(const PcfPair* node) : node_(node) {}
    const PcfPair* node_ = nullptr;
  };

  /// An empty sequence.
  PcfPairs() = default;

  const_iterator begin() const { return const_iterator(first_); }
  const_iterator end() const { return const_iterator(last_); }
  bool empty() const { return first_ == last_; }
  /// The number of nodes; walks the sequence.
  std::size_t size() const;
  /// The node at `index` (< size()); walks the nodes before it, so loops should iterate.
  const PcfPair& operator[](std::size_t index) const;

  /// The parsed text from the start of the first node to the end of the last one; empty when
  /// the sequence holds no node. For a key node's children this is the key's value.
  std::string_view text() const;

 private:
  friend class PcfPair;
  friend class PcfParser;
  PcfPairs(const PcfPair* first, const PcfPair* last,
           std::shared_ptr<const std::vector<PcfPair>> tree)
      : first_(first), last_(last), tree_(std::move(tree)) {}

  const PcfPair* first_ = nullptr;
  const PcfPair* last_ = nullptr;
  std::shared_ptr<const std::vector<PcfPair>> tree_;  // set on the parser's result only
};

/// One node of the parse tree: the rule that matched, its span in bytes of the parsed text,
/// that span verbatim and its child nodes. The text is a view into the parsed text, which
/// the caller keeps unchanged and alive while it uses the tree.
class PcfPair {
 public:
  PcfRule rule() const { return rule_; }
  /// Byte offset of the first character of the span.
  std::size_t start() const { return start_; }
  /// Byte offset just after the span.
  std::size_t end() const { return start_ + text_.size(); }
  /// The span, untrimmed. Composite nodes may include whitespace after their last entry.
  std::string_view text() const { return text_; }
  /// Direct children in text order. Literals, line ends, blanks, predicates and the rules
  /// called inside an atomic rule leave no node (an `integer` has no `digit` children).
  PcfPairs children() const { return PcfPairs(this + 1, this + subtree_, nullptr); }

 private:
  friend class PcfPairs;
  friend class PcfParser;
  PcfPair(PcfRule rule, std::size_t start) : start_(start), rule_(rule) {}

  // The tree is one array in preorder: a node's subtree is the `subtree_` nodes from itself,
  // so its children start right after it and its next sibling right after its subtree.
  std::string_view text_;
  std::size_t start_;
  std::size_t subtree_ = 1;
  PcfRule rule_;
};

/// Why a text does not parse. As an error value its display text is the six-line display
/// below and it has no cause; callers put it under a context message of their own.
class PcfSyntaxError final : public support::ErrorValue {
 public:
  /// Byte offset of the error: the furthest position at which a rule failed.
  std::size_t position = 0;
  /// 1-based line of `position` (LF and CR LF end a line; a lone CR does not).
  std::size_t line_number = 1;
  /// 1-based column of `position`, in characters (a lone CR counts as one).
  std::size_t column_number = 1;
  /// The line holding `position`, without CR and LF; when the error is on a CR or LF, with
  /// every CR shown as U+240D and every LF as U+240A instead.
  std::string line_text;
  /// Rules expected at `position`, ascending by number, each once. Never empty for rule `pcf`.
  std::vector<PcfRule> expected;
  /// Rules not allowed at `position`; always empty with this grammar.
  std::vector<PcfRule> unexpected;

  /// "expected a, b, or c" (or the "unexpected ..." forms, or "unknown parsing error").
  std::string message() const;
  /// Six lines without a final line end:
  ///   " --> 3:1" / "  |" / "3 | FOO" / "  | ^---" / "  |" / "  = expected ..."
  /// with the left margin as wide as the line number's digits.
  void print(std::string& out) const override;
  /// A field-by-field form, shown by no output of the tools.
  void print_debug(std::string& out) const override;

  /// This error as the innermost link of a chain under `context`:
  /// `std::move(parsed).error().into_context("Error parsing pcf")`.
  support::Error into_context(std::string context) &&;
};

/// Runs the grammar.
class PcfParser {
 public:
  /// Matches `rule` at the first character of `text` (UTF-8, a whole file for the tools).
  /// Rule `pcf` succeeds only when it spans the whole text and then yields exactly one `pcf`
  /// node; another rule succeeds on a prefix and yields one node of that rule (none for a
  /// silent rule). Linear in the text for rule `pcf`; each call is independent and
  /// thread-safe. The result's texts point into `text`.
  static support::Result<PcfPairs, PcfSyntaxError> parse(PcfRule rule, std::string_view text);

 private:
  class Matcher;
};

inline PcfPairs::const_iterator& PcfPairs::const_iterator::operator++() {
  node_ += node_->subtree_;
  return *this;
}

}  // namespace pcf
