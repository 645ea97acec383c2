/*
 * Exercises `temp_path_of`, `StagedFile`, `copy_regular_file`, `copy_beside` and `FsTransaction`
 * against real files in a fresh temporary directory per test. The fixture points the logging sink
 * at a static vector, so the diagnostic records a rollback writes can be compared exactly. Most
 * tests open a transaction in an inner block, so its destructor rolls back at the closing brace,
 * and then check the directory tree and the records. The vector outlives every test; `SetUp`
 * empties it, and some tests empty it again between blocks.
 */
#include "libs/kelmotra_utils/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/kelmotra_utils/trace_files.h"
#include "libs/support/log.h"
#include "libs/support/testing/temp_dir.h"

namespace kelmotra_utils {
namespace {

namespace fs = std::filesystem;
using support::log::Level;

// ---------------------------------------------------------------------------------------------
// Fixture: a fresh temporary directory, and the rollback's diagnostic records captured.

struct LogRecord {
  Level level;
  std::string message;
  // The defaulted comparison checks level and then message, so whole vectors of records compare
  // with `EXPECT_EQ`.
  bool operator==(const LogRecord&) const = default;
};

// A function-local static, because the sink is a plain function with no state of its own to hold
// records in.
std::vector<LogRecord>& captured() {
  static std::vector<LogRecord> records;
  return records;
}

// The view is copied into an owned string, so the record does not depend on the caller's buffer
// after the call returns.
void capture(Level level, std::string_view message) {
  captured().push_back({level, std::string(message)});
}

// Lets gtest print a mismatched record as "level:message", with the level as its integer value.
std::ostream& operator<<(std::ostream& out, const LogRecord& r) {
  return out << static_cast<int>(r.level) << ":" << r.message;
}

class FsTransactionTest : public support::test::TempDirTest {
 protected:
  void SetUp() override {
    // Stops the setup if the base fixture could not make the directory, before the sink is pointed
    // at this fixture.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // Emptied first, so records left by an earlier test cannot reach this one.
    captured().clear();
    support::log::set_sink(capture);
  }
  void TearDown() override {
    // The sink is unset before the base teardown, so records written after the test never land in
    // the vector.
    support::log::set_sink(nullptr);
    TempDirTest::TearDown();
  }

  // Expected log texts are built from these same paths, so they match the messages character for
  // character.
  fs::path at(const std::string& name) const { return dir_ / name; }

  static void write(const fs::path& path, const std::string& text) {
    // The temporary stream truncates the file, and it flushes and closes at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static bool exists(const fs::path& path) {
    std::error_code ec;
    // `symlink_status` counts a link, even a dangling one, as present; the error_code overload
    // reports a missing entry as not_found instead of throwing.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  }
  // Every file and directory under the root, relative, sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    // The recursive iterator does not descend through directory links by default, so a link shows
    // as one entry.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      names.push_back(fs::relative(entry.path(), dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The entries right under the root by name, sorted; links are not resolved.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(dir_)) result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
  }
  // The records between the start and end records, sorted (maps are walked in no order).
  static std::vector<LogRecord> inner_records() {
    std::vector<LogRecord> records = captured();
    EXPECT_GE(records.size(), 2u);
    // Fewer than two records has already failed above; an empty result keeps the iterator
    // arithmetic below in range.
    if (records.size() < 2) return {};
    EXPECT_EQ(records.front(), (LogRecord{Level::Info, "Rollback: starting filesystem recovery"}));
    EXPECT_EQ(records.back(), (LogRecord{Level::Info, "Rollback: finalized"}));
    std::vector<LogRecord> inner(records.begin() + 1, records.end() - 1);
    std::sort(inner.begin(), inner.end(), [](const LogRecord& a, const LogRecord& b) {
      return a.message < b.message;
    });
    return inner;
  }
  LogRecord debug(const std::string& before, const std::string& name) const {
    return {Level::Debug, before + at(name).string()};
  }
  LogRecord error(const std::string& before, const std::string& name,
                  const std::string& after) const {
    return {Level::Error, before + at(name).string() + after};
  }
};

// ---------------------------------------------------------------------------------------------

TEST(TempPathOf, AppendsToTheWholeFileName) {
  EXPECT_EQ(temp_path_of("out/t.mpi.pcf"), fs::path("out/t.mpi.pcf.temp"));
  EXPECT_EQ(temp_path_of("t.partials"), fs::path("t.partials.temp"));
  EXPECT_EQ(temp_path_of("/a/b"), fs::path("/a/b.temp"));
  // A trailing separator is dropped: the suffix goes onto the last named component.
  EXPECT_EQ(temp_path_of("traces/t.partials/"), fs::path("traces/t.partials.temp"));
}

// Even a transaction with no operations logs the two bracketing records when it rolls back, and
// leaves existing files alone.
TEST_F(FsTransactionTest, ReleasedRightAwayOnlyStartsAndFinalizes) {
  write(at("keep"), "x");
  { FsTransaction tx; }
  EXPECT_EQ(captured(), (std::vector<LogRecord>{
                            {Level::Info, "Rollback: starting filesystem recovery"},
                            {Level::Info, "Rollback: finalized"}}));
  EXPECT_EQ(tree(), (std::vector<std::string>{"keep"}));
}

TEST_F(FsTransactionTest, CopyToANewTargetIsDeletedOnRollbackAndKeptOnCommit) {
  write(at("t.pcf"), "pcf text");
  {
    FsTransaction tx;
    auto copied = tx.copy(at("t.pcf"), at("o.pcf"));
    ASSERT_TRUE(copied);
    // "pcf text" is 8 bytes, the count returned by the copy.
    EXPECT_EQ(*copied, 8u);
    EXPECT_EQ(read(at("o.pcf")), "pcf text");
  }
  EXPECT_FALSE(exists(at("o.pcf")));
  // A copy to a new target is logged as a discarded file by the rollback.
  EXPECT_EQ(inner_records(), (std::vector<LogRecord>{debug("Rollback: Discarded file ", "o.pcf")}));

  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("t.pcf"), at("o.pcf")));
    ASSERT_TRUE(tx.commit());
    EXPECT_TRUE(tx.committed());
  }
  EXPECT_EQ(read(at("o.pcf")), "pcf text");
  // The commit leaves no ".temp" entry behind.
  EXPECT_EQ(tree(), (std::vector<std::string>{"o.pcf", "t.pcf"}));
}

TEST_F(FsTransactionTest, CopyOverAnExistingFileIsStagedUntilCommit) {
  write(at("src.pcf"), "new");
  write(at("t.pcf"), "old");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("src.pcf"), at("t.pcf")));
    // The target existed, so the copy waits at its ".temp" path and the old contents stay
    // readable.
    EXPECT_EQ(read(at("t.pcf.temp")), "new");
    EXPECT_EQ(read(at("t.pcf")), "old");
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(read(at("t.pcf")), "new");
  EXPECT_FALSE(exists(at("t.pcf.temp")));

  write(at("src.pcf"), "newer");
  // Emptied so `inner_records` sees only the rollback of the next block.
  captured().clear();
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("src.pcf"), at("t.pcf")));
    EXPECT_EQ(read(at("t.pcf.temp")), "newer");
  }
  EXPECT_EQ(read(at("t.pcf")), "new");
  EXPECT_FALSE(exists(at("t.pcf.temp")));
  // A staged copy that is discarded is logged as discarded changes in its target, not as a
  // discarded file.
  EXPECT_EQ(inner_records(),
            (std::vector<LogRecord>{debug("Rollback: Discarded changes in ", "t.pcf")}));
}

// The target was created by this transaction, so the second copy overwrites it in place instead of
// staging; "second!" is 7 bytes.
TEST_F(FsTransactionTest, SecondCopyToATargetItCreatedOverwritesInPlace) {
  write(at("a"), "first");
  write(at("b"), "second!");
  FsTransaction tx;
  ASSERT_TRUE(tx.copy(at("a"), at("o.row")));
  auto copied = tx.copy(at("b"), at("o.row"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 7u);
  EXPECT_EQ(read(at("o.row")), "second!");
  EXPECT_FALSE(exists(at("o.row.temp")));
  ASSERT_TRUE(tx.commit());
}

TEST_F(FsTransactionTest, RemoveFileMovesAsideUntilCommitOrBack) {
  write(at("t.prv"), "records");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.remove_file(at("t.prv")));
    EXPECT_FALSE(exists(at("t.prv")));
    EXPECT_EQ(read(at("t.prv.temp")), "records");
  }
  EXPECT_EQ(read(at("t.prv")), "records");
  EXPECT_FALSE(exists(at("t.prv.temp")));
  // The moved-aside file is renamed back, and the rollback logs it as recovered.
  EXPECT_EQ(inner_records(), (std::vector<LogRecord>{debug("Rollback: Recovered file ", "t.prv")}));

  {
    FsTransaction tx;
    ASSERT_TRUE(tx.remove_file(at("t.prv")));
    ASSERT_TRUE(tx.commit());
  }
  // Commit deletes the moved-aside file, leaving the directory empty.
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

TEST_F(FsTransactionTest, RemoveFileReplacesAnEarlierMovedAsideFile) {
  write(at("t.prv"), "now");
  // A stale file already at the ".temp" path is replaced by the rename and then deleted by the
  // commit.
  write(at("t.prv.temp"), "stale");
  FsTransaction tx;
  ASSERT_TRUE(tx.remove_file(at("t.prv")));
  EXPECT_EQ(read(at("t.prv.temp")), "now");
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

TEST_F(FsTransactionTest, RemoveFileOfACreatedCopyDeletesItAndForgetsIt) {
  write(at("t.pcf"), "pcf");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("t.pcf"), at("o.pcf")));
    ASSERT_TRUE(tx.remove_file(at("o.pcf")));
    EXPECT_FALSE(exists(at("o.pcf")));
    EXPECT_FALSE(exists(at("o.pcf.temp")));
  }
  // The created copy was deleted and forgotten at once, so the rollback has no step to log.
  EXPECT_EQ(inner_records(), std::vector<LogRecord>{});
  EXPECT_EQ(tree(), (std::vector<std::string>{"t.pcf"}));
}

TEST_F(FsTransactionTest, RemoveFileCancelsAPendingStagedCopy) {
  write(at("src"), "new");
  write(at("t.pcf"), "old");
  FsTransaction tx;
  ASSERT_TRUE(tx.copy(at("src"), at("t.pcf")));
  ASSERT_TRUE(tx.remove_file(at("t.pcf")));
  // Removing a staged target deletes the staged copy, so the commit has nothing to rename and the
  // old contents stay.
  EXPECT_FALSE(exists(at("t.pcf.temp")));
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(read(at("t.pcf")), "old");
  EXPECT_EQ(tree(), (std::vector<std::string>{"src", "t.pcf"}));
}

TEST_F(FsTransactionTest, FailedOperationsStayRecorded) {
  // What lies at the ".temp" path of a file that was never moved aside is someone else's.
  write(at("missing.prv.temp"), "theirs");
  {
    FsTransaction tx;
    // Missing source: the target counts as created, so the rollback meets it missing (done).
    auto copied = tx.copy(at("missing.pcf"), at("o.pcf"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code(), ENOENT);
    // A failed move aside stays in the record: the rollback cannot bring it back.
    auto removed = tx.remove_file(at("missing.prv"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code(), ENOENT);
  }
  EXPECT_EQ(inner_records(),
            (std::vector<LogRecord>{
                error("Rollback: Could not recover ", "missing.prv", " during rollabck"),
                debug("Rollback: Discarded file ", "o.pcf")}));
  // The file already at "missing.prv.temp" survives, since it was never moved there by the
  // transaction.
  EXPECT_EQ(tree(), (std::vector<std::string>{"missing.prv.temp"}));
  {
    FsTransaction tx;
    // A commit after a failed move aside does not delete the ".temp" path either.
    ASSERT_FALSE(tx.remove_file(at("missing.prv")));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(read(at("missing.prv.temp")), "theirs");
  // Removed so the staged-copy case below starts from a clean directory.
  fs::remove(at("missing.prv.temp"));

  write(at("src"), "new");
  write(at("t.pcf"), "old");
  captured().clear();
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("src"), at("t.pcf")));
    // The staged copy is deleted by hand before the rollback runs.
    fs::remove(at("t.pcf.temp"));  // the staged copy vanished: an error record, target kept
  }
  EXPECT_EQ(inner_records(), (std::vector<LogRecord>{error(
                                 "Rollback: Could not recover ", "t.pcf", " during rollback")}));
  // The target keeps its old contents even though its staged copy could not be found.
  EXPECT_EQ(read(at("t.pcf")), "old");
}

TEST_F(FsTransactionTest, CreateDirFailuresAndTheirRollback) {
  {
    FsTransaction tx;
    auto made = tx.create_dir(at("no/such"));
    ASSERT_FALSE(made);
    // A missing parent fails with ENOENT; the rollback still logs the directory as deleted, since
    // nothing stands there.
    EXPECT_EQ(made.error().code(), ENOENT);
  }
  // The missing directory counts as done.
  EXPECT_EQ(inner_records(),
            (std::vector<LogRecord>{debug("Rollback: Deleted directory ", "no/such")}));

  // An entry that stood there before is not the transaction's: it survives the rollback.
  fs::create_directory(at("theirs"));
  write(at("theirs/data"), "precious");
  write(at("file"), "also precious");
  {
    FsTransaction tx;
    auto again = tx.create_dir(at("theirs"));
    ASSERT_FALSE(again);
    // An existing directory fails with EEXIST, and so does an existing file.
    EXPECT_EQ(again.error().code(), EEXIST);
    ASSERT_FALSE(tx.create_dir(at("file")));
  }
  EXPECT_EQ(read(at("theirs/data")), "precious");
  EXPECT_EQ(read(at("file")), "also precious");
}

TEST_F(FsTransactionTest, RollbackRemovesDirectoriesNewestFirstWithTheirContents) {
  write(at("t.pcf"), "pcf");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.create_dir(at("out")));
    ASSERT_TRUE(tx.create_dir(at("out/inner")));
    // Two requests in a row are one entry; the second fails as the directory exists.
    ASSERT_FALSE(tx.create_dir(at("out/inner")));
    write(at("out/inner/t.mpi.prv"), "written directly, not through the transaction");
    ASSERT_TRUE(tx.copy(at("t.pcf"), at("out/t.mpi.pcf")));
    // Confirms "out" is a real directory before the release removes it.
    struct stat info {};
    ASSERT_EQ(::stat(at("out").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
  }
  EXPECT_EQ(tree(), (std::vector<std::string>{"t.pcf"}));
  std::vector<LogRecord> records = captured();
  // Start, three steps and finalized: files are discarded before directories, and the inner
  // directory goes before the outer one.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1], debug("Rollback: Discarded file ", "out/t.mpi.pcf"));
  EXPECT_EQ(records[2], debug("Rollback: Deleted directory ", "out/inner"));
  EXPECT_EQ(records[3], debug("Rollback: Deleted directory ", "out"));
}

// The created directory is swapped for a link to another directory; the rollback removes only the
// link.
TEST_F(FsTransactionTest, RollbackRemovesALinkNotWhatItPointsTo) {
  fs::create_directory(at("target"));
  write(at("target/data"), "kept");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.create_dir(at("out")));
    fs::remove(at("out"));
    fs::create_directory_symlink(at("target"), at("out"));
  }
  EXPECT_FALSE(exists(at("out")));
  EXPECT_EQ(read(at("target/data")), "kept");
}

TEST_F(FsTransactionTest, RollbackEmptiesADirectoryOfManyEntriesWithoutFollowingItsLinks) {
  fs::create_directory(at("target"));
  write(at("target/data"), "kept");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.create_dir(at("out")));
    // More entries than one reading of the directory returns, and a level below.
    for (int i = 0; i < 400; ++i) write(at("out/" + std::string(100, 'f') + std::to_string(i)), "x");
    fs::create_directory(at("out/inner"));
    write(at("out/inner/t.prv"), "x");
    // A link inside the tree to a directory outside it; its target's contents must survive the
    // removal.
    fs::create_directory_symlink(at("target"), at("out/inner/link"));
  }
  EXPECT_FALSE(exists(at("out")));
  EXPECT_EQ(read(at("target/data")), "kept");
}

TEST_F(FsTransactionTest, FileMovedAsideForADirectoryComesBackBeforeTheDirectoryIsRemoved) {
  // What the filter tool does with --force when a regular file stands at the output path.
  write(at("t.partials"), "user file");
  write(at("t.pcf"), "pcf");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.remove_file(at("t.partials")));
    ASSERT_TRUE(tx.create_dir(at("t.partials")));
    write(at("t.partials/t.mpi.prv"), "records");
    ASSERT_TRUE(tx.copy(at("t.pcf"), at("t.partials/t.mpi.pcf")));
  }
  EXPECT_EQ(read(at("t.partials")), "user file");
  EXPECT_EQ(tree(), (std::vector<std::string>{"t.partials", "t.pcf"}));
  std::vector<LogRecord> records = captured();
  // Start, three steps and finalized, in this order: the copy inside is discarded, the file and
  // directory swap names, then the directory is removed from its ".temp" path.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1], debug("Rollback: Discarded file ", "t.partials/t.mpi.pcf"));
  // The two swap names, so the file is back even if the directory could not be removed.
  EXPECT_EQ(records[2], debug("Rollback: Recovered file ", "t.partials"));
  EXPECT_EQ(records[3], debug("Rollback: Deleted directory ", "t.partials.temp"));

  // Made twice (removed by someone in between): the older entry must not remove the file that
  // came back at the newer one.
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.remove_file(at("t.partials")));
    ASSERT_TRUE(tx.create_dir(at("t.partials")));
    // A request in between keeps the second "t.partials" request from merging with the first, so
    // there are two directory entries.
    ASSERT_TRUE(tx.create_dir(at("other")));
    // The empty directory made by the transaction is removed by hand, so the next request creates
    // it again and succeeds.
    fs::remove(at("t.partials"));
    ASSERT_TRUE(tx.create_dir(at("t.partials")));
  }
  EXPECT_EQ(read(at("t.partials")), "user file");
  EXPECT_EQ(tree(), (std::vector<std::string>{"t.partials", "t.pcf"}));

  // On success the moved-aside file is gone with the commit.
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.remove_file(at("t.partials")));
    ASSERT_TRUE(tx.create_dir(at("t.partials")));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(tree(), (std::vector<std::string>{"t.partials", "t.pcf"}));
  // After the commit the path holds the directory, and the moved-aside file is gone.
  EXPECT_TRUE(fs::is_directory(at("t.partials")));
}

TEST_F(FsTransactionTest, EmptyOutputMovedAsideInsideAReusedDirectoryComesBack) {
  // --reuse: the directory is not the transaction's; an output emptied and moved aside returns.
  fs::create_directory(at("t.partials"));
  // An empty output file is moved aside too, and must come back with its size of zero.
  write(at("t.partials/t.mpi.prv"), "");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.remove_file(at("t.partials/t.mpi.prv")));
  }
  // The reused directory was not made by this transaction, so the rollback leaves it, with the
  // file back inside.
  EXPECT_EQ(tree(), (std::vector<std::string>{"t.partials", "t.partials/t.mpi.prv"}));
}

TEST_F(FsTransactionTest, AFailedCommitKeepsWhatItDidAndDoesNotRollBack) {
  write(at("src"), "new");
  write(at("a.pcf"), "old a");
  write(at("b.pcf"), "old b");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("src"), at("a.pcf")));
    ASSERT_TRUE(tx.copy(at("src"), at("b.pcf")));
    // The second staged copy is deleted by hand, so the commit fails at b.pcf with ENOENT.
    fs::remove(at("b.pcf.temp"));
    auto committed = tx.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code(), ENOENT);
    // The failed commit still counts as committed, so the release logs nothing and rolls nothing
    // back.
    EXPECT_TRUE(tx.committed());
  }
  EXPECT_EQ(captured(), std::vector<LogRecord>{}) << "no rollback after a commit";
  EXPECT_EQ(read(at("b.pcf")), "old b");
  // Staged copies are renamed in no particular order: a.pcf's went before b.pcf's failed, or it
  // stays on disk under its staged name.
  if (exists(at("a.pcf.temp"))) {
    EXPECT_EQ(read(at("a.pcf")), "old a");
    EXPECT_EQ(read(at("a.pcf.temp")), "new");
  } else {
    EXPECT_EQ(read(at("a.pcf")), "new");
  }
}

TEST_F(FsTransactionTest, MovedFromTransactionIsInert) {
  write(at("t.pcf"), "pcf");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("t.pcf"), at("o.pcf")));
    // The moved-from transaction neither commits nor rolls back, so only the owner's commit takes
    // effect.
    FsTransaction owner(std::move(tx));
    ASSERT_TRUE(owner.commit());
  }
  EXPECT_EQ(read(at("o.pcf")), "pcf");
  // No records: the owner committed, and the moved-from one logs nothing at its release.
  EXPECT_EQ(captured(), std::vector<LogRecord>{});
}

TEST_F(FsTransactionTest, RollbackGoesOnPastFailures) {
  // A created file replaced by a directory cannot be unlinked: an error record, and the
  // rollback still finishes its other steps.
  write(at("t.pcf"), "pcf");
  {
    FsTransaction tx;
    ASSERT_TRUE(tx.copy(at("t.pcf"), at("o.pcf")));
    ASSERT_TRUE(tx.create_dir(at("out")));
    // The created file is replaced by a directory, so the rollback's unlink of it fails.
    fs::remove(at("o.pcf"));
    fs::create_directory(at("o.pcf"));
  }
  EXPECT_EQ(inner_records(),
            (std::vector<LogRecord>{
                error("Rollback: Could not remove file ", "o.pcf", " during rollback"),
                debug("Rollback: Deleted directory ", "out")}));
  // After the failed step the rollback still removes the directory it made.
  EXPECT_FALSE(exists(at("out")));
  EXPECT_TRUE(fs::is_directory(at("o.pcf")));
}

// Both passes must end the same way: the claimed paths as they stood before after a rollback, and
// the new files after a commit.
TEST_F(FsTransactionTest, ClaimedPathsAreAsBeforeAfterARollbackAndNewAfterACommit) {
  for (bool commit : {false, true}) {
    fs::create_directory(at("out"));
    write(at("out/t.mpi.prv"), "earlier");
    {
      FsTransaction transaction;
      ASSERT_TRUE(transaction.claim(at("out/t.mpi.prv")));
      // Nothing stands at this path, yet the rollback of this pass still deletes the file written
      // there.
      ASSERT_TRUE(transaction.claim(at("out/t.others.prv")));
      write(at("out/t.mpi.prv"), "new");
      write(at("out/t.others.prv"), "new");
      if (commit) {
        ASSERT_TRUE(transaction.commit());
      }
    }
    if (commit) {
      EXPECT_EQ(read(at("out/t.mpi.prv")), "new");
      EXPECT_EQ(tree(), (std::vector<std::string>{"out", "out/t.mpi.prv", "out/t.others.prv"}));
    } else {
      EXPECT_EQ(read(at("out/t.mpi.prv")), "earlier");
      EXPECT_EQ(tree(), (std::vector<std::string>{"out", "out/t.mpi.prv"}));
    }
    // Removes everything, so the second pass starts from the same state as the first.
    fs::remove_all(at("out"));
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(FsTransactionTest, CopyFileTakesContentsAndPermissionBits) {
  write(at("src"), std::string(300000, 'x'));  // more than one copy buffer
  ::chmod(at("src").c_str(), 0640);
  write(at("dst"), "longer old contents that must go");
  ::chmod(at("dst").c_str(), 0666);
  auto copied = copy_regular_file(at("src"), at("dst"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 300000u);
  EXPECT_EQ(read(at("dst")), std::string(300000, 'x'));
  struct stat info {};
  ASSERT_EQ(::stat(at("dst").c_str(), &info), 0);
  // Masked with 07777 so only permission bits are compared, not the file type.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(FsTransactionTest, CopyFileRefusals) {
  write(at("t.row"), "names");
  fs::create_directory(at("dir"));
  fs::create_symlink(at("t.row"), at("link.row"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  struct Case {
    const char* from;
    const char* to;
    int code;
  };
  const Case cases[] = {
      {"missing", "out", ENOENT},
      {"dir", "out", EINVAL},             // no regular file
      {"t.row", "t.row", EINVAL},         // onto itself: refused, left untouched
      {"link.row", "t.row", EINVAL},      // the same file through a link
      {"t.row", "no/such/out", ENOENT},   // missing target directory
      {"fifo", "out", EINVAL},            // refused, not waited on for a writer
      {"t.row", "dir", EISDIR},           // a directory cannot be replaced
  };
  for (const Case& c : cases) {
    auto copied = copy_regular_file(at(c.from), at(c.to));
    ASSERT_FALSE(copied) << c.from << " -> " << c.to;
    EXPECT_EQ(copied.error().code(), c.code) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(read(at("t.row")), "names");
  EXPECT_FALSE(exists(at("out")));
  // Nothing half-made is left behind, and the directory took nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{"dir", "fifo", "link.row", "t.row"}));
}

// A link or a FIFO at the target is replaced by a regular file; the link's target is never
// written.
TEST_F(FsTransactionTest, CopyFileReplacesTheEntryAtTheTargetNeverWritesThroughIt) {
  write(at("src"), "new");
  write(at("elsewhere"), "kept");
  fs::create_symlink(at("elsewhere"), at("link"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  for (const char* target : {"link", "fifo"}) {
    ASSERT_TRUE(copy_regular_file(at("src"), at(target))) << target;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at(target)))) << target;
    EXPECT_EQ(read(at(target)), "new") << target;
  }
  EXPECT_EQ(read(at("elsewhere")), "kept");
  // No ".temp" entries are left behind, and "elsewhere" keeps its contents.
  EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "fifo", "link", "src"}));
}

TEST_F(FsTransactionTest, StagedFileTouchesItsTargetOnlyAtCommit) {
  write(at("t.pcf"), "old");
  {
    auto file = StagedFile::create(at("t.pcf"), 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("half"));
    EXPECT_EQ(read(at("t.pcf")), "old");
  }  // released without a commit
  // Released without a commit: the temporary is gone and only the target remains.
  EXPECT_EQ(names(), std::vector<std::string>{"t.pcf"});
  EXPECT_EQ(read(at("t.pcf")), "old");

  auto file = StagedFile::create(at("t.pcf"), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("whole"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(at("t.pcf")), "whole");
  // The commit renames the temporary onto the target, so only one name remains.
  EXPECT_EQ(names(), std::vector<std::string>{"t.pcf"});
}

TEST_F(FsTransactionTest, CopyBesideNamesWhatStandsAtTheTarget) {
  write(at("t.pcf"), "config");
  fs::create_directory(at("dir.pcf"));
  ASSERT_EQ(::mkfifo(at("fifo.pcf").c_str(), 0644), 0);
  // A link to a device: the kind is found by following the link.
  fs::create_symlink("/dev/null", at("null.pcf"));
  struct Case {
    const char* target;
    const char* kind;
  };
  const Case cases[] = {
      {"dir.pcf", "is a directory"},
      {"fifo.pcf", "is a FIFO"},  // opening it for writing would wait for a reader
      {"null.pcf", "is a device"},
  };
  for (const Case& c : cases) {
    auto copied = copy_beside(at("t.pcf"), at(c.target));
    ASSERT_FALSE(copied) << c.target;
    // The message is the displayed path, a space and the kind of entry.
    EXPECT_EQ(copied.error().display(), display_path(at(c.target)) + " " + c.kind) << c.target;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"dir.pcf", "fifo.pcf", "null.pcf", "t.pcf"}));
  // The FIFO is still a FIFO, since nothing was written before the refusal.
  EXPECT_TRUE(fs::is_fifo(at("fifo.pcf")));

  auto missing = copy_beside(at("none.pcf"), at("out.pcf"));
  ASSERT_FALSE(missing);
  // Any other failure carries its OS error at the root of the chain.
  EXPECT_EQ(missing.error().root_os_code(), ENOENT);
}

TEST_F(FsTransactionTest, CopyOntoADirectoryFailsBeforeAnythingIsRecorded) {
  write(at("t.pcf"), "config");
  fs::create_directory(at("out.pcf"));
  {
    FsTransaction transaction;
    auto copied = transaction.copy(at("t.pcf"), at("out.pcf"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code(), EISDIR);
  }
  // EISDIR comes before anything is recorded, so the rollback has no step to log.
  EXPECT_EQ(inner_records(), std::vector<LogRecord>{});
  EXPECT_EQ(names(), (std::vector<std::string>{"out.pcf", "t.pcf"}));
}

}  // namespace
}  // namespace kelmotra_utils
