#include "tools/kelmotra_unir/kelmotra_unir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "libs/kelmotra_utils/fs.h"
#include "libs/kelmotra_utils/output_guard.h"
#include "libs/kelmotra_utils/progressbar.h"

namespace kelmotra_unir {

namespace {

using kelmotra_utils::PathBuilder;

// Outputs never overwrite inputs: a later trace, or the base .pcf, would otherwise be read
// after its file was rewritten, and an input's own file would be truncated before its pass.
support::Result<void> refuse_overwrites(const std::vector<PathBuilder>& inputs,
                                        const std::vector<PathBuilder>& outputs,
                                        const std::optional<std::string>& base_pcf) {
  kelmotra_utils::InputFiles input_files;
  for (const PathBuilder& input : inputs) input_files.add_trace(input);
  if (base_pcf) input_files.add(*base_pcf);
  for (const PathBuilder& output : outputs) {
    if (auto checked = input_files.check_trace_outputs(output); !checked) return checked;
  }
  return support::ok();
}

// Whether the input's .row is a regular file that opens for reading. Non-blocking: a FIFO there
// is no .row to wait on for a writer.
bool row_readable(const PathBuilder& input) {
  const int fd = ::open(input.row_path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

// The size of the file at `path` (not opened), for choosing how to run work on it; 0 when
// there is none to be had: the work meets that itself, at once.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Writes one trace's new .pcf and .row and completes its records, each behind a spinner (on a
// worker thread of its own when the spinner turns).
support::Result<void> translate_trace(const PathBuilder& input, const PathBuilder& output,
                                      const TranslationTable& table, pcf::Pcf model) {
  auto translator = Translator::create(input, output);
  if (!translator) return std::move(translator).error().context("Preparing translation");
  auto translated = translator->translate(table);
  if (!translated) return std::move(translated).error().context("Translating trace");

  // The new .pcf is about as large as the trace's own.
  const std::uint64_t pcf_bytes = file_size_or_zero(input.pcf_path());
  auto pcf_written = kelmotra_utils::run_with_spinner(
      "Writting pcf...", pcf_bytes, [model = std::move(model), path = output.pcf_path()]() mutable {
        return write_pcf(std::move(model), path);
      });
  if (!pcf_written) return support::Error::msg(pcf_written.error().message).context("writing pcf");
  if (!*pcf_written) return std::move(*pcf_written).error();

  // A trace without a .row is usual and still a complete trace, so a .row that is missing, that
  // cannot be read or that is no regular file is skipped (and so is an abnormal end of the
  // copy). A copy that fails although its source can be read has left a damaged .row beside the
  // output: that fails the run.
  auto row_copied = kelmotra_utils::run_with_spinner(
      "Writting row...", file_size_or_zero(input.row_path()),
      [input, output]() mutable { return copy_row(std::move(input), std::move(output)); });
  if (row_copied && !*row_copied && row_readable(input)) return std::move(*row_copied).error();

  return translator->finish();
}

support::Result<void> join(Args& args, const std::vector<std::filesystem::path>& traces) {
  auto parsed = parse_type_groups(args);
  if (!parsed) return parsed;
  auto sufix_ok = kelmotra_utils::check_sufix(args.sufix);
  if (!sufix_ok) return sufix_ok;

  std::vector<PathBuilder> inputs;
  std::vector<PathBuilder> outputs;
  for (const std::filesystem::path& trace : traces) {
    auto input = PathBuilder::create(trace);
    if (!input) return std::move(input).error();
    PathBuilder output = *input;
    output.with_sufix(args.sufix);
    if (args.compress) output.set_compressed(true);
    inputs.push_back(std::move(*input));
    outputs.push_back(std::move(output));
  }
  auto safe = refuse_overwrites(inputs, outputs, args.use_pcf);
  if (!safe) return safe;

  std::map<std::size_t, std::filesystem::path> pcf_paths;
  for (std::size_t i = 0; i < inputs.size(); ++i) pcf_paths.emplace(i, inputs[i].pcf_path());
  auto unified = unify_event_values(args, pcf_paths);
  if (!unified) return std::move(unified).error();

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto table = unified->tables.find(i);
    if (table == unified->tables.end()) {
      return support::Error::msg("did not generate value translation table for this trace");
    }
    auto model = unified->pcfs.find(i);
    if (model == unified->pcfs.end()) support::internal_failure("did not generate new pcf for this trace");
    auto done = translate_trace(inputs[i], outputs[i], table->second, std::move(model->second));
    if (!done) return done;
  }
  return support::ok();
}

}  // namespace

support::ToolResult run(Args args, std::vector<std::filesystem::path> traces) {
  auto done = join(args, traces);
  if (!done) return support::BoxedError(std::make_unique<KmtUnirError>(std::move(done).error()));
  return {};
}

support::Result<void> write_pcf(pcf::Pcf pcf, const std::filesystem::path& path) {
  const std::string context = "Creating pcf file: " + kelmotra_utils::display_path(path);
  // Refused before anything is written: a FIFO would be written into (or waited on), a
  // directory could not be replaced.
  if (auto kind = kelmotra_utils::special_file_kind(path)) {
    return support::Error::msg(kelmotra_utils::display_path(path) + " " + std::string(*kind)).context(context);
  }
  // The text is small; it is formed whole and written in one go, onto the target only once whole.
  pcf::StringSink text;
  (void)pcf.print(text);  // a string sink never fails
  auto file = kelmotra_utils::StagedFile::create(path, 0666);
  if (!file) return support::Error::os(file.error().code()).context(context);
  auto written = file->write_all(text.text);
  if (written) written = file->commit();
  if (!written) return support::Error::os(written.error().code()).context("writing pcf");
  return support::ok();
}

support::Result<void> copy_row(PathBuilder input, PathBuilder output) {
  auto copied = kelmotra_utils::copy_beside(input.row_path(), output.row_path());
  if (!copied) return std::move(copied).error().context("copying row file");
  return support::ok();
}

}  // namespace kelmotra_unir
