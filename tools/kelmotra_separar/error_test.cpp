/*
 * Checks that each kind of SepararError shows the expected display text, debug form and source
 * display, that kind() follows the type the variant holds, and that an Anyhow chain's source leads
 * through each context down to the OS error. The cases are built through the implicit
 * constructors, so one table covers all five kinds, and both causes of CopyAuxFilesError.
 */
#include "tools/kelmotra_separar/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace kelmotra_separar {
namespace {

// The debug and display forms of an ENOENT OsError, reused wherever a case wraps that error or
// shows it as its source.
const std::string enoent_debug = R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })";
const std::string enoent_display = "No such file or directory (os error 2)";

std::string source_display(const support::ErrorValue& error) {
  const support::ErrorValue* source = error.source();
  return source == nullptr ? "<none>" : source->display();
}

TEST(SepararErrorForms, EveryKindHasItsDisplayDebugAndSource) {
  struct Case {
    SepararError error;
    std::string display, debug, source;
  };
  // Each brace converts to SepararError through its implicit constructor. The last two cases show
  // that Anyhow's display keeps only the outermost message, while its debug form prints the whole
  // chain with "Caused by:".
  Case cases[] = {
      {PrepareDirError::already_exists(), "output path exists: consider using --reuse, --force, or --sufix",
       "CreatingDirectory(AlreadyExists)", "<none>"},
      {PrepareDirError::its_not_a_dir(), "output path exists but its not a directory",
       "CreatingDirectory(ItsNotADir)", "<none>"},
      {PrepareDirError::io(ENOENT), "preparing output dir: " + enoent_display,
       "CreatingDirectory(Io(" + enoent_debug + "))", enoent_display},
      {prv::TraceFilesError::file_not_found("dir/t.prv.gz"), "file not found dir/t.prv.gz",
       R"(ReadingParaverTrace(FileNotFound("dir/t.prv.gz")))", "<none>"},
      {CopyAuxFilesError(support::OsError(ENOENT)), "copying auxiliary files (pcf, row)",
       "CopyingAuxFiles(CopyAuxFilesError(" + enoent_debug + "))", enoent_display},
      {CopyAuxFilesError(support::Error::msg("t.row is a FIFO")), "copying auxiliary files (pcf, row)",
       "CopyingAuxFiles(CopyAuxFilesError(t.row is a FIFO))", "t.row is a FIFO"},
      {support::OsError(ENOENT), "creating the output directory: " + enoent_display, "Io(" + enoent_debug + ")",
       enoent_display},
      {support::Error::msg("generating filtered folder path"), "handled error: generating filtered folder path",
       "Anyhow(generating filtered folder path)", "<none>"},
      {support::Error::os(ENOENT).context("writting record"), "handled error: writting record",
       "Anyhow(writting record\n\nCaused by:\n    " + enoent_display + ")", enoent_display},
  };
  for (const Case& c : cases) {
    // The debug form is streamed as a label, so a failing case names itself.
    EXPECT_EQ(c.error.display(), c.display) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(source_display(c.error), c.source) << c.debug;
  }
}

TEST(SepararErrorForms, KindFollowsTheHeldValue) {
  EXPECT_EQ(SepararError(PrepareDirError::already_exists()).kind(), SepararError::Kind::CreatingDirectory);
  EXPECT_EQ(SepararError(prv::TraceFilesError::io(EACCES)).kind(), SepararError::Kind::ReadingParaverTrace);
  EXPECT_EQ(SepararError(CopyAuxFilesError(support::OsError(EACCES))).kind(), SepararError::Kind::CopyingAuxFiles);
  EXPECT_EQ(SepararError(support::OsError(EACCES)).kind(), SepararError::Kind::Io);
  EXPECT_EQ(SepararError(support::Error::msg("x")).kind(), SepararError::Kind::Anyhow);
}

// Two contexts over an OS error: source() gives the first cause, and that cause's own source()
// gives the OS error, one link per call.
TEST(SepararErrorForms, AnyhowSourceWalksTheWholeChain) {
  SepararError error(support::Error::os(ENOENT).context("getting size of file t.prv").context("outer"));
  const support::ErrorValue* first = error.source();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->display(), "getting size of file t.prv");
  ASSERT_NE(first->source(), nullptr);
  EXPECT_EQ(first->source()->display(), enoent_display);
}

}  // namespace
}  // namespace kelmotra_separar
