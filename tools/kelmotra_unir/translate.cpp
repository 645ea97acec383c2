#include "tools/kelmotra_unir/translate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Room that write_renumbered_line needs.
std::size_t renumbered_line_size(const prv::RecordFields& fields, const std::vector<RenumberedValue>& values) {
  return fields.line().size() + values.size() * prv::max_u64_text + 1;
}

// Writes the located line with `values` in place of its fields, then "\n", at `out`; returns
// the end. Only the new values are printed; everything between them is copied.
char* write_renumbered_line(const prv::RecordFields& fields, const std::vector<RenumberedValue>& values,
                            char* out) {
  const std::string_view line = fields.line();
  std::size_t from = 0;  // where the line's next unchanged piece starts
  for (const RenumberedValue& value : values) {
    const std::size_t begin = fields.begin(value.field);
    std::memcpy(out, line.data() + from, begin - from);
    out = prv::write_u64(out + (begin - from), value.value);
    from = fields.end(value.field);
  }
  std::memcpy(out, line.data() + from, line.size() - from);
  out += line.size() - from;
  *out++ = '\n';
  return out;
}

// What a worker makes of one block: its lines, renumbered.
struct TranslatedBlock {
  std::string text;
  prv::RecordFields fields;
  prv::TraceRecord record;
  std::vector<RenumberedValue> renumbered;
  void clear() { text.clear(); }
};

// translate's work on one line, into the block's output.
void translate_line(std::string_view line, const TranslationTable& table, const RenumberedTypes& types,
                    TranslatedBlock& out) {
  if (out.fields.scan(line)) {
    find_renumbered(out.fields, table, types, out.renumbered);
    const std::size_t before = out.text.size();
    out.text.resize(before + renumbered_line_size(out.fields, out.renumbered));
    char* end = write_renumbered_line(out.fields, out.renumbered, out.text.data() + before);
    out.text.resize(static_cast<std::size_t>(end - out.text.data()));
    return;
  }
  if (prv::TraceRecord::parse_into(line, out.record)) return;  // unparsable: dropped unreported
  if (out.record.is_event() && !table.empty()) {
    for (prv::EventPair& pair : out.record.event().pairs) {
      if (const std::uint64_t* renumbered = table.find(pair.type, pair.value)) pair.value = *renumbered;
    }
  }
  out.record.print(out.text);
  out.text.push_back('\n');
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
  std::optional<prv::RecordReader> reader;
  prv::ByteReaderPtr records;
  if (options.workers <= 1) {
    auto opened = prv::RecordReader::open(input);
    if (!opened) return std::move(opened).error().into_context("creating prv reader");
    opened->discard_bad_records();  // unparsable lines are dropped unreported
    reader.emplace(std::move(*opened));
  } else {
    auto opened = prv::open_prv_reader(input);
    if (!opened) return std::move(opened).error().into_context("creating prv reader");
    records = std::move(*opened);
  }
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
  translator.reader_ = std::move(reader);
  translator.records_ = std::move(records);
  translator.records_text_ = kelmotra_utils::display_path(input.prv_path());
  translator.options_ = options;
  return translator;
}

support::Result<void> Translator::translate_on_workers(const TranslationTable& table) {
  std::lock_guard<std::mutex> lock(writer_->mutex);
  prv::ByteWriter& writer = *writer_->writer;
  const RenumberedTypes types(table);
  auto per_line = [&table, &types](std::string_view line, TranslatedBlock& out) {
    translate_line(line, table, types, out);
    return true;
  };
  auto ordered = [&](TranslatedBlock& out) -> support::Result<bool> {
    if (auto written = prv::write_block_text(writer, out.text); !written) {
      return std::move(written).error().context("Writing record");
    }
    bytes_written_ += out.text.size();
    progress_.set_position(bytes_written_);
    return true;
  };
  auto pass = prv::run_line_pipeline<TranslatedBlock>(std::move(records_), records_text_, options_, per_line, ordered);
  // A failed write, or a read failure after every block before it was written.
  if (!pass) return std::move(pass).error();
  progress_.finish();
  return support::ok();
}

support::Result<void> Translator::translate(const TranslationTable& table) {
  if (!reader_) return translate_on_workers(table);
  std::lock_guard<std::mutex> lock(writer_->mutex);
  prv::ByteWriter& writer = *writer_->writer;
  const RenumberedTypes types(table);
  prv::RecordReader& reader = *reader_;
  while (reader.advance()) {
    std::size_t size = 0;
    support::Result<void> written;
    if (const prv::RecordFields* fields = reader.fields()) {
      // Canonical lines, nearly all, are copied straight into the output buffer with only the
      // renumbered values printed anew.
      find_renumbered(*fields, table, types, renumbered_);
      written = writer.write_into(renumbered_line_size(*fields, renumbered_), [&](char* at) {
        char* end = write_renumbered_line(*fields, renumbered_, at);
        size = static_cast<std::size_t>(end - at);
        return end;
      });
    } else {
      buffer_.clear();
      prv::TraceRecord& record = reader.record();
      if (record.is_event() && !table.empty()) {
        for (prv::EventPair& pair : record.event().pairs) {
          if (const std::uint64_t* renumbered = table.find(pair.type, pair.value)) {
            pair.value = *renumbered;
          }
        }
      }
      record.print(buffer_);
      buffer_.push_back('\n');
      size = buffer_.size();
      written = writer.write_all(buffer_);
    }
    if (!written) return std::move(written).error().context("Writing record");
    bytes_written_ += size;
    progress_.set_position(bytes_written_);
  }
  if (auto failure = reader.take_failure()) return std::move(*failure);
  progress_.finish();
  return support::ok();
}

support::Result<void> Translator::finish() {
  auto outcome = kelmotra_utils::run_with_spinner(
      "Flusshing...", [share = writer_]() mutable { return flush_output(std::move(share)); });
  if (!outcome) support::internal_failure("Joining flush thread: " + outcome.error().message);
  return std::move(*outcome);
}

}  // namespace kelmotra_unir
