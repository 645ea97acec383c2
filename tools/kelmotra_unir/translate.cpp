#include "tools/kelmotra_unir/translate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kelmotra_unir {

namespace {

support::Result<std::uint64_t> record_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return support::Error::last_os_error().context("getting size of " +
                                                   kelmotra_utils::display_path(path));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// A compressed trace's size scaled by 4/3, the expected growth of its records when read; the
// order of operations keeps it from overflowing.
std::uint64_t bar_total(std::uint64_t size, bool compressed) {
  if (!compressed) return size;
  return size / 3 * 4 + size % 3 * 4 / 3;
}

// Every value of a canonical line may grow to a number's full width.
static_assert(prv::RecordFields::max_line + prv::RecordFields::max_line / 4 * prv::max_u64_text + 1 <=
                  prv::ByteWriter::max_write_into,
              "a renumbered line fits one write_into");

// The types the table renumbers lie between these two: a pair of another type is passed over
// without converting its value, and most pairs are of other types.
struct RenumberedTypes {
  std::uint64_t min = 1;
  std::uint64_t max = 0;  // empty: nothing is renumbered

  explicit RenumberedTypes(const TranslationTable& table) {
    for (const TranslationTable::Entry& entry : table.entries()) {
      if (min > max) min = max = entry.type;
      min = std::min(min, entry.type);
      max = std::max(max, entry.type);
    }
  }
  bool empty() const { return min > max; }
  bool holds(std::uint64_t type) const { return type >= min && type <= max; }
};

// Gathers the values of the located line's pairs that the table renumbers, in field order.
void find_renumbered(const prv::RecordFields& fields, const TranslationTable& table, const RenumberedTypes& types,
                     std::vector<RenumberedValue>& out) {
  out.clear();
  if (fields.kind() != prv::TraceRecord::Kind::Event || types.empty()) return;
  for (std::size_t i = 5; i < fields.size(); i += 2) {
    const std::uint64_t type = fields.value(i);
    if (!types.holds(type)) continue;
    if (const std::uint64_t* renumbered = table.find(type, fields.value(i + 1))) {
      out.push_back({i + 1, *renumbered});
    }
  }
}

// What the pass makes of one block: its lines, renumbered.
struct TranslatedBlock {
  prv::BlockText text;
  prv::TraceRecord record;
  prv::Event piece;  // of a long event
  std::vector<RenumberedValue> renumbered;
  void clear() { text.clear(); }
};

void renumber(std::vector<prv::EventPair>& pairs, const TranslationTable& table) {
  if (table.empty()) return;
  for (prv::EventPair& pair : pairs) {
    if (const std::uint64_t* renumbered = table.find(pair.type, pair.value)) pair.value = *renumbered;
  }
}

// translate_line's work on a long event, parsed and renumbered a piece at a time.
void translate_long_event(std::string_view line, const TranslationTable& table, TranslatedBlock& out) {
  bool first = true;
  auto error = prv::parse_event_pieces(line, out.piece, [&](prv::Event& piece) {
    renumber(piece.pairs, table);
    if (first) {
      piece.print(out.text);
      first = false;
    } else {
      prv::print_pairs(piece.pairs, out.text);
    }
  });
  if (error) return;  // unparsable: dropped unreported
  out.text.append("\n");
}

// translate's work on one line, into the block's output. A line the block scan located, nearly
// every one, is copied with only its renumbered values printed anew; any other is parsed.
void translate_line(std::string_view line, const prv::RecordFields* fields, const TranslationTable& table,
                    const RenumberedTypes& types, TranslatedBlock& out) {
  if (fields != nullptr) {
    find_renumbered(*fields, table, types, out.renumbered);
    char* room = out.text.room(prv::room_with_values(*fields, out.renumbered.size()));
    out.text.commit(prv::write_with_values(*fields, out.renumbered, room));
    return;
  }
  if (prv::TraceRecord::is_other(line)) {
    // Nothing to renumber: the line as it is, with no copy in a record first.
    out.text.append_line(line);
    return;
  }
  if (prv::TraceRecord::is_long_event(line)) {
    translate_long_event(line, table, out);
    return;
  }
  if (prv::TraceRecord::parse_into(line, out.record)) return;  // unparsable: dropped unreported
  if (out.record.is_event()) renumber(out.record.event().pairs, table);
  out.record.print(out.text);
  out.text.append("\n");
}

}  // namespace

support::Result<void> flush_output(std::shared_ptr<SharedWriter> share) {
  std::lock_guard<std::mutex> lock(share->mutex);
  auto done = share->writer->finish();
  if (!done) return std::move(done).error().context("flushing prv file");
  return support::ok();
}

support::Result<Translator> Translator::create(const kelmotra_utils::PathBuilder& input,
                                               const kelmotra_utils::PathBuilder& output,
                                               const prv::PipelineOptions& options) {
  return open(input, output, false, options);
}

support::Result<Translator> Translator::create_hidden(const kelmotra_utils::PathBuilder& input,
                                                      const kelmotra_utils::PathBuilder& output,
                                                      const prv::PipelineOptions& options) {
  return open(input, output, true, options);
}

support::Result<Translator> Translator::open(const kelmotra_utils::PathBuilder& input,
                                             const kelmotra_utils::PathBuilder& output,
                                             bool hidden, const prv::PipelineOptions& options) {
  auto size = record_file_size(input.prv_path());
  if (!size) return std::move(size).error();
  auto records = prv::open_prv_reader(input);
  if (!records) return std::move(records).error().into_context("creating prv reader");
  auto writer = prv::create_prv_writer(output);
  if (!writer) return std::move(writer).error().context("creating prv writer");

  auto shared = std::make_shared<SharedWriter>();
  shared->writer = std::move(*writer);
  shared->path_text = kelmotra_utils::display_path(output.prv_path());
  const std::uint64_t total = bar_total(*size, input.compressed());
  std::string message = "Processing " + kelmotra_utils::display_path(input.prv_path());
  std::string finish_message = shared->path_text + " done.";
  auto progress = hidden ? kelmotra_utils::ByteProgressBar::hidden(total, std::move(message),
                                                                   std::move(finish_message))
                         : kelmotra_utils::ByteProgressBar(total, std::move(message),
                                                           std::move(finish_message));
  Translator translator(std::move(progress), std::move(shared));
  translator.records_ = std::move(*records);
  translator.records_text_ = kelmotra_utils::display_path(input.prv_path());
  translator.options_ = options;
  return translator;
}

support::Result<void> Translator::translate(const TranslationTable& table) {
  std::lock_guard<std::mutex> lock(writer_->mutex);
  prv::ByteWriter& writer = *writer_->writer;
  const RenumberedTypes types(table);
  auto per_line = [&table, &types](std::string_view line, const prv::RecordFields* fields, TranslatedBlock& out) {
    translate_line(line, fields, table, types, out);
    return true;
  };
  auto ordered = [&](TranslatedBlock& out) -> support::Result<bool> {
    const std::string_view text = out.text.view();
    if (auto written = prv::write_block_text(writer, text); !written) {
      return std::move(written).error().context("Writing record");
    }
    bytes_written_ += text.size();
    progress_.set_position(bytes_written_);
    return true;
  };
  // An event's values are renumbered from their located fields: every field is wanted.
  auto pass = prv::run_record_pipeline<TranslatedBlock>(std::move(records_), records_text_, options_,
                                                        prv::RecordFields::max_line, per_line, ordered);
  // A failed write, or a read failure after every block before it was written.
  if (!pass) return std::move(pass).error();
  progress_.finish();
  return support::ok();
}

support::Result<void> Translator::finish() {
  // The flush writes what is still buffered (and compresses it, for a gzip output): for a
  // small output, little enough to do at once; the records' bytes bound it.
  auto outcome = kelmotra_utils::run_with_spinner(
      "Flusshing...", bytes_written_, [share = writer_]() mutable { return flush_output(std::move(share)); });
  if (!outcome) support::internal_failure("Joining flush thread: " + outcome.error().message);
  return std::move(*outcome);
}

}  // namespace kelmotra_unir
