#include "tools/kelmotra_separar/filter.h"

#include "libs/support/terminal.h"

#include <algorithm>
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

support::Result<bool> Filter::apply(prv::TraceRecord& record) {
  switch (record.kind()) {
    case prv::TraceRecord::Kind::Other: {
      auto written = write_record(record);
      if (!written) return std::move(written).error();
      return true;
    }
    case prv::TraceRecord::Kind::State: {
      const auto* useful = std::get_if<UsefulStates>(&kind_);
      const prv::State& state = record.state();
      if (useful != nullptr && takes_state(*useful, state.begin, state.end, state.state)) break;
      if (std::holds_alternative<Others>(kind_)) break;
      return true;
    }
    case prv::TraceRecord::Kind::Event: {
      const auto* types = std::get_if<EventTypes>(&kind_);
      if (types == nullptr) {
        if (std::holds_alternative<Others>(kind_)) break;
        return true;
      }
      const Split split = split_event(types->ranges, record.event(), taken_);
      if (split.taken) {
        empty_ = false;
        auto written = write_event(taken_);
        if (!written) return std::move(written).error();
      }
      return split.remainder;
    }
    case prv::TraceRecord::Kind::Communication:
      if (std::holds_alternative<Others>(kind_)) break;
      return true;
  }
  // Taken whole.
  empty_ = false;
  auto written = write_record(record);
  if (!written) return std::move(written).error();
  return false;
}

support::Result<bool> Filter::apply_line(const prv::RecordFields& fields, std::vector<PendingPair>& pending) {
  switch (fields.kind()) {
    case prv::TraceRecord::Kind::State: {
      const auto* useful = std::get_if<UsefulStates>(&kind_);
      if (useful != nullptr && takes_state(*useful, fields.value(4), fields.value(5), fields.value(6))) break;
      if (std::holds_alternative<Others>(kind_)) break;
      return true;
    }
    case prv::TraceRecord::Kind::Event: {
      const auto* types = std::get_if<EventTypes>(&kind_);
      if (types == nullptr) {
        if (std::holds_alternative<Others>(kind_)) break;
        return true;
      }
      // As split_event: an event without pairs has neither a taken part nor a remainder.
      if (pending.empty()) return false;
      taken_pairs_.clear();
      std::size_t kept = 0;
      for (const PendingPair& pair : pending) {
        if (in_ranges(types->ranges, pair.type)) {
          taken_pairs_.push_back(pair);
        } else {
          pending[kept++] = pair;
        }
      }
      if (taken_pairs_.empty()) return true;
      pending.resize(kept);
      empty_ = false;
      auto written = write_pairs(fields, taken_pairs_);
      if (!written) return std::move(written).error();
      return kept != 0;
    }
    case prv::TraceRecord::Kind::Communication:
      if (std::holds_alternative<Others>(kind_)) break;
      return true;
    case prv::TraceRecord::Kind::Other:
      break;
  }
  // Taken whole: what is left of an event are its pending pairs.
  empty_ = false;
  if (fields.kind() == prv::TraceRecord::Kind::Event) {
    auto written = write_pairs(fields, pending);
    if (!written) return std::move(written).error();
    return false;
  }
  line_.assign(fields.line());
  auto written = write_line();
  if (!written) return std::move(written).error();
  return false;
}

// Writes the event of the located line with only `pairs`: the line up to the time, then each
// pair's piece of the line, ":type:value".
support::Result<void> Filter::write_pairs(const prv::RecordFields& fields, const std::vector<PendingPair>& pairs) {
  const std::string_view line = fields.line();
  if (pairs.size() * 2 + 5 == fields.size()) {
    line_.assign(line);  // every pair: the line itself
  } else {
    line_.assign(line.substr(0, fields.end(4)));
    for (const PendingPair& pair : pairs) {
      const std::size_t type = 5 + 2 * pair.index;
      const std::size_t from = fields.begin(type) - 1;
      line_.append(line.substr(from, fields.end(type + 1) - from));
    }
  }
  return write_line();
}

support::Result<void> Filter::write_record(const prv::TraceRecord& record) {
  line_.clear();
  record.print(line_);
  return write_line();
}

support::Result<void> Filter::write_event(const prv::Event& event) {
  line_.clear();
  event.print(line_);
  return write_line();
}

support::Result<void> Filter::write_line() {
  line_ += '\n';
  auto written = writer_->write_all(line_);
  if (!written) return std::move(written).error().context("writting record");
  return support::ok();
}

support::Result<void> Filter::complete() { return writer_->finish(); }

support::Result<void, support::OsError> Filter::finish(kelmotra_utils::FsTransaction& transaction,
                                                       const kelmotra_utils::PathBuilder& input) {
  return finish_with_note(transaction, input, true);
}

support::Result<void, support::OsError> Filter::finish_others(kelmotra_utils::FsTransaction& transaction,
                                                              const kelmotra_utils::PathBuilder& input) {
  return finish_with_note(transaction, input, false);
}

support::Result<void, support::OsError> Filter::finish_with_note(kelmotra_utils::FsTransaction& transaction,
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
    return transaction.remove_file(output_.prv_path());
  }
  auto pcf = transaction.copy(input.pcf_path(), output_.pcf_path());
  if (!pcf) return std::move(pcf).error();
  auto row = transaction.copy(input.row_path(), output_.row_path());
  if (!row) return std::move(row).error();
  return {};
}

}  // namespace kelmotra_separar
