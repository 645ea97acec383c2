/*
 * Tests PathBuilder, which splits a typed trace path into a base, a compression flag and the .prv,
 * .pcf and .row names built from that base, along with the path helpers it relies on. Table cases
 * show how create strips a lower-case gz and then one extension, and how with_sufix, with_dir and
 * set_compressed rebuild names on a copy. Other cases check that PathCell computes its value once.
 * The file-system cases run in a temporary directory to check prv_size and its error chain.
 */
#include "libs/kelmotra_utils/trace_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "libs/support/testing/temp_dir.h"

namespace kelmotra_utils {
namespace {

namespace fs = std::filesystem;

// Each case traces one input: "a.tar.gz" drops "gz" and is marked compressed, then drops only
// "tar", leaving base "a" and prv "a.prv.gz".
TEST(PathBuilderCreate, StripsGzThenOneExtension) {
  struct Case { std::string_view typed, base; bool compressed; std::string_view prv; };
  const Case cases[] = {
      {"t.prv.gz", "t", true, "t.prv.gz"},
      {"t.prv", "t", false, "t.prv"},
      {"t", "t", false, "t.prv"},
      {"t.gz", "t", true, "t.prv.gz"},
      {"t.txt", "t", false, "t.prv"},
      {"t.pcf", "t", false, "t.prv"},
      {"a.b.prv", "a.b", false, "a.b.prv"},
      {"a.tar.gz", "a", true, "a.prv.gz"},
      // Only a lower-case "gz" marks compression.
      {"t.prv.GZ", "t.prv", false, "t.prv.prv"},
      {"t.prv.Gz", "t.prv", false, "t.prv.prv"},
      // Names without an extension keep themselves whole.
      {".gz", ".gz", false, ".gz.prv"},
      {"gz", "gz", false, "gz.prv"},
      {"dir/.hidden", "dir/.hidden", false, "dir/.hidden.prv"},
      // An empty extension is an extension.
      {"t.", "t", false, "t.prv"},
      {"t..gz", "t", true, "t.prv.gz"},
      // Trailing '/' and "." components do not count; directories keep their dots.
      {"dir/t.prv/", "dir/t", false, "dir/t.prv"},
      {"dir/t.prv.gz/.", "dir/t", true, "dir/t.prv.gz"},
      {"run.d/t", "run.d/t", false, "run.d/t.prv"},
      {"/abs/x.y/t.prv", "/abs/x.y/t", false, "/abs/x.y/t.prv"},
      {"../t.prv", "../t", false, "../t.prv"},
      // Not UTF-8: the bytes are kept; an extension that is no text is not "gz".
      {"t\xff.prv", "t\xff", false, "t\xff.prv"},
      {"t.prv.g\xff", "t.prv", false, "t.prv.prv"},
  };
  for (const Case& c : cases) {
    auto paths = PathBuilder::create(fs::path(c.typed));
    ASSERT_TRUE(paths) << c.typed;
    EXPECT_EQ(paths->base().native(), c.base) << c.typed;
    EXPECT_EQ(paths->compressed(), c.compressed) << c.typed;
    EXPECT_EQ(paths->prv_path().native(), c.prv) << c.typed;
    // The pcf and row names never take the compression suffix; only prv_path adds .gz when
    // compressed is true.
    EXPECT_EQ(paths->pcf_path().native(), std::string(c.base) + ".pcf") << c.typed;
    EXPECT_EQ(paths->row_path().native(), std::string(c.base) + ".row") << c.typed;
  }
}

TEST(PathBuilderCreate, RefusesPathsWithoutFileName) {
  // "..gz" and "..prv" are refused because stripping their extension leaves ".", as the "..b"
  // helper case below shows, and "." has no file name.
  for (std::string_view typed : {"", "/", ".", "./.", "//", "a/..", "..", "..gz", "..prv"}) {
    auto paths = PathBuilder::create(fs::path(typed));
    ASSERT_FALSE(paths) << typed;
    // The message keeps the typed text verbatim, so for the empty input it ends right after the
    // colon and space.
    EXPECT_EQ(paths.error().display(), "trace path has no file name: " + std::string(typed));
  }
}

TEST(PathBuilder, OutputNamesKeepTheInputsCompression) {
  struct Case { std::string_view typed, sufix; bool compress; std::string_view prv, pcf, row; };
  const Case cases[] = {
      {"t.prv.gz", "chop", false, "t.chop.prv.gz", "t.chop.pcf", "t.chop.row"},
      {"a.b.prv", "sync", false, "a.b.sync.prv", "a.b.sync.pcf", "a.b.sync.row"},
      {"t.prv", "chop", true, "t.chop.prv.gz", "t.chop.pcf", "t.chop.row"},
      {"d/t.prv.gz", "juntar", true, "d/t.juntar.prv.gz", "d/t.juntar.pcf", "d/t.juntar.row"},
      // An empty suffix names the inputs themselves (callers refuse it with check_sufix).
      {"t.prv", "", false, "t.prv", "t.pcf", "t.row"},
  };
  for (const Case& c : cases) {
    PathBuilder input = *PathBuilder::create(fs::path(c.typed));
    // Copying the builder is how an output name is derived from an input name; the copy can change
    // without touching the input.
    PathBuilder output = input;
    output.with_sufix(c.sufix);
    // Compression set on the output affects only prv: t.prv with chop becomes t.chop.prv.gz, while
    // pcf stays t.chop.pcf.
    if (c.compress) output.set_compressed(true);
    EXPECT_EQ(output.prv_path().native(), c.prv) << c.typed;
    EXPECT_EQ(output.pcf_path().native(), c.pcf) << c.typed;
    EXPECT_EQ(output.row_path().native(), c.row) << c.typed;
  }
}

// Each setter's effect is checked through the getters that follow: after set_compressed(true), pcf
// and row still end in the plain base.
TEST(PathBuilder, ChangesEmptyOnlyTheCellsTheyMakeStale) {
  PathBuilder paths = *PathBuilder::create("t.prv");
  EXPECT_EQ(paths.prv_path(), "t.prv");
  EXPECT_EQ(paths.pcf_path(), "t.pcf");
  paths.set_compressed(false);
  EXPECT_EQ(paths.prv_path(), "t.prv");
  paths.set_compressed(true);
  EXPECT_EQ(paths.prv_path(), "t.prv.gz");
  EXPECT_EQ(paths.pcf_path(), "t.pcf");
  EXPECT_EQ(paths.row_path(), "t.row");

  // A clone keeps the filled cells; changing the clone leaves the original alone.
  PathBuilder clone = paths;
  EXPECT_EQ(clone.prv_path(), "t.prv.gz");
  // with_sufix on the clone leaves the original at t.prv.gz and t.pcf, so the copy shares no name
  // state with it.
  clone.with_sufix("chop");
  EXPECT_EQ(clone.prv_path(), "t.chop.prv.gz");
  EXPECT_EQ(clone.pcf_path(), "t.chop.pcf");
  EXPECT_EQ(paths.prv_path(), "t.prv.gz");
  EXPECT_EQ(paths.pcf_path(), "t.pcf");

  // with_dir keeps the suffix already applied and puts the directory before the file name, giving
  // out/t.chop.prv.gz.
  clone.with_dir("out");
  EXPECT_EQ(clone.prv_path(), "out/t.chop.prv.gz");
  EXPECT_EQ(clone.row_path(), "out/t.chop.row");
}

// The directory is joined onto the base's parent, so a relative dir lands beside the input and an
// absolute one replaces it: data/t.prv with /out gives /out/t.
TEST(PathBuilder, WithDirPutsTheBaseIntoTheDirectory) {
  struct Case { std::string_view typed, dir, base; };
  const Case cases[] = {
      {"data/t.prv", "t.partials", "data/t.partials/t"},
      {"t.prv", "t.partials", "t.partials/t"},
      {"data/t.prv", "/out", "/out/t"},
      {"/t.prv", "x", "/x/t"},
      {"a/b/t.prv.gz", "../c", "a/b/../c/t"},
  };
  for (const Case& c : cases) {
    PathBuilder paths = *PathBuilder::create(fs::path(c.typed));
    paths.with_dir(fs::path(c.dir));
    EXPECT_EQ(paths.base().native(), c.base) << c.typed;
  }
}

using PrvSize = support::test::TempDirTest;

// prv_size reports the stored byte count, so a compressed file gives its compressed size (5 here).
// The symlink case also returns 5, so the link is followed to its target.
TEST_F(PrvSize, IsTheSizeOfTheRecordFileAsStored) {
  std::ofstream(dir_ / "t.prv.gz") << "12345";
  std::ofstream(dir_ / "p.prv") << "123";
  EXPECT_EQ(*PathBuilder::create(dir_ / "t.prv.gz")->prv_size(), 5u);
  EXPECT_EQ(*PathBuilder::create(dir_ / "p")->prv_size(), 3u);
  fs::create_symlink(dir_ / "t.prv.gz", dir_ / "l.prv.gz");
  EXPECT_EQ(*PathBuilder::create(dir_ / "l.gz")->prv_size(), 5u);
}

// A missing file fails with a context naming the resolved prv path, where missing.gz becomes
// missing.prv.gz, and ENOENT is kept as the root OS code.
TEST_F(PrvSize, FailureNamesTheRecordFileOverTheOsError) {
  auto size = PathBuilder::create(dir_ / "missing.gz")->prv_size();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().display(), "getting size of file " + (dir_ / "missing.prv.gz").native());
  EXPECT_EQ(size.error().root_os_code(), ENOENT);
}

// Eight threads race on one empty cell; the init function must run exactly once, and every thread
// must get a reference to the same stored path.
TEST(PathCell, ComputesOnceAcrossThreadsAndCopies) {
  PathCell cell;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  std::vector<const fs::path*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &cell.get_or_init([&] {
        ++calls;
        return fs::path("x.prv");
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  // Comparing addresses rather than values shows that all callers see one stored object.
  for (const fs::path* p : seen) EXPECT_EQ(p, seen[0]);

  // A copy carries the filled value but is independent: reset empties only the copy, and its next
  // get_or_init runs the new function.
  PathCell copy = cell;
  EXPECT_TRUE(copy.filled());
  EXPECT_EQ(copy.get_or_init([] { return fs::path("other"); }), "x.prv");
  copy.reset();
  EXPECT_FALSE(copy.filled());
  EXPECT_TRUE(cell.filled());
  EXPECT_EQ(copy.get_or_init([] { return fs::path("other"); }), "other");
}

// Only an empty suffix or one holding '/' is refused; a dot inside, as in a.b, is accepted.
TEST(CheckSufix, RefusesEmptyAndSlash) {
  EXPECT_TRUE(check_sufix("chop"));
  EXPECT_TRUE(check_sufix("a.b"));
  for (std::string_view sufix : {"", "/", "a/b", "../x"}) {
    auto checked = check_sufix(sufix);
    ASSERT_FALSE(checked) << sufix;
    EXPECT_FALSE(checked.error().display().empty());
  }
}

// The helpers follow create's rules: only the last extension counts and a leading dot alone is
// none. An extension that is not valid text reads as nullopt yet is still stripped, and trailing
// '/' or '.' components are ignored.
TEST(PathHelpers, FollowTheExtensionRules) {
  struct Case { std::string_view path; std::optional<std::string> extension; std::string_view stripped, added; };
  const Case cases[] = {
      {"a.b", "b", "a", "a.b.c"},
      {"a.", "", "a", "a..c"},
      {".hidden", std::nullopt, ".hidden", ".hidden.c"},
      {"a", std::nullopt, "a", "a.c"},
      {"..b", "b", ".", "..b.c"},
      {"dir.d/t", std::nullopt, "dir.d/t", "dir.d/t.c"},
      {"dir/t.prv/", "prv", "dir/t", "dir/t.prv.c"},
      {"dir/t.prv/./", "prv", "dir/t", "dir/t.prv.c"},
      {"t.\xff", std::nullopt, "t", "t.\xff.c"},
  };
  for (const Case& c : cases) {
    fs::path path(c.path);
    EXPECT_EQ(extension_str(path), c.extension) << c.path;
    auto stripped = strip_extension(path);
    ASSERT_TRUE(stripped) << c.path;
    EXPECT_EQ(stripped->native(), c.stripped) << c.path;
    EXPECT_EQ(add_extension(path, "c").native(), c.added) << c.path;
    // Adding an empty extension leaves the path as it is rather than appending a lone dot.
    EXPECT_EQ(add_extension(path, ""), path) << c.path;
  }
  // Paths with no file name have no extension, cannot be stripped, and come back unchanged from
  // add_extension.
  for (std::string_view none : {"", "/", "..", "a/.."}) {
    EXPECT_EQ(extension_str(fs::path(none)), std::nullopt) << none;
    EXPECT_FALSE(strip_extension(fs::path(none))) << none;
    EXPECT_EQ(add_extension(fs::path(none), "c"), fs::path(none)) << none;
  }
}

// display_path replaces each invalid byte while leaving well-formed UTF-8 sequences as they are.
TEST(DisplayPath, ReplacesInvalidUtf8) {
  EXPECT_EQ(display_path("d/t\xff.prv"), "d/t\xef\xbf\xbd.prv");
  EXPECT_EQ(display_path("d/\xc3\xa9.prv"), "d/\xc3\xa9.prv");
}

}  // namespace
}  // namespace kelmotra_utils
