#include "tools/kelmotra_unir/translate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

}  // namespace

support::Result<void> flush_output(std::shared_ptr<SharedWriter> share) {
  std::lock_guard<std::mutex> lock(share->mutex);
  auto done = share->writer->finish();
  if (!done) return std::move(done).error().context("flushing prv file");
  return support::ok();
}

support::Result<Translator> Translator::create(const kelmotra_utils::PathBuilder& input,
                                               const kelmotra_utils::PathBuilder& output) {
  return open(input, output, false);
}

support::Result<Translator> Translator::create_hidden(const kelmotra_utils::PathBuilder& input,
                                                      const kelmotra_utils::PathBuilder& output) {
  return open(input, output, true);
}

support::Result<Translator> Translator::open(const kelmotra_utils::PathBuilder& input,
                                             const kelmotra_utils::PathBuilder& output,
                                             bool hidden) {
  auto size = record_file_size(input.prv_path());
  if (!size) return std::move(size).error();
  auto reader = prv::RecordReader::open(input);
  if (!reader) return std::move(reader).error().into_context("creating prv reader");
  reader->discard_bad_records();  // unparsable lines are dropped unreported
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
  return Translator(std::move(*reader), std::move(shared), std::move(progress));
}

support::Result<void> Translator::translate(const TranslationTable& table) {
  std::lock_guard<std::mutex> lock(writer_->mutex);
  prv::ByteWriter& writer = *writer_->writer;
  const RenumberedTypes types(table);
  while (reader_.advance()) {
    std::size_t size = 0;
    support::Result<void> written;
    if (const prv::RecordFields* fields = reader_.fields()) {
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
      prv::TraceRecord& record = reader_.record();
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
  if (auto failure = reader_.take_failure()) return std::move(*failure);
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
