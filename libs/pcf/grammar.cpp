#include "libs/pcf/grammar.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pcf {
namespace {

// Indexed by rule number.
constexpr std::array<std::string_view, kPcfRuleCount> kRuleNames = {
    "EOI",          "eol",          "WHITESPACE",      "alpha",
    "word",         "phrase",       "digit",           "integer",
    "pcf",          "default_options", "level",        "units",
    "look_back",    "speed",        "flag_icons",      "num_of_state_colors",
    "ymax_scale",   "default_semantic", "thread_func", "color",
    "color_by_id",  "name_by_id",   "state_colors",    "states",
    "gradient_colors", "gradient_names", "event",      "event_types",
    "event_values",
};

// How the rules called from here treat whitespace, nodes and failures: a normal rule skips
// implicit whitespace between elements; inside a compound-atomic rule nothing is skipped but
// called rules still make nodes and are recorded; inside an atomic rule neither happens.
enum class Atomicity { NonAtomic, CompoundAtomic, Atomic };
enum class Lookahead { None, Positive, Negative };

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The grammar as a recursive-descent matcher. Every construct that fails leaves the position
// and the node array as it found them. Which rules fail where, and in what order, decides the
// rules a syntax error names, so each rule below calls its elements and skips whitespace in
// exactly the order the grammar gives: a sequence skips whitespace between its elements,
// X* is (X (skip X)*)?, and X+ is X skip X*, so a repetition keeps the whitespace it skipped
// after its last match.
class PcfParser::Matcher {
 public:
  // A first guess at the node count that spares most regrowth copies on large files.
  explicit Matcher(std::string_view text) : text_(text) { nodes_.reserve(text.size() / 8 + 16); }

  bool run(PcfRule rule) {
    switch (rule) {
      case PcfRule::EOI: return eoi();
      case PcfRule::eol: return eol();
      case PcfRule::WHITESPACE: return whitespace();
      case PcfRule::alpha: return alpha();
      case PcfRule::word: return word();
      case PcfRule::phrase: return phrase();
      case PcfRule::digit: return digit();
      case PcfRule::integer: return integer();
      case PcfRule::pcf: return pcf();
      case PcfRule::default_options: return default_options();
      case PcfRule::level: return level();
      case PcfRule::units: return units();
      case PcfRule::look_back: return look_back();
      case PcfRule::speed: return speed();
      case PcfRule::flag_icons: return flag_icons();
      case PcfRule::num_of_state_colors: return num_of_state_colors();
      case PcfRule::ymax_scale: return ymax_scale();
      case PcfRule::default_semantic: return default_semantic();
      case PcfRule::thread_func: return thread_func();
      case PcfRule::color: return color();
      case PcfRule::color_by_id: return color_by_id();
      case PcfRule::name_by_id: return name_by_id();
      case PcfRule::state_colors: return state_colors();
      case PcfRule::states: return states();
      case PcfRule::gradient_colors: return gradient_colors();
      case PcfRule::gradient_names: return gradient_names();
      case PcfRule::event: return event();
      case PcfRule::event_types: return event_types();
      case PcfRule::event_values: return event_values();
    }
    return false;
  }

  // Hands the nodes over as the result's tree.
  PcfPairs tree() && {
    auto tree = std::make_shared<const std::vector<PcfPair>>(std::move(nodes_));
    const PcfPair* first = tree->data();
    const PcfPair* last = first + tree->size();
    return PcfPairs(first, last, std::move(tree));
  }

  std::size_t furthest() const { return attempt_pos_; }
  std::vector<PcfRule> expected() const { return sorted_unique(pos_attempts_); }
  std::vector<PcfRule> unexpected() const { return sorted_unique(neg_attempts_); }

 private:
  // ---- Engine -------------------------------------------------------------------------------

  // A named, non-silent rule: makes a node on success and records its failure.
  template <class Body>
  bool rule(PcfRule rule, Body body) {
    const std::size_t start = pos_;
    const std::size_t index = nodes_.size();
    // List lengths at the start, when they describe rules recorded at this very position;
    // the difference at the end is what this attempt recorded here.
    std::size_t pos_index = 0;
    std::size_t neg_index = 0;
    if (start == attempt_pos_) {
      pos_index = pos_attempts_.size();
      neg_index = neg_attempts_.size();
    }
    const std::size_t before = attempts_at(start);
    const bool makes_node = lookahead_ == Lookahead::None && atomicity_ != Atomicity::Atomic;
    if (makes_node) nodes_.push_back(PcfPair(rule, start));

    if (body()) {
      if (lookahead_ == Lookahead::Negative) track(rule, start, pos_index, neg_index, before);
      if (makes_node) {
        nodes_[index].text_ = text_.substr(start, pos_ - start);
        nodes_[index].subtree_ = nodes_.size() - index;
      }
      return true;
    }
    if (lookahead_ != Lookahead::Negative) track(rule, start, pos_index, neg_index, before);
    if (makes_node) drop_nodes_from(index);
    pos_ = start;
    return false;
  }

  std::size_t attempts_at(std::size_t pos) const {
    return pos == attempt_pos_ ? pos_attempts_.size() + neg_attempts_.size() : 0;
  }

  // Records the failure of `rule`, tried at `pos`, against the furthest failure so far.
  void track(PcfRule rule, std::size_t pos, std::size_t pos_index, std::size_t neg_index,
             std::size_t before) {
    if (atomicity_ == Atomicity::Atomic) return;
    // A single rule recorded inside this attempt says more than this rule would.
    const std::size_t now = attempts_at(pos);
    if (now > before && now - before == 1) return;
    if (pos == attempt_pos_) {
      if (pos_index < pos_attempts_.size()) pos_attempts_.resize(pos_index);
      if (neg_index < neg_attempts_.size()) neg_attempts_.resize(neg_index);
    }
    if (pos > attempt_pos_) {
      pos_attempts_.clear();
      neg_attempts_.clear();
      attempt_pos_ = pos;
    }
    if (pos != attempt_pos_) return;
    (lookahead_ == Lookahead::Negative ? neg_attempts_ : pos_attempts_).push_back(rule);
  }

  template <class Body>
  bool sequence(Body body) {
    const std::size_t start = pos_;
    const std::size_t queued = nodes_.size();
    if (body()) return true;
    pos_ = start;
    drop_nodes_from(queued);
    return false;
  }

  void drop_nodes_from(std::size_t index) {
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(index), nodes_.end());
  }

  template <class Body>
  bool atomic(Atomicity atomicity, Body body) {
    const Atomicity outer = atomicity_;
    atomicity_ = atomicity;
    const bool matched = body();
    atomicity_ = outer;
    return matched;
  }

  template <class Body>
  bool lookahead(bool positive, Body body) {
    const Lookahead outer = lookahead_;
    const bool negative_now = (outer == Lookahead::Negative) == positive;
    lookahead_ = negative_now ? Lookahead::Negative : Lookahead::Positive;
    const std::size_t start = pos_;
    const bool matched = body();
    pos_ = start;
    lookahead_ = outer;
    return matched == positive;
  }

  // X* in a normal rule: (X (skip X)*)?; the whitespace before a failed X is given back.
  template <class Element>
  bool star(Element element) {
    if (!element()) return true;
    while (sequence([&] { return skip() && element(); })) {
    }
    return true;
  }

  // X+ in a normal rule: X, skip, X*.
  template <class Element>
  bool plus(Element element) {
    return sequence([&] { return element() && skip() && star(element); });
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_).substr(0, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Implicit whitespace: WHITESPACE as often as it matches, only inside normal rules.
  bool skip() {
    if (atomicity_ != Atomicity::NonAtomic) return true;
    while (whitespace()) {
    }
    return true;
  }

  // ---- Rules --------------------------------------------------------------------------------
  // Atomic rules record nothing and make no node inside, so their bodies are plain scans.

  bool eoi() {
    return rule(PcfRule::EOI, [&] { return pos_ == text_.size(); });
  }

  // Silent: LF / CR LF / CR.
  bool eol() {
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (text_[pos_] != '\r') return false;
    ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    return true;
  }

  // Silent and atomic: eol / BLANK.
  bool whitespace() {
    if (eol()) return true;
    if (pos_ < text_.size() && text_[pos_] == ' ') {
      ++pos_;
      return true;
    }
    return false;
  }

  // One character matching `accept`; the rule fails on anything else, end included.
  template <class Accept>
  bool scan_one(PcfRule name, Accept accept) {
    return rule(name, [&] {
      if (pos_ >= text_.size() || !accept(text_[pos_])) return false;
      ++pos_;
      return true;
    });
  }

  // One or more characters matching `accept`.
  template <class Accept>
  bool scan_many(PcfRule name, Accept accept) {
    return rule(name, [&] {
      std::size_t end = pos_;
      while (end < text_.size() && accept(text_[end])) ++end;
      if (end == pos_) return false;
      pos_ = end;
      return true;
    });
  }

  bool alpha() { return scan_one(PcfRule::alpha, is_letter); }
  bool digit() { return scan_one(PcfRule::digit, is_digit); }
  bool integer() { return scan_many(PcfRule::integer, is_digit); }

  // ASCII up to a line end: a character outside ASCII ends it too.
  bool phrase() {
    return scan_many(PcfRule::phrase, [](char c) { return is_ascii(c) && !is_line_end(c); });
  }

  bool word() {
    return scan_many(PcfRule::word, [](char c) {
      return is_ascii(c) && !is_line_end(c) && c != ' ' && c != '\t';
    });
  }

  // &START (blocks)* &EOI, whitespace between all of them.
  bool pcf() {
    return rule(PcfRule::pcf, [&] {
      return sequence([&] {
        return lookahead(true, [&] { return pos_ == 0; }) && skip() &&
               star([&] { return block(); }) && skip() && lookahead(true, [&] { return eoi(); });
      });
    });
  }

  bool block() {
    return default_options() || default_semantic() || state_colors() || states() ||
           gradient_colors() || gradient_names() || event();
  }

  // A keyword followed by one element: "KEY" skip element.
  template <class Element>
  bool keyed(PcfRule name, std::string_view keyword, Element element) {
    return rule(name, [&] {
      return sequence([&] { return literal(keyword) && skip() && element(); });
    });
  }

  bool default_options() {
    return rule(PcfRule::default_options, [&] {
      return sequence([&] {
        return literal("DEFAULT_OPTIONS") && skip() && level() && skip() && units() && skip() &&
               look_back() && skip() && speed() && skip() && flag_icons() && skip() &&
               num_of_state_colors() && skip() && ymax_scale();
      });
    });
  }

  bool level() { return keyed(PcfRule::level, "LEVEL", [&] { return phrase(); }); }
  bool units() { return keyed(PcfRule::units, "UNITS", [&] { return phrase(); }); }
  bool look_back() { return keyed(PcfRule::look_back, "LOOK_BACK", [&] { return integer(); }); }
  bool speed() { return keyed(PcfRule::speed, "SPEED", [&] { return integer(); }); }
  bool flag_icons() { return keyed(PcfRule::flag_icons, "FLAG_ICONS", [&] { return phrase(); }); }
  bool num_of_state_colors() {
    return keyed(PcfRule::num_of_state_colors, "NUM_OF_STATE_COLORS", [&] { return integer(); });
  }
  bool ymax_scale() {
    return keyed(PcfRule::ymax_scale, "YMAX_SCALE", [&] { return integer(); });
  }
  bool default_semantic() {
    return keyed(PcfRule::default_semantic, "DEFAULT_SEMANTIC", [&] { return thread_func(); });
  }
  bool thread_func() {
    return keyed(PcfRule::thread_func, "THREAD_FUNC", [&] { return phrase(); });
  }

  // Compound-atomic: no whitespace inside the braces, but the integers are nodes.
  bool color() {
    return rule(PcfRule::color, [&] {
      return atomic(Atomicity::CompoundAtomic, [&] {
        return sequence([&] {
          return literal("{") && integer() && literal(",") && integer() && literal(",") &&
                 integer() && literal("}");
        });
      });
    });
  }

  bool color_by_id() {
    return rule(PcfRule::color_by_id, [&] {
      return sequence([&] { return integer() && skip() && color(); });
    });
  }

  bool name_by_id() {
    return rule(PcfRule::name_by_id, [&] {
      return sequence([&] { return integer() && skip() && phrase(); });
    });
  }

  bool state_colors() {
    return keyed(PcfRule::state_colors, "STATES_COLOR",
                 [&] { return plus([&] { return color_by_id(); }); });
  }
  bool states() {
    return keyed(PcfRule::states, "STATES", [&] { return plus([&] { return name_by_id(); }); });
  }
  bool gradient_colors() {
    return keyed(PcfRule::gradient_colors, "GRADIENT_COLOR",
                 [&] { return plus([&] { return color_by_id(); }); });
  }
  bool gradient_names() {
    return keyed(PcfRule::gradient_names, "GRADIENT_NAMES",
                 [&] { return plus([&] { return name_by_id(); }); });
  }

  // "EVENT_TYPE" event_types+ event_values?
  bool event() {
    return rule(PcfRule::event, [&] {
      return sequence([&] {
        return literal("EVENT_TYPE") && skip() && plus([&] { return event_types(); }) && skip() &&
               (event_values(), true);
      });
    });
  }

  bool event_types() {
    return rule(PcfRule::event_types, [&] {
      return sequence([&] {
        return integer() && skip() && integer() && skip() && phrase();
      });
    });
  }

  // "VALUES" (integer phrase)+, the pairs without a node of their own.
  bool event_values() {
    return keyed(PcfRule::event_values, "VALUES", [&] {
      return plus([&] { return sequence([&] { return integer() && skip() && phrase(); }); });
    });
  }

  // ---- Results ------------------------------------------------------------------------------

  static std::vector<PcfRule> sorted_unique(std::vector<PcfRule> rules) {
    std::sort(rules.begin(), rules.end());
    rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
    return rules;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Atomicity atomicity_ = Atomicity::NonAtomic;
  Lookahead lookahead_ = Lookahead::None;
  std::size_t attempt_pos_ = 0;
  std::vector<PcfRule> pos_attempts_;
  std::vector<PcfRule> neg_attempts_;
  // The nodes made so far, in preorder; a failed attempt truncates what it added.
  std::vector<PcfPair> nodes_;
};

namespace {

// ---- Syntax error placement -----------------------------------------------------------------

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Line and column of `position`: LF and CR LF end a line, a lone CR is a character. Only the
// text before `position` is read, so a CR just before it counts as a character.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t position) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < position; ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && i + 1 < position && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      ++line;
      column = 1;
    } else if (!is_continuation_byte(c)) {
      ++column;
    }
  }
  return {line, column};
}

// The line holding `position`, with its line end; at the last byte, the rest of the text.
std::string_view line_at(std::string_view text, std::size_t position) {
  if (text.empty()) return text;
  const std::size_t before = position == 0 ? std::string_view::npos
                                           : text.rfind('\n', position - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  std::size_t end = text.size();
  if (position + 1 != text.size()) {
    const std::size_t lf = text.find('\n', position);
    if (lf != std::string_view::npos) end = lf + 1;
  }
  return text.substr(start, end - start);
}

// An error on a line end shows the line ends as U+240D and U+240A; elsewhere they are removed.
std::string shown_line(std::string_view text, std::size_t position) {
  const std::string_view line = line_at(text, position);
  const bool on_line_end = position < text.size() && is_line_end(text[position]);
  std::string shown;
  shown.reserve(line.size() + 6);
  for (char c : line) {
    if (!is_line_end(c)) {
      shown += c;
    } else if (on_line_end) {
      shown += c == '\r' ? "\u240D" : "\u240A";
    }
  }
  return shown;
}

void append_rule_list(const std::vector<PcfRule>& rules, std::string& out) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += rules.size() == 2 ? " or " : (i + 1 == rules.size() ? ", or " : ", ");
    out += name(rules[i]);
  }
}

void append_rule_debug_list(const std::vector<PcfRule>& rules, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ", ";
    out += name(rules[i]);
  }
  out += ']';
}

}  // namespace

std::string_view name(PcfRule rule) { return kRuleNames[static_cast<std::size_t>(rule)]; }

std::size_t PcfPairs::size() const {
  return static_cast<std::size_t>(std::distance(begin(), end()));
}

const PcfPair& PcfPairs::operator[](std::size_t index) const {
  return *std::next(begin(), static_cast<std::ptrdiff_t>(index));
}

std::string_view PcfPairs::text() const {
  if (empty()) return {};
  const PcfPair* last = first_;
  while (last + last->subtree_ != last_) last += last->subtree_;
  return std::string_view(first_->text_.data(), last->end() - first_->start_);
}

std::string PcfSyntaxError::message() const {
  std::string out;
  if (expected.empty() && unexpected.empty()) return "unknown parsing error";
  if (!unexpected.empty()) {
    out += "unexpected ";
    append_rule_list(unexpected, out);
    if (!expected.empty()) out += "; ";
  }
  if (!expected.empty()) {
    out += "expected ";
    append_rule_list(expected, out);
  }
  return out;
}

void PcfSyntaxError::print(std::string& out) const {
  const std::string number = std::to_string(line_number);
  const std::string margin(number.size(), ' ');
  out += margin + "--> " + number + ":" + std::to_string(column_number) + "\n";
  out += margin + " |\n";
  out += number + " | " + line_text + "\n";
  out += margin + " | ";
  // One mark per character of the shown line before the column; TABs stay TABs so the caret
  // lines up under a terminal's tab stops.
  std::size_t marks = 0;
  for (std::size_t i = 0; i < line_text.size() && marks + 1 < column_number; ++i) {
    if (is_continuation_byte(line_text[i])) continue;
    out += line_text[i] == '\t' ? '\t' : ' ';
    ++marks;
  }
  out += "^---\n";
  out += margin + " |\n";
  out += margin + " = " + message();
}

void PcfSyntaxError::print_debug(std::string& out) const {
  out += "PcfSyntaxError { position: " + std::to_string(position) +
         ", line: " + std::to_string(line_number) + ", column: " + std::to_string(column_number) +
         ", line_text: ";
  support::append_debug_quoted(line_text, out);
  out += ", expected: ";
  append_rule_debug_list(expected, out);
  out += ", unexpected: ";
  append_rule_debug_list(unexpected, out);
  out += " }";
}

support::Error PcfSyntaxError::into_context(std::string context) && {
  return support::Error::with_context(std::make_unique<PcfSyntaxError>(std::move(*this)),
                                      std::move(context));
}

support::Result<PcfPairs, PcfSyntaxError> PcfParser::parse(PcfRule rule, std::string_view text) {
  Matcher matcher(text);
  if (matcher.run(rule)) return std::move(matcher).tree();
  PcfSyntaxError error;
  error.position = matcher.furthest();
  std::tie(error.line_number, error.column_number) = line_and_column(text, error.position);
  error.line_text = shown_line(text, error.position);
  error.expected = matcher.expected();
  error.unexpected = matcher.unexpected();
  return error;
}

}  // namespace pcf
