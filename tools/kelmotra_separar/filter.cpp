#include "tools/kelmotra_separar/filter.h"

#include "libs/prv/block_pipeline.h"
#include "libs/support/file.h"
#include "libs/support/terminal.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace kelmotra_separar {
namespace {

bool takes_state(const UsefulStates& kind, std::uint64_t begin, std::uint64_t end, std::uint64_t value) {
  const std::uint64_t duration = end < begin ? 0 : end - begin;
  if (duration < kind.min_duration) return false;
  return std::find(kind.state_values.begin(), kind.state_values.end(), value) != kind.state_values.end();
}

bool in_ranges(const std::vector<EventTypeRange>& ranges, std::uint64_t type) {
  for (const EventTypeRange& range : ranges) {
    if (range.contains(type)) return true;
  }
  return false;
}

// A source that is no regular file is named ("t.pcf is a socket"), as the other tools' copies
// name it, rather than by the OS error of its open or the copy's EINVAL.
support::Result<void, CopyAuxFilesError> copy_aux_file(kelmotra_utils::FsTransaction& transaction,
                                                       const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (auto regular = support::refuse_special_file(from); !regular) {
    return CopyAuxFilesError(std::move(regular).error());
  }
  auto copied = transaction.copy(from, to);
  if (!copied) return CopyAuxFilesError(copied.error());
  return {};
}

}  // namespace

Filter::Filter(std::string name, kelmotra_utils::PathBuilder output, FilterKind kind, prv::ByteWriterPtr writer)
    : name_(std::move(name)), output_(std::move(output)), kind_(std::move(kind)), writer_(std::move(writer)) {
  line_.reserve(256);
}

support::Result<Filter> Filter::create(std::string name, const kelmotra_utils::PathBuilder& output_base,
                                       FilterKind kind) {
  kelmotra_utils::PathBuilder output = output_base;
  output.with_sufix(name);
  auto writer = prv::create_prv_writer(output);
  if (!writer) return std::move(writer).error().context("creating prv writer");
  return Filter(std::move(name), std::move(output), std::move(kind), std::move(*writer));
}

Split Filter::split_event(const std::vector<EventTypeRange>& ranges, prv::Event& event, prv::Event& taken) {
  std::vector<prv::EventPair>& pairs = event.pairs;
  // Most events match no range of a given output: find that out without writing anything.
  std::size_t first = 0;
  while (first < pairs.size() && !in_ranges(ranges, pairs[first].type)) ++first;
  if (first == pairs.size()) return Split{false, !pairs.empty()};
  taken.object = event.object;
  taken.time = event.time;
  taken.pairs.clear();
  // Every pair taken: the list changes hands, so that a long event is never held twice.
  if (first == 0 && std::all_of(pairs.begin(), pairs.end(),
                                [&](const prv::EventPair& pair) { return in_ranges(ranges, pair.type); })) {
    taken.pairs.swap(pairs);
    pairs.clear();
    return Split{true, false};
  }
  std::size_t kept = first;
  for (std::size_t i = first; i < pairs.size(); ++i) {
    if (in_ranges(ranges, pairs[i].type)) {
      taken.pairs.push_back(pairs[i]);
    } else {
      pairs[kept++] = pairs[i];
    }
  }
  pairs.resize(kept);
  return Split{true, kept != 0};
}

Taking Filter::take(const FilterKind& kind, prv::TraceRecord& record, prv::Event& scratch, std::string& out) {
  switch (record.kind()) {
    case prv::TraceRecord::Kind::Other:
      // Headers, comments and the like reach every output without making it non-empty.
      prv::reserve_long(out, record.other().line.size() + 1);
      record.print(out);
      out += '\n';
      return Taking{false, true};
    case prv::TraceRecord::Kind::State: {
      const auto* useful = std::get_if<UsefulStates>(&kind);
      const prv::State& state = record.state();
      if (useful != nullptr && takes_state(*useful, state.begin, state.end, state.state)) break;
      if (std::holds_alternative<Others>(kind)) break;
      return Taking{false, true};
    }
    case prv::TraceRecord::Kind::Event: {
      const auto* types = std::get_if<EventTypes>(&kind);
      if (types == nullptr) {
        if (std::holds_alternative<Others>(kind)) break;
        return Taking{false, true};
      }
      const Split split = split_event(types->ranges, record.event(), scratch);
      if (split.taken) {
        // Only a long event is worth its count.
        if (scratch.pairs.size() > prv::pairs_per_piece) prv::reserve_long(out, scratch.printed_size() + 1);
        scratch.print(out);
        out += '\n';
      }
      return Taking{split.taken, split.remainder};
    }
    case prv::TraceRecord::Kind::Communication:
      if (std::holds_alternative<Others>(kind)) break;
      return Taking{false, true};
  }
  // Taken whole.
  if (record.is_event() && record.event().pairs.size() > prv::pairs_per_piece) {
    prv::reserve_long(out, record.event().printed_size() + 1);
  }
  record.print(out);
  out += '\n';
  return Taking{true, false};
}

namespace {

// Appends the event of the located line with only the pairs of `pairs` that `keep` accepts:
// the line up to the time, then each pair's piece, ":type:value"; pieces one after the other in
// the line are copied as one.
template <class Keep>
void append_pairs_if(const prv::RecordFields& fields, const std::vector<PendingPair>& pairs, const Keep& keep,
                     std::string& out) {
  const std::string_view line = fields.line();
  std::size_t from = 0;
  std::size_t to = fields.end(4);
  for (const PendingPair& pair : pairs) {
    if (!keep(pair)) continue;
    const std::size_t type = 5 + 2 * pair.index;
    if (fields.begin(type) - 1 != to) {
      out.append(line.substr(from, to - from));
      from = fields.begin(type) - 1;
    }
    to = fields.end(type + 1);
  }
  out.append(line.substr(from, to - from));
  out += '\n';
}

void append_pairs(const prv::RecordFields& fields, const std::vector<PendingPair>& pairs, std::string& out) {
  if (pairs.size() * 2 + 5 == fields.size()) {
    out += fields.line();  // every pair: the line itself
    out += '\n';
    return;
  }
  append_pairs_if(fields, pairs, [](const PendingPair&) { return true; }, out);
}

}  // namespace

Taking Filter::take_line(const FilterKind& kind, const prv::RecordFields& fields, std::vector<PendingPair>& pending,
                         std::string& out) {
  switch (fields.kind()) {
    case prv::TraceRecord::Kind::State: {
      const auto* useful = std::get_if<UsefulStates>(&kind);
      if (useful != nullptr && takes_state(*useful, fields.value(4), fields.value(5), fields.value(6))) break;
      if (std::holds_alternative<Others>(kind)) break;
      return Taking{false, true};
    }
    case prv::TraceRecord::Kind::Event: {
      const auto* types = std::get_if<EventTypes>(&kind);
      if (types == nullptr) {
        if (std::holds_alternative<Others>(kind)) break;
        return Taking{false, true};
      }
      // As split_event: an event without pairs has neither a taken part nor a remainder.
      if (pending.empty()) return Taking{false, false};
      // Most events match no range of a given output, and the rest mostly all of theirs: count
      // first, so that those two cases write nothing or copy the pieces at once.
      std::size_t matching = 0;
      for (const PendingPair& pair : pending) matching += in_ranges(types->ranges, pair.type) ? 1 : 0;
      if (matching == 0) return Taking{false, true};
      if (matching == pending.size()) break;
      auto taken = [&](const PendingPair& pair) { return in_ranges(types->ranges, pair.type); };
      append_pairs_if(fields, pending, taken, out);
      std::erase_if(pending, taken);
      return Taking{true, true};
    }
    case prv::TraceRecord::Kind::Communication:
      if (std::holds_alternative<Others>(kind)) break;
      return Taking{false, true};
    case prv::TraceRecord::Kind::Other:
      // Located lines are records; should one be Other, it goes as a parsed one would.
      out += fields.line();
      out += '\n';
      return Taking{false, true};
  }
  // Taken whole: what is left of an event are its pending pairs.
  if (fields.kind() == prv::TraceRecord::Kind::Event) {
    append_pairs(fields, pending, out);
    pending.clear();
  } else {
    out += fields.line();
    out += '\n';
  }
  return Taking{true, false};
}

support::Result<bool> Filter::apply(prv::TraceRecord& record) {
  line_.clear();
  return write_taken(take(kind_, record, taken_, line_));
}

support::Result<bool> Filter::apply_line(const prv::RecordFields& fields, std::vector<PendingPair>& pending) {
  line_.clear();
  return write_taken(take_line(kind_, fields, pending, line_));
}

// Writes what `take` or `take_line` put in `line_`; `empty_` changes first, so a failed write of
// a taken line still counts as taken.
support::Result<bool> Filter::write_taken(const Taking& taking) {
  if (taking.took) empty_ = false;
  if (!line_.empty()) {
    auto written = write_text(line_);
    if (!written) return std::move(written).error();
  }
  return taking.remainder;
}

support::Result<void> Filter::write_record(const prv::TraceRecord& record) {
  line_.clear();
  record.print(line_);
  line_ += '\n';
  return write_text(line_);
}

support::Result<void> Filter::write_text(std::string_view text) {
  auto written = writer_->write_all(text);
  if (!written) return std::move(written).error().context("writting record");
  return support::ok();
}

support::Result<void> Filter::write_lines(std::string_view text) {
  auto written = prv::write_block_text(*writer_, text);
  if (!written) return std::move(written).error().context("writting record");
  return support::ok();
}

support::Result<void> Filter::complete() { return writer_->finish(); }

support::Result<void, CopyAuxFilesError> Filter::finish(kelmotra_utils::FsTransaction& transaction,
                                                        const kelmotra_utils::PathBuilder& input) {
  return finish_with_note(transaction, input, true);
}

support::Result<void, CopyAuxFilesError> Filter::finish_others(kelmotra_utils::FsTransaction& transaction,
                                                               const kelmotra_utils::PathBuilder& input) {
  return finish_with_note(transaction, input, false);
}

support::Result<void, CopyAuxFilesError> Filter::finish_with_note(kelmotra_utils::FsTransaction& transaction,
                                                                  const kelmotra_utils::PathBuilder& input,
                                                                  bool note) {
  if (empty_) {
    if (note) {
      std::string line;
      support::append_styled(line, "Info: " + name_ + " contained no record. And was delted.",
                             support::Style::BoldYellow);
      line += '\n';
      support::out().write(line);
    }
    auto removed = transaction.remove_file(output_.prv_path());
    if (!removed) return CopyAuxFilesError(removed.error());
    return {};
  }
  auto pcf = copy_aux_file(transaction, input.pcf_path(), output_.pcf_path());
  if (!pcf) return pcf;
  return copy_aux_file(transaction, input.row_path(), output_.row_path());
}

}  // namespace kelmotra_separar
