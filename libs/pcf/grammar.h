// The grammar of a trace's .pcf configuration file and the parser that runs it: a
// parsing-expression grammar of 29 rules with implicit whitespace, producing a tree of nodes
// that point into the parsed text, or a syntax error that names the rules expected at the
// furthest position any rule failed.
#pragma once

#include <cstddef>
#include <cstdint>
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
  word = 4,                  ///< atomic: ASCII up to a line end, blank or TAB (used by no other rule)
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

/// An ordered sequence of nodes: the top level of a parse result or the children of a node,
/// in text order. Cheap to move; copying copies the subtrees (the texts stay views).
class PcfPairs {
 public:
  PcfPairs() = default;
  explicit PcfPairs(std::vector<PcfPair> nodes);

  using const_iterator = std::vector<PcfPair>::const_iterator;
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;
  /// The node at `index` (< size()).
  const PcfPair& operator[](std::size_t index) const;

  /// The parsed text from the start of the first node to the end of the last one; empty when
  /// the sequence holds no node. For a key node's children this is the key's value.
  std::string_view text() const;

 private:
  std::vector<PcfPair> nodes_;
};

/// One node of the parse tree: the rule that matched, its span in bytes of the parsed text,
/// that span verbatim and its child nodes. The text is a view into the parsed text, which
/// the caller keeps unchanged and alive while it uses the tree.
class PcfPair {
 public:
  PcfPair(PcfRule rule, std::size_t start, std::size_t end, std::string_view text,
          PcfPairs children)
      : rule_(rule), start_(start), end_(end), text_(text), children_(std::move(children)) {}

  PcfRule rule() const { return rule_; }
  /// Byte offset of the first character of the span.
  std::size_t start() const { return start_; }
  /// Byte offset just after the span.
  std::size_t end() const { return end_; }
  /// The span, untrimmed. Composite nodes may include whitespace after their last entry.
  std::string_view text() const { return text_; }
  /// Direct children in text order. Literals, line ends, blanks, predicates and the rules
  /// called inside an atomic rule leave no node (an `integer` has no `digit` children).
  const PcfPairs& children() const { return children_; }

 private:
  PcfRule rule_;
  std::size_t start_;
  std::size_t end_;
  std::string_view text_;
  PcfPairs children_;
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
};

inline PcfPairs::PcfPairs(std::vector<PcfPair> nodes) : nodes_(std::move(nodes)) {}
inline PcfPairs::const_iterator PcfPairs::begin() const { return nodes_.begin(); }
inline PcfPairs::const_iterator PcfPairs::end() const { return nodes_.end(); }
inline std::size_t PcfPairs::size() const { return nodes_.size(); }
inline bool PcfPairs::empty() const { return nodes_.empty(); }
inline const PcfPair& PcfPairs::operator[](std::size_t index) const { return nodes_[index]; }

}  // namespace pcf
