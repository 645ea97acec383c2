#include "libs/prv/trace_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace prv {
namespace {

namespace fs = std::filesystem;
using kelmotra_utils::PathBuilder;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A reference gzip member made by zlib directly, independent of the code under test.
std::string gzip(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Gunzipped {
  std::string data;
  bool complete = false;  // the member ended with a checked trailer
};

// Inflates one gzip member as far as it goes, tolerating a missing end.
Gunzipped gunzip(std::string_view bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  Gunzipped result;
  char chunk[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int status = inflate(&z, Z_NO_FLUSH);
    result.data.append(chunk, sizeof chunk - z.avail_out);
    if (status == Z_STREAM_END) result.complete = true;
    if (status != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return result;
}

// Reads the whole stream in blocks of `block` bytes; the failure, if any, ends it.
struct ReadAll {
  std::string data;
  std::string failure;
};
ReadAll read_all(ByteReader& reader, std::size_t block = 100000) {
  ReadAll result;
  std::string buffer(block, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      result.failure = n.error().display();
      return result;
    }
    if (*n == 0) return result;
    result.data.append(buffer.data(), *n);
  }
}

// Some megabytes of trace-like text that compress but not to nothing.
std::string sample_text(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "2:1:1:" + std::to_string(i % 7) + ":1:" + std::to_string(i * 37) + ":5000000" +
            std::to_string(i % 13) + ":" + std::to_string(i * i % 1000003) + "\n";
  }
  return text;
}

class TraceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kmt-io-XXXXXX").native();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  PathBuilder paths(std::string_view typed) { return *PathBuilder::create(dir_ / typed); }
  ByteReaderPtr open(std::string_view typed) {
    auto reader = open_prv_reader(paths(typed));
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().debug());
    return reader ? std::move(*reader) : nullptr;
  }
  fs::path dir_;
};

// Writes `text` in pieces of growing size, some far larger than the writer's buffer.
void write_in_pieces(ByteWriter& writer, std::string_view text) {
  std::size_t piece = 1;
  while (!text.empty()) {
    std::size_t n = std::min(piece, text.size());
    ASSERT_TRUE(writer.write_all(text.substr(0, n)));
    text.remove_prefix(n);
    piece = piece * 3 + 1;
  }
}

TEST_F(TraceIo, PlainAndGzipFilesRoundTrip) {
  const std::string text = sample_text(60000);
  for (std::string_view typed : {"t.prv", "t.prv.gz"}) {
    PathBuilder out = paths(typed);
    auto writer = create_prv_writer(out);
    ASSERT_TRUE(writer) << typed;
    write_in_pieces(**writer, text);
    ASSERT_TRUE((*writer)->finish()) << typed;

    std::string stored = read_file(out.prv_path());
    if (out.compressed()) {
      Gunzipped plain = gunzip(stored);
      EXPECT_TRUE(plain.complete);
      EXPECT_EQ(plain.data, text);
    } else {
      EXPECT_EQ(stored, text);
    }
    for (std::size_t block : {std::size_t{61}, std::size_t{4093}, std::size_t{1} << 20}) {
      ReadAll back = read_all(*open(typed), block);
      EXPECT_EQ(back.failure, "") << typed << " block " << block;
      EXPECT_TRUE(back.data == text) << typed << " block " << block;
    }
  }
}

TEST_F(TraceIo, GzipHeaderIsFixed) {
  for (std::string_view text : {std::string_view(""), std::string_view("1:1:1:1:1:0:1500:2\n")}) {
    auto writer = create_prv_writer(paths("t.prv.gz"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all(text));
    ASSERT_TRUE((*writer)->finish());
    std::string stored = read_file(dir_ / "t.prv.gz");
    ASSERT_GE(stored.size(), 10u);
    EXPECT_EQ(stored.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    Gunzipped plain = gunzip(stored);
    EXPECT_TRUE(plain.complete);
    EXPECT_EQ(plain.data, text);
  }
}

TEST_F(TraceIo, FlushedFileHoldsEverythingWrittenSoFar) {
  for (std::string_view typed : {"t.prv", "t.prv.gz"}) {
    auto writer = create_prv_writer(paths(typed));
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all("#header\n1:1:1:1:1:0:1500:2\n"));
    ASSERT_TRUE((*writer)->flush());
    std::string stored = read_file(paths(typed).prv_path());
    if (paths(typed).compressed()) {
      Gunzipped plain = gunzip(stored);
      EXPECT_FALSE(plain.complete) << "no trailer before finish";
      EXPECT_EQ(plain.data, "#header\n1:1:1:1:1:0:1500:2\n");
      // Our reader gives the flushed bytes, then says the member has no end.
      ReadAll partial = read_all(*open(typed));
      EXPECT_EQ(partial.data, "#header\n1:1:1:1:1:0:1500:2\n");
      EXPECT_EQ(partial.failure, "unexpected end of file");
    } else {
      EXPECT_EQ(stored, "#header\n1:1:1:1:1:0:1500:2\n");
    }
    ASSERT_TRUE((*writer)->write_all("2:1:1:1:1:100\n"));
    ASSERT_TRUE((*writer)->finish());
    ReadAll whole = read_all(*open(typed));
    EXPECT_EQ(whole.failure, "") << typed;
    EXPECT_EQ(whole.data, "#header\n1:1:1:1:1:0:1500:2\n2:1:1:1:1:100\n") << typed;
  }
}

TEST_F(TraceIo, DroppedWriterIsCompleted) {
  for (std::string_view typed : {"t.prv", "t.prv.gz"}) {
    {
      auto writer = create_prv_writer(paths(typed));
      ASSERT_TRUE(writer);
      ASSERT_TRUE((*writer)->write_all("1:1:1:1:1:0:1500:2\n"));
    }
    ReadAll back = read_all(*open(typed));
    EXPECT_EQ(back.failure, "") << typed;
    EXPECT_EQ(back.data, "1:1:1:1:1:0:1500:2\n") << typed;
  }
}

TEST_F(TraceIo, CreatingTruncatesWithMode0666UnderUmask) {
  write_file(dir_ / "t.chop.prv", std::string(100000, 'x'));
  mode_t old = umask(027);
  PathBuilder out = paths("t.chop.prv");
  auto writer = create_prv_writer(out);
  umask(old);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all("short\n"));
  ASSERT_TRUE((*writer)->finish());
  EXPECT_EQ(read_file(dir_ / "t.chop.prv"), "short\n");
  auto writer2 = create_file_writer(dir_ / "new.prv", false);
  ASSERT_TRUE(writer2);
  ASSERT_TRUE((*writer2)->finish());
  struct stat info;
  ASSERT_EQ(stat((dir_ / "new.prv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~old);
}

TEST_F(TraceIo, CreateFailureIsTheOsErrorUnderContext) {
  auto writer = create_prv_writer(paths("missing/t.prv"));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().display(), "creating output prv file");
  EXPECT_EQ(writer.error().root_os_code(), ENOENT);
}

TEST(ByteWriterFailure, IsReportedAndSticky) {
  // /dev/full takes the open and refuses every write with ENOSPC.
  for (bool compressed : {false, true}) {
    auto writer = create_file_writer("/dev/full", compressed);
    ASSERT_TRUE(writer) << compressed;
    ASSERT_TRUE((*writer)->write_all("buffered only\n")) << compressed;
    auto flushed = (*writer)->flush();
    ASSERT_FALSE(flushed) << compressed;
    EXPECT_EQ(flushed.error().root_os_code(), ENOSPC);
    auto again = (*writer)->write_all(std::string(1 << 20, 'x'));
    ASSERT_FALSE(again) << compressed;
    EXPECT_EQ(again.error().root_os_code(), ENOSPC);
    auto finished = (*writer)->finish();
    ASSERT_FALSE(finished) << compressed;
    EXPECT_EQ(finished.error().root_os_code(), ENOSPC);
  }
  auto unflushed = create_file_writer("/dev/full", true);
  ASSERT_TRUE(unflushed);
  ASSERT_TRUE((*unflushed)->write_all("x\n"));
  auto finished = (*unflushed)->finish();
  ASSERT_FALSE(finished) << "the trailer cannot be written";
  EXPECT_EQ(finished.error().root_os_code(), ENOSPC);
}

TEST_F(TraceIo, FinishedWriterTakesNoMoreData) {
  auto writer = create_prv_writer(paths("t.prv"));
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all("a\n"));
  ASSERT_TRUE((*writer)->finish());
  EXPECT_TRUE((*writer)->finish());
  auto late = (*writer)->write_all("b\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "writing to a finished file");
  EXPECT_FALSE((*writer)->flush());
  EXPECT_EQ(read_file(dir_ / "t.prv"), "a\n");
}

TEST_F(TraceIo, GzipMembersAreReadToTheLastOne) {
  const std::string first = sample_text(3000);
  write_file(dir_ / "t.prv.gz", gzip(first) + gzip("") + gzip("c:1:2\n"));
  ReadAll back = read_all(*open("t.prv.gz"), 1000);
  EXPECT_EQ(back.failure, "");
  EXPECT_TRUE(back.data == first + "c:1:2\n");
}

TEST_F(TraceIo, DamagedGzipFailsAfterTheGoodBytes) {
  const std::string text = sample_text(20000);
  const std::string good = gzip(text);
  std::string bad_checksum = good;
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;
  // A valid header, then a deflate block of the reserved type 3.
  const std::string bad_block = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10) + "\x07\x00\x00";
  struct Case { std::string_view name; std::string bytes, failure; bool some_data; };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "unexpected end of file", true},
      {"no trailer", good.substr(0, good.size() - 4), "unexpected end of file", true},
      {"bad checksum", bad_checksum, "corrupt gzip stream does not have a matching checksum", true},
      {"bad block", bad_block, "corrupt deflate stream", false},
      {"plain text", "1:1:1:1:1:0:1500:2\n", "invalid gzip header", false},
      {"empty file", "", "unexpected end of file", false},
      {"cut header", "\x1f\x8b\x08", "unexpected end of file", false},
      {"trailing garbage", good + "garbage", "invalid gzip header", true},
  };
  for (const Case& c : cases) {
    write_file(dir_ / "t.prv.gz", c.bytes);
    ByteReaderPtr reader = open("t.prv.gz");
    ReadAll back = read_all(*reader, 65536);
    EXPECT_EQ(back.failure, c.failure) << c.name;
    EXPECT_EQ(!back.data.empty(), c.some_data) << c.name;
    EXPECT_TRUE(text.compare(0, back.data.size(), back.data) == 0) << c.name << ": wrong bytes before the failure";
    char byte;
    auto later = reader->read(&byte, 1);
    ASSERT_FALSE(later) << c.name << ": a failed stream must keep failing";
    EXPECT_EQ(later.error().display(), c.failure) << c.name;
  }
}

TEST_F(TraceIo, DirectoryAsRecordFileFailsAtItsFirstRead) {
  fs::create_directory(dir_ / "d.prv");
  ByteReaderPtr reader = open("d.prv");
  ASSERT_NE(reader, nullptr);
  char block[16];
  auto read = reader->read(block, sizeof block);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().root_os_code(), EISDIR);
}

TEST_F(TraceIo, OpenFailuresSayWhatIsWrong) {
  auto missing = open_prv_reader(paths("t.gz"));
  ASSERT_FALSE(missing);
  const std::string path = (dir_ / "t.prv.gz").native();
  EXPECT_EQ(missing.error().kind(), TraceFilesError::Kind::FileNotFound);
  EXPECT_EQ(missing.error().display(), "file not found " + path);
  EXPECT_EQ(missing.error().debug(), "FileNotFound(\"" + path + "\")");
  EXPECT_EQ(missing.error().source(), nullptr);

  fs::create_symlink(dir_ / "nowhere.prv", dir_ / "dangling.prv");
  auto dangling = open_prv_reader(paths("dangling.prv"));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), TraceFilesError::Kind::FileNotFound);

  // A regular file where a directory should be: the existence check itself fails.
  write_file(dir_ / "file", "");
  auto blocked = open_prv_reader(paths("file/t.prv"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), TraceFilesError::Kind::Anyhow);
  EXPECT_EQ(blocked.error().display(), "reading file metadata");
  ASSERT_NE(blocked.error().source(), nullptr);
  EXPECT_EQ(blocked.error().source()->display(), "Not a directory (os error 20)");
  EXPECT_EQ(blocked.error().debug(), "Anyhow(reading file metadata\n\nCaused by:\n    Not a directory (os error 20))");
}

TEST(TraceFilesError, IoShowsTheOsErrorAndChainsUnderContext) {
  TraceFilesError io = TraceFilesError::io(EACCES);
  EXPECT_EQ(io.display(), "Permission denied (os error 13)");
  EXPECT_EQ(io.debug(), "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
  EXPECT_EQ(io.source(), nullptr);

  support::Error chain = TraceFilesError::file_not_found("t\"x.prv").into_context("opening trace");
  EXPECT_EQ(chain.debug(), "opening trace\n\nCaused by:\n    file not found t\"x.prv");
  support::Error nested =
      TraceFilesError::anyhow(support::Error::os(ENOTDIR).context("reading file metadata")).into_context("top");
  EXPECT_EQ(nested.debug(),
            "top\n\nCaused by:\n    0: reading file metadata\n    1: Not a directory (os error 20)");
}

}  // namespace
}  // namespace prv
