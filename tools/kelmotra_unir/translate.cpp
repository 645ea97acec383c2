#include "tools/kelmotra_unir/translate.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace kelmotra_unir {

namespace {

// Lines are gathered into blocks of this size so that the writer sees one call per block,
// not one per record.
constexpr std::size_t kBlockSize = 256 * 1024;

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

// Whether the table gives a pair of the located line a new value.
bool renumbers(const prv::RecordFields& fields, const TranslationTable& table) {
  if (fields.kind() != prv::TraceRecord::Kind::Event || table.empty()) return false;
  for (std::size_t i = 5; i < fields.size(); i += 2) {
    if (table.find(fields.value(i), fields.value(i + 1)) != nullptr) return true;
  }
  return false;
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
  buffer_.clear();
  buffer_.reserve(kBlockSize + 4096);
  while (reader_.advance()) {
    const std::size_t before = buffer_.size();
    const prv::RecordFields* fields = reader_.fields();
    if (fields != nullptr && !renumbers(*fields, table)) {
      // A canonical line that keeps its values prints as itself: nearly every line.
      buffer_.append(reader_.line());
    } else {
      prv::TraceRecord& record = reader_.record();
      if (record.is_event() && !table.empty()) {
        for (prv::EventPair& pair : record.event().pairs) {
          if (const std::uint64_t* renumbered = table.find(pair.type, pair.value)) {
            pair.value = *renumbered;
          }
        }
      }
      record.print(buffer_);
    }
    buffer_.push_back('\n');
    bytes_written_ += buffer_.size() - before;
    progress_.set_position(bytes_written_);
    if (buffer_.size() < kBlockSize) continue;
    auto written = writer.write_all(buffer_);
    if (!written) return std::move(written).error().context("Writing record");
    buffer_.clear();
  }
  if (!buffer_.empty()) {
    auto written = writer.write_all(buffer_);
    if (!written) return std::move(written).error().context("Writing record");
    buffer_.clear();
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
