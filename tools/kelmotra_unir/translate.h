// One trace's translation pass for the join tool: streams the records of the input trace into
// the output trace, renumbering the event values its TranslationTable names, behind a byte
// progress bar; then completes the output on a worker thread behind a spinner.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/kelmotra_utils/progressbar.h"
#include "libs/kelmotra_utils/trace_files.h"
#include "libs/prv/block_pipeline.h"
#include "libs/prv/reader.h"
#include "libs/prv/trace_io.h"
#include "libs/support/result.h"
#include "tools/kelmotra_unir/unify.h"

namespace kelmotra_unir {

/// The output trace's writer, shared by the translating main thread and the flush worker;
/// each holds the lock while it uses the writer, never both at once.
struct SharedWriter {
  std::mutex mutex;
  prv::ByteWriterPtr writer;
  std::string path_text;  // the output record file, for messages
};

/// Completes the output trace (flush, gzip trailer, close) under the writer's lock; a failure
/// comes back as "flushing prv file" over the writer's error. Body of the flush worker.
support::Result<void> flush_output(std::shared_ptr<SharedWriter> share);

/// A value of a located event line that the translation table renumbers: the field that holds
/// it and its new value.
using RenumberedValue = prv::FieldValue;

class Translator {
 public:
  /// Opens the input trace and creates the output record file (truncating it). Failures:
  /// "getting size of <input record file>" over the OS error, "creating prv reader" over the
  /// open failure, "creating prv writer" over the create failure. The bar's total is the
  /// input's size, scaled by 4/3 when it is compressed.
  /// `translate` renumbers on `options.workers` workers; 1 runs it on the calling thread. Any
  /// count gives the same output, bar positions aside (they may move a block at a time).
  static support::Result<Translator> create(const kelmotra_utils::PathBuilder& input,
                                            const kelmotra_utils::PathBuilder& output,
                                            const prv::PipelineOptions& options = prv::PipelineOptions());
  /// As `create`, with a bar that never draws (for tests).
  static support::Result<Translator> create_hidden(const kelmotra_utils::PathBuilder& input,
                                                   const kelmotra_utils::PathBuilder& output,
                                                   const prv::PipelineOptions& options = prv::PipelineOptions());

  Translator(Translator&&) noexcept = default;
  Translator& operator=(Translator&&) noexcept = default;
  /// An output not completed by `finish` is completed best effort, its failure unreported.
  ~Translator() = default;

  /// Writes every record of the input to the output, each event pair found in `table` with its
  /// new value, every other record and field as printed by TraceRecord::print, one per line.
  /// A canonical line (see RecordFields) is copied with only its new values printed, which
  /// gives the same bytes.
  /// Unparsable lines are dropped silently. Failures: "Writing record" over the write error
  /// (the bar is left unfinished); the input's read failure ("reading trace <path>" over the
  /// cause) as it comes. At the end the bar shows "<output> done.".
  support::Result<void> translate(const TranslationTable& table);

  /// Completes the output on a worker thread while a "Flusshing..." spinner turns; returns
  /// `flush_output`'s failure. Call once, after `translate`.
  support::Result<void> finish();

  /// Bytes of the lines written so far, before compression.
  std::uint64_t bytes_written() const { return bytes_written_; }
  const kelmotra_utils::ByteProgressBar& progress() const { return progress_; }

 private:
  Translator(kelmotra_utils::ByteProgressBar progress, std::shared_ptr<SharedWriter> writer)
      : progress_(std::move(progress)), writer_(std::move(writer)) {}
  static support::Result<Translator> open(const kelmotra_utils::PathBuilder& input,
                                          const kelmotra_utils::PathBuilder& output, bool hidden,
                                          const prv::PipelineOptions& options);

  kelmotra_utils::ByteProgressBar progress_;
  prv::ByteReaderPtr records_;              // taken by `translate`
  std::string records_text_;                 // the input record file, for messages
  prv::PipelineOptions options_;
  std::shared_ptr<SharedWriter> writer_;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace kelmotra_unir
