/*
 * Tests the trace record streams end to end: writers from create_prv_writer or create_file_writer
 * are fed text and finished, and their files are checked byte for byte or through the gunzip
 * helper, then read back through open_prv_reader in blocks of several sizes. Compressed inputs are
 * also built with zlib directly (gzip, full_header, a level-0 stream), and zlib_read gives zlib's
 * own bytes and verdict on them, so the reader's output and failure text can be compared case by
 * case, seeded random damage included. Write failures are forced through /dev/full and a lowered
 * RLIMIT_FSIZE, checking that the first error comes back and then repeats on every later call.
 * TraceIo gives each test a temporary directory, dir_, for its files.
 */
#include "libs/prv/trace_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libs/prv/testing/streams.h"
#include "libs/support/testing/temp_dir.h"

namespace prv {
namespace {

namespace fs = std::filesystem;
using kelmotra_utils::PathBuilder;

using support::test::file_contents;

// Replaces the file's contents with exactly `bytes`: binary mode translates nothing, and the
// temporary stream is closed at the end of the statement, before any test reads the file.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A reference gzip member made by zlib directly, independent of the code under test.
std::string gzip(std::string_view data) {
  // windowBits 15 + 16 makes zlib wrap the deflate data in a gzip header and trailer, at level 6
  // with memLevel 8.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the most one Z_FINISH call can produce for this input, so the single deflate
  // call below ends the stream; the 32 extra bytes are headroom.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out is the member's length, header and trailer included.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using test::Gunzipped;
using test::gunzip;

using test::ReadAll;
using test::read_all;

// What zlib alone makes of a file read as `gzip -d` reads it, every member to the end: the
// bytes, and the failure named as the readers name it. The reference for our own decoder.
ReadAll zlib_read(std::string_view bytes) {
  // Inflates in 4096-byte chunks and, after each member's end, resets and goes on with the bytes
  // that follow as a new member, so concatenated members come out as one stream.
  ReadAll result;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  gz_header header{};
  // zlib fills `header` as it parses; its done field is 1 only once the whole gzip header was
  // read, which tells header damage from body damage below.
  inflateGetHeader(&z, &header);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  bool in_member = true;  // an empty file is no gzip stream
  bool output_full = false;
  char chunk[4096];
  for (;;) {
    // Stops only when no input is left and the last chunk had room: a full chunk means inflate may
    // still hold output. Stopping inside a member, or before any member in an empty file, is a
    // truncation.
    if (z.avail_in == 0 && !output_full) {
      if (in_member) result.failure = "unexpected end of file";
      break;
    }
    // Any input left after a member's end starts another one, so trailing bytes that are no gzip
    // header fail as "invalid gzip header".
    in_member = true;
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int status = inflate(&z, Z_NO_FLUSH);
    // Output is kept even when inflate then reports an error, so result.data is everything zlib
    // gave before failing.
    result.data.append(chunk, sizeof chunk - z.avail_out);
    output_full = z.avail_out == 0;
    if (status == Z_STREAM_END) {
      in_member = false;
      // The reset keeps the gzip mode set by inflateInit2; the next member's header is then
      // tracked in a fresh gz_header.
      inflateReset(&z);
      header = gz_header{};
      inflateGetHeader(&z, &header);
      continue;
    }
    // Z_BUF_ERROR only means no progress with this input and output; the check at the loop's top
    // ends the loop when the input is exhausted.
    if (status == Z_OK || status == Z_BUF_ERROR) continue;
    // z.msg may be null, so an absent message reads as empty and falls through to "corrupt deflate
    // stream".
    std::string_view message = z.msg != nullptr ? z.msg : "";
    // The mapping gives zlib's failures the texts the readers use: header damage, checksum or
    // length mismatch in the trailer, and everything else as deflate damage.
    if (header.done != 1) {
      result.failure = "invalid gzip header";
    } else if (message == "incorrect data check" || message == "incorrect length check") {
      result.failure = "corrupt gzip stream does not have a matching checksum";
    } else {
      result.failure = "corrupt deflate stream";
    }
    break;
  }
  inflateEnd(&z);
  return result;
}

// A gzip header with every optional field: extra data, name, comment and the header CRC.
std::string full_header(bool good_crc = true) {
  std::string header("\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\xff\x03\x00xyzname\0comment\0", 28);
  // The header CRC is the low 16 bits of the CRC-32 over every header byte before it, stored low
  // byte first; good_crc false flips its lowest bit so the header check must fail.
  unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  if (!good_crc) crc ^= 1;
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>((crc >> 8) & 0xff);
  return header;
}

// Some megabytes of trace-like text that compress but not to nothing.
std::string sample_text(std::size_t lines) {
  // The fields vary with i through different moduli and a squared term, so lines repeat enough to
  // compress yet never collapse into a few repeats.
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "2:1:1:" + std::to_string(i % 7) + ":1:" + std::to_string(i * 37) + ":5000000" +
            std::to_string(i % 13) + ":" + std::to_string(i * i % 1000003) + "\n";
  }
  return text;
}

class TraceIo : public support::test::TempDirTest {
 protected:
  // The builder from create is dereferenced without a check, so every name a test passes must be
  // one create accepts.
  PathBuilder paths(std::string_view typed) { return *PathBuilder::create(dir_ / typed); }
  // Records a non-fatal test failure carrying the error's debug text and returns null when the
  // trace cannot be opened.
  ByteReaderPtr open(std::string_view typed) {
    auto reader = open_prv_reader(paths(typed));
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().debug());
    return reader ? std::move(*reader) : nullptr;
  }
};

// Writes `text` in pieces of growing size, some far larger than the writer's buffer.
void write_in_pieces(ByteWriter& writer, std::string_view text) {
  // Piece sizes run 1, 4, 13, 40, 121 and so on (times three plus one), so both tiny copies and
  // pieces past the buffer's size occur; the last piece is whatever is left. The ASSERT returns
  // from this helper only.
  std::size_t piece = 1;
  while (!text.empty()) {
    std::size_t n = std::min(piece, text.size());
    ASSERT_TRUE(writer.write_all(text.substr(0, n)));
    text.remove_prefix(n);
    piece = piece * 3 + 1;
  }
}

// Each name is written through the same pieces, its stored bytes checked (plain: equal to the
// text; gzip: inflating to it with its trailer present), then read back in blocks of 61, 4093 and
// 1 MiB bytes, so block ends fall at odd offsets.
TEST_F(TraceIo, PlainAndGzipFilesRoundTrip) {
  const std::string text = sample_text(60000);
  for (std::string_view typed : {"t.prv", "t.prv.gz"}) {
    PathBuilder out = paths(typed);
    auto writer = create_prv_writer(out);
    ASSERT_TRUE(writer) << typed;
    write_in_pieces(**writer, text);
    ASSERT_TRUE((*writer)->finish()) << typed;

    std::string stored = file_contents(out.prv_path());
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

// Mixes write_all and write_into on the same writer, plain and compressed, and checks that the
// bytes read back are the lines in order.
TEST_F(TraceIo, LinesPrintedIntoTheBufferComeOutAsWritten) {
  // Lines of every length up to the largest print, so that prints meet the buffer's end at
  // every offset, between plain writes.
  std::string text;
  // Builds about 3 MiB: every eleventh line is max_write_into - 1 characters plus its newline,
  // exactly max_write_into bytes, the largest one print may give; the others hold up to 299
  // characters.
  for (std::size_t i = 0; text.size() < 3 * 1024 * 1024; ++i) {
    text += std::string(i % 11 == 0 ? ByteWriter::max_write_into - 1 : i % 300, char('a' + i % 26)) + "\n";
  }
  for (std::string_view typed : {"t.prv", "t.prv.gz"}) {
    PathBuilder out = paths(typed);
    auto writer = create_prv_writer(out);
    ASSERT_TRUE(writer) << typed;
    std::string_view rest = text;
    // Every fifth line goes through write_all; the rest through write_into asking for the full
    // max_write_into, so near the buffer's end even a short line takes the slow path through the
    // aside buffer.
    for (std::size_t i = 0; !rest.empty(); ++i) {
      // Every line ends with a newline, so find always succeeds and the line taken includes it.
      const std::string_view line = rest.substr(0, rest.find('\n') + 1);
      rest.remove_prefix(line.size());
      if (i % 5 == 0) {
        ASSERT_TRUE((*writer)->write_all(line));
        continue;
      }
      // The room asked for may exceed what is printed.
      ASSERT_TRUE((*writer)->write_into(ByteWriter::max_write_into, [&](char* at) {
        std::memcpy(at, line.data(), line.size());
        return at + line.size();
      }));
    }
    ASSERT_TRUE((*writer)->finish()) << typed;
    ReadAll back = read_all(*open(typed));
    EXPECT_EQ(back.failure, "") << typed;
    EXPECT_TRUE(back.data == text) << typed;
  }
}

// The first ten bytes must equal the fixed header documented for create_prv_writer whatever the
// content, an empty stream included, so the output does not vary with time or file name.
TEST_F(TraceIo, GzipHeaderIsFixed) {
  for (std::string_view text : {std::string_view(""), std::string_view("1:1:1:1:1:0:1500:2\n")}) {
    auto writer = create_prv_writer(paths("t.prv.gz"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all(text));
    ASSERT_TRUE((*writer)->finish());
    std::string stored = file_contents(dir_ / "t.prv.gz");
    // Guards the substr below: a shorter file fails here instead of comparing a cut prefix.
    ASSERT_GE(stored.size(), 10u);
    EXPECT_EQ(stored.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    Gunzipped plain = gunzip(stored);
    EXPECT_TRUE(plain.complete);
    EXPECT_EQ(plain.data, text);
  }
}

// After a flush the file must already hold every byte written, plain or compressed, and writing
// must go on afterwards into the same stream.
TEST_F(TraceIo, FlushedFileHoldsEverythingWrittenSoFar) {
  for (std::string_view typed : {"t.prv", "t.prv.gz"}) {
    auto writer = create_prv_writer(paths(typed));
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all("#header\n1:1:1:1:1:0:1500:2\n"));
    ASSERT_TRUE((*writer)->flush());
    // A second builder for the same name gives the same path as the writer's.
    std::string stored = file_contents(paths(typed).prv_path());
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
    // The write after the flush continues the same member; the final read, with no failure and
    // both parts, shows the flush left the stream open.
    ASSERT_TRUE((*writer)->write_all("2:1:1:1:1:100\n"));
    ASSERT_TRUE((*writer)->finish());
    ReadAll whole = read_all(*open(typed));
    EXPECT_EQ(whole.failure, "") << typed;
    EXPECT_EQ(whole.data, "#header\n1:1:1:1:1:0:1500:2\n2:1:1:1:1:100\n") << typed;
  }
}

// The writer leaves its scope unfinished; the read without failure shows the destructor's
// best-effort completion wrote everything, the gzip trailer included.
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

// The 100000-byte file replaced by six bytes shows the truncation; the umask of 027 is set only
// around that create and restored right after it.
TEST_F(TraceIo, CreatingTruncatesWithMode0666UnderUmask) {
  write_file(dir_ / "t.chop.prv", std::string(100000, 'x'));
  mode_t old = umask(027);
  PathBuilder out = paths("t.chop.prv");
  auto writer = create_prv_writer(out);
  umask(old);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all("short\n"));
  ASSERT_TRUE((*writer)->finish());
  EXPECT_EQ(file_contents(dir_ / "t.chop.prv"), "short\n");
  // new.prv is created after the umask is restored, so its mode is checked against the restored
  // mask: with a mask of 022, 0666 & ~022 gives 0644.
  auto writer2 = create_file_writer(dir_ / "new.prv", false);
  ASSERT_TRUE(writer2);
  ASSERT_TRUE((*writer2)->finish());
  struct stat info;
  ASSERT_EQ(stat((dir_ / "new.prv").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~old);
}

// A missing parent directory: display shows only the outer context, while root_os_code reaches the
// ENOENT at the chain's root.
TEST_F(TraceIo, CreateFailureIsTheOsErrorUnderContext) {
  auto writer = create_prv_writer(paths("missing/t.prv"));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().display(), "creating output prv file");
  EXPECT_EQ(writer.error().root_os_code(), ENOENT);
}

// Plain and compressed alike: the 14-byte write_all only copies into the buffer and succeeds, so
// the flush is the first call to reach the file and fail.
TEST(ByteWriterFailure, IsReportedAndSticky) {
  // /dev/full takes the open and refuses every write with ENOSPC.
  for (bool compressed : {false, true}) {
    auto writer = create_file_writer("/dev/full", compressed);
    ASSERT_TRUE(writer) << compressed;
    ASSERT_TRUE((*writer)->write_all("buffered only\n")) << compressed;
    auto flushed = (*writer)->flush();
    ASSERT_FALSE(flushed) << compressed;
    EXPECT_EQ(flushed.error().root_os_code(), ENOSPC);
    // A write of 1 MiB and a print of nothing (two bytes of room, none written) must both return
    // the same ENOSPC instead of reaching the file again.
    auto again = (*writer)->write_all(std::string(1 << 20, 'x'));
    ASSERT_FALSE(again) << compressed;
    EXPECT_EQ(again.error().root_os_code(), ENOSPC);
    auto printed = (*writer)->write_into(2, [](char* at) { return at; });
    ASSERT_FALSE(printed) << compressed;
    EXPECT_EQ(printed.error().root_os_code(), ENOSPC);
    auto finished = (*writer)->finish();
    ASSERT_FALSE(finished) << compressed;
    EXPECT_EQ(finished.error().root_os_code(), ENOSPC);
  }
  // With no flush, the buffered byte and the gzip trailer first reach the file at finish, so
  // finish reports the failure.
  auto unflushed = create_file_writer("/dev/full", true);
  ASSERT_TRUE(unflushed);
  ASSERT_TRUE((*unflushed)->write_all("x\n"));
  auto finished = (*unflushed)->finish();
  ASSERT_FALSE(finished) << "the trailer cannot be written";
  EXPECT_EQ(finished.error().root_os_code(), ENOSPC);
}

// A second finish succeeds; after it, a write fails with the finished-file text, a flush fails
// too, and the file keeps only what was written before finishing.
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
  EXPECT_EQ(file_contents(dir_ / "t.prv"), "a\n");
}

// Three concatenated members, one of them empty, read in 1000-byte blocks: the empty member adds
// nothing and must not end the reading before the last one.
TEST_F(TraceIo, GzipMembersAreReadToTheLastOne) {
  const std::string first = sample_text(3000);
  write_file(dir_ / "t.prv.gz", gzip(first) + gzip("") + gzip("c:1:2\n"));
  ReadAll back = read_all(*open("t.prv.gz"), 1000);
  EXPECT_EQ(back.failure, "");
  EXPECT_TRUE(back.data == first + "c:1:2\n");
}

// Each damaged form must fail with its documented text, and whatever comes before the failure must
// be a prefix of the text that was compressed.
TEST_F(TraceIo, DamagedGzipFailsAfterTheGoodBytes) {
  const std::string text = sample_text(20000);
  const std::string good = gzip(text);
  std::string bad_checksum = good;
  // A gzip trailer's last eight bytes are the CRC-32, then the length, so size - 6 lies inside the
  // CRC.
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;
  // A valid header, then a deflate block of the reserved type 3.
  const std::string bad_block = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10) + "\x07\x00\x00";
  // some_data tells whether any bytes are expected before the failure.
  struct Case { std::string_view name; std::string bytes, failure; bool some_data; };
  // "trailing garbage" expects the whole text and then a header failure, since bytes after a
  // member are read as another member.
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
    // For the inputs not made from `text`, no bytes come back, so the prefix check holds
    // trivially.
    EXPECT_TRUE(text.compare(0, back.data.size(), back.data) == 0) << c.name << ": wrong bytes before the failure";
    char byte;
    // A one-byte read after the failure must fail again with the same text.
    auto later = reader->read(&byte, 1);
    ASSERT_FALSE(later) << c.name << ": a failed stream must keep failing";
    EXPECT_EQ(later.error().display(), c.failure) << c.name;
  }
}

// A directory opens as a record file; the failure only shows at the first read, as EISDIR.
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
  // The typed name t.gz maps to the record file t.prv.gz, as the expected path shows; nothing is
  // at that path.
  auto missing = open_prv_reader(paths("t.gz"));
  ASSERT_FALSE(missing);
  const std::string path = (dir_ / "t.prv.gz").native();
  EXPECT_EQ(missing.error().kind(), TraceFilesError::Kind::FileNotFound);
  EXPECT_EQ(missing.error().display(), "file not found " + path);
  EXPECT_EQ(missing.error().debug(), "FileNotFound(\"" + path + "\")");
  EXPECT_EQ(missing.error().source(), nullptr);

  // The link's target does not exist, so a dangling link counts as not found rather than as a
  // metadata failure.
  fs::create_symlink(dir_ / "nowhere.prv", dir_ / "dangling.prv");
  auto dangling = open_prv_reader(paths("dangling.prv"));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), TraceFilesError::Kind::FileNotFound);

  // A regular file where a directory should be: the existence check itself fails.
  write_file(dir_ / "file", "");
  // A path through a regular file makes the existence check itself fail with ENOTDIR, so this is
  // Anyhow, with the OS error as its source.
  auto blocked = open_prv_reader(paths("file/t.prv"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), TraceFilesError::Kind::Anyhow);
  EXPECT_EQ(blocked.error().display(), "reading file metadata");
  ASSERT_NE(blocked.error().source(), nullptr);
  EXPECT_EQ(blocked.error().source()->display(), "Not a directory (os error 20)");
  EXPECT_EQ(blocked.error().debug(), "Anyhow(reading file metadata\n\nCaused by:\n    Not a directory (os error 20))");
}

// Io shows the OS error's text with its code and has no source; into_context puts each kind under
// an outer message as its last cause.
TEST(TraceFilesError, IoShowsTheOsErrorAndChainsUnderContext) {
  TraceFilesError io = TraceFilesError::io(EACCES);
  EXPECT_EQ(io.display(), "Permission denied (os error 13)");
  EXPECT_EQ(io.debug(), "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
  EXPECT_EQ(io.source(), nullptr);

  // The quote in the path stays as it is in the chain's text, which shows the error's display, not
  // its debug form.
  support::Error chain = TraceFilesError::file_not_found("t\"x.prv").into_context("opening trace");
  EXPECT_EQ(chain.debug(), "opening trace\n\nCaused by:\n    file not found t\"x.prv");
  // An Anyhow error that holds a chain of its own becomes numbered causes 0 and 1 under the new
  // context.
  support::Error nested =
      TraceFilesError::anyhow(support::Error::os(ENOTDIR).context("reading file metadata")).into_context("top");
  EXPECT_EQ(nested.debug(),
            "top\n\nCaused by:\n    0: reading file metadata\n    1: Not a directory (os error 20)");
}


// Found by fuzzing: a damaged dynamic-Huffman block (a gzip of trace text, mutated) whose match
// reaches before the start of the data. The inflater copies such a match, from memory before its
// output, and only then reports it: those bytes are no data and must never reach the caller,
// even ahead of the failure. zlib stops right after "#Para#0n".
TEST_F(TraceIo, MatchBeforeTheStartGivesNoInventedBytes) {
  const std::string damaged(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x45\x8c\x3b\x0e\x83\x40"
      "\x0c\x44\x7b\x9f\x62\xa5\x34\x50\x65\x3c\xb0\x8b\x34\xa7\xe0\x06"
      "\x68\x15\xa5\xa5\x00\x94\xf3\xc7\x9b\x90\xe0\x9f\xec\x67\x8f\x6f"
      "\x73\xdd\xea\x0d\xeb\xb9\xa5\x0e\x7e\xe4\x51\xed\x0d\x39\x23\x3a"
      "\x2b\x33\x2b\x9a",
      68);
  write_file(dir_ / "t.prv.gz", damaged);
  // The reader's output may be shorter than zlib's, never different: it must be a prefix of what
  // zlib gives before failing.
  ReadAll back = read_all(*open("t.prv.gz"), 65536);
  EXPECT_EQ(back.failure, "corrupt deflate stream");
  const std::string_view good = "#Para#0n";
  EXPECT_LE(back.data.size(), good.size());
  EXPECT_TRUE(good.substr(0, back.data.size()) == back.data) << "invented bytes before the failure";
  ReadAll zlib = zlib_read(damaged);
  EXPECT_EQ(zlib.failure, "corrupt deflate stream");
  EXPECT_EQ(zlib.data, good);
}

// For every input here, the reader's failure text must be the one zlib_read derives, and its bytes
// must agree with zlib's as far as both go.
TEST_F(TraceIo, GzipFailuresAreTheOnesZlibFinds) {
  const std::string text = sample_text(5000);
  const std::string good = gzip(text);
  // zlib's gzip header here is its plain ten bytes, so the rest can take another header in front
  // of it.
  const std::string body = good.substr(10);  // deflate data and trailer
  const std::string full = full_header() + body;
  std::string bad_length = good;
  // The last byte belongs to the stored length, so only the length check can fail.
  bad_length[bad_length.size() - 1] ^= 0x01;
  // Two bytes are cut from the length, and index size - 5 of the cut string is size - 7 of the
  // whole, inside the CRC.
  std::string bad_crc_cut = good.substr(0, good.size() - 2);
  bad_crc_cut[bad_crc_cut.size() - 5] ^= 0x01;
  // Level 0: stored blocks, whose lengths are checked against their complements.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Deflate limits a stored block to 65535 bytes, so the 70000 bytes make at least two stored
  // blocks.
  std::string stored(deflateBound(&z, 70000) + 64, '\0');
  const std::string short_text = text.substr(0, 70000);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(short_text.data()));
  z.avail_in = static_cast<uInt>(short_text.size());
  z.next_out = reinterpret_cast<Bytef*>(stored.data());
  z.avail_out = static_cast<uInt>(stored.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stored.resize(z.total_out);
  deflateEnd(&z);
  std::string bad_stored = stored;
  bad_stored[12] ^= 0x01;  // the first block's length

  // Failure texts must match exactly; bytes are compared over their common length, and must match
  // whole when zlib reads the input without failure.
  const auto expect_as_zlib = [&](const std::string& name, const std::string& bytes) {
    write_file(dir_ / "t.prv.gz", bytes);
    ReadAll ours = read_all(*open("t.prv.gz"), 65536);
    ReadAll zlib = zlib_read(bytes);
    EXPECT_EQ(ours.failure, zlib.failure) << name;
    std::size_t common = std::min(ours.data.size(), zlib.data.size());
    EXPECT_TRUE(ours.data.compare(0, common, zlib.data, 0, common) == 0) << name << ": other bytes than zlib's";
    if (zlib.failure.empty()) {
      EXPECT_TRUE(ours.data == zlib.data) << name;
    }
  };
  // Found by fuzzing: a damaged block whose distance code set zlib refuses ("invalid distances
  // set") and isa-l takes, decoding on until the checksum fails.
  const std::string lenient_code_set(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x45\x8c\x3b\x0e\x83\x40"
      "\x0c\x44\x7b\x9f\x62\xa5\x34\x50\x65\x3c\xb0\x8b\x34\xa7\xe0\x06"
      "\x68\x15\xa5\xa5\x00\x94\xf3\xc7\x9b\x90\xe0\x9f\xec\x67\x00\x00"
      "\x60\x80\x00\x00\x36\x20\x8f\x6f\x73\xdd\xea\xeb\xb9\xa5\x0e\x7e"
      "\x8f\x20\x58\x52\x3d\x12\x20\x00\x00\x00\xfc\xa0\x97\x03\x58\x3b"
      "\xca\x90\xcb\xd6\x5d\x7b\x73\xfd\x3c\x49\x60\x31\x8e\x9b\xfe\x34"
      "\x3e\xd6\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\xd6\x67\x4b\x4d\x36\x5c\x37\x25\x34\x25\xeb\xab\xa2\x38\x42"
      "\x6c\x7f\xc0\x51\x3e\xd9\xe3\xe4\x51\xed\x0d\x39\x9f\x00\x1f\x00"
      "\x00\x00\x04\x03\x2c\x53\x2b\x00",
      232);
  struct Case { std::string_view name; std::string bytes; };
  const Case cases[] = {
      {"code set zlib refuses", lenient_code_set},
      {"every header field", full + gzip("c:1:2\n")},
      {"bad header crc", full_header(false) + body},
      {"reserved flag", std::string("\x1f\x8b\x08\x20", 4) + good.substr(4)},
      {"method 7", std::string("\x1f\x8b\x07", 3) + good.substr(3)},
      // zlib looks at a member's magic only once both bytes are there.
      {"one byte after a member", good + "g"},
      {"magic alone after a member", good + "\x1f\x8b"},
      {"zero padding", good + std::string(4, '\0')},
      {"bad length", bad_length},
      // The CRC is checked before the length is read.
      {"bad crc, length cut", bad_crc_cut},
      {"stored blocks", stored},
      {"bad stored length", bad_stored},
  };
  for (const Case& c : cases) expect_as_zlib(std::string(c.name), c.bytes);
  // full is a 30-byte header (28 literal bytes and the two-byte CRC) followed by the body, so cuts
  // 0 to 29 stop inside the header and 30 and 31 inside the deflate data.
  for (std::size_t cut = 0; cut < 32; ++cut) expect_as_zlib("full header cut at " + std::to_string(cut), full.substr(0, cut));
  // Cuts of one to eight bytes cover the trailer missing from one byte to all of it.
  for (std::size_t cut = 1; cut <= 8; ++cut) {
    expect_as_zlib("trailer cut by " + std::to_string(cut), good.substr(0, good.size() - cut));
  }
  // Damage anywhere, seeded: a flipped bit, a byte overwritten, a file cut short.
  std::mt19937 random(11);
  const std::string two = good + gzip("c:1:2\n");
  for (int i = 0; i < 300; ++i) {
    std::string bytes = two;
    std::size_t at = random() % bytes.size();
    // Truncation keeps `at` bytes, always fewer than the whole and possibly none.
    switch (i % 3) {
      case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
      case 1: bytes[at] = static_cast<char>(random()); break;
      case 2: bytes.resize(at); break;
    }
    expect_as_zlib("damage " + std::to_string(i) + " at " + std::to_string(at), bytes);
  }
}

TEST_F(TraceIo, ThreadedGzipWriterInflatesToWhatOneStreamGives) {
  // Tens of megabytes: many blocks per thread, a stretch that does not compress (deflated blocks
  // outgrow their first buffer), writes of every size, some larger than a block.
  std::string text = sample_text(600000);
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  // A 1 MiB stretch of random bytes a third of the way in gives blocks that do not compress.
  text.insert(text.size() / 3, noise);
  ASSERT_GT(text.size(), std::size_t{20} << 20);

  // Side by side in the same pieces, so that writers of the same count share their pool.
  const std::size_t thread_counts[] = {0, 3, default_gzip_threads()};
  std::vector<ByteWriterPtr> writers;
  for (std::size_t threads : thread_counts) {
    auto writer = create_file_writer(dir_ / ("t" + std::to_string(writers.size()) + ".prv.gz"), true, threads);
    ASSERT_TRUE(writer) << threads;
    writers.push_back(std::move(*writer));
  }
  // The sizes cycle, from single bytes up to 1 MiB, larger than a 256 KiB block.
  const std::size_t pieces[] = {1, 97, 5000, 300000, 70, 1 << 20, 12};
  std::size_t at = 0;
  bool flushed = false;
  for (std::size_t i = 0; at < text.size(); ++i) {
    std::string_view piece = std::string_view(text).substr(at, pieces[i % std::size(pieces)]);
    for (ByteWriterPtr& writer : writers) ASSERT_TRUE(writer->write_all(piece));
    at += piece.size();
    // One flush, once at least half the text is written, checked on every writer while the others
    // hold data.
    if (flushed || at < text.size() / 2) continue;
    // A flush leaves every byte so far in the file, readable, without a trailer.
    flushed = true;
    for (std::size_t w = 0; w < writers.size(); ++w) {
      ASSERT_TRUE(writers[w]->flush()) << thread_counts[w];
      Gunzipped so_far = gunzip(file_contents(dir_ / ("t" + std::to_string(w) + ".prv.gz")));
      EXPECT_FALSE(so_far.complete) << thread_counts[w];
      EXPECT_TRUE(so_far.data == text.substr(0, at)) << thread_counts[w];
    }
  }
  for (ByteWriterPtr& writer : writers) ASSERT_TRUE(writer->finish());

  // The single-stream file is the reference: every thread count must inflate to the same bytes.
  const std::string one_stream = gunzip(file_contents(dir_ / "t0.prv.gz")).data;
  EXPECT_TRUE(one_stream == text);
  for (std::size_t w = 0; w < writers.size(); ++w) {
    const std::string stored = file_contents(dir_ / ("t" + std::to_string(w) + ".prv.gz"));
    EXPECT_EQ(stored.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    Gunzipped plain = gunzip(stored);
    EXPECT_TRUE(plain.complete) << thread_counts[w];
    // rest counts the bytes after the first member's end; 0 means the threaded output is exactly
    // one member.
    EXPECT_EQ(plain.rest, 0u) << thread_counts[w] << ": one member, nothing after it";
    EXPECT_TRUE(plain.data == one_stream) << thread_counts[w];
  }
  ReadAll back = read_all(*open("t2.prv.gz"), 1 << 20);
  EXPECT_EQ(back.failure, "");
  EXPECT_TRUE(back.data == text);
  // A reader dropped long before the end stops its thread.
  ByteReaderPtr early = open("t1.prv.gz");
  char block[100];
  ASSERT_TRUE(early->read(block, sizeof block));
}

// Lets files grow to `bytes` only, so that a write past that fails with EFBIG (its signal
// ignored); restores both on destruction.
class FileSizeLimit {
 public:
  // The default action of SIGXFSZ ends the process; ignored, a write past the limit returns EFBIG
  // instead. Only the soft limit changes.
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // The limit is restored before the handler, so no write in between can raise the signal with its
  // default action back.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  void (*old_handler_)(int);
  rlimit old_{};
};

// 4 MiB of random bytes does not compress, so its deflated output passes the 1 MiB file limit.
TEST_F(TraceIo, WriteFailureOnACompressingThreadReachesTheWriter) {
  // Random bytes do not compress: a megabyte of them is past the limit.
  std::mt19937 random(3);
  std::string noise(4 << 20, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  // The limit is set after the noise is built and holds until the test's end, for every file
  // written below.
  FileSizeLimit limit(1 << 20);
  const auto expect_efbig = [](const support::Result<void>& result, std::string_view what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().root_os_code(), EFBIG) << what;
  };

  // A write that only hands blocks over succeeds; the flush after it reports the failure, and
  // so does every call after that.
  auto flushed = create_file_writer(dir_ / "flushed.prv.gz", true, 2);
  ASSERT_TRUE(flushed);
  ASSERT_TRUE((*flushed)->write_all(noise));
  expect_efbig((*flushed)->flush(), "flush");
  expect_efbig((*flushed)->write_all("x"), "write after the flush");
  expect_efbig((*flushed)->finish(), "finish after the flush");

  // Nothing but finish after the failure: finish reports it.
  auto finished = create_file_writer(dir_ / "finished.prv.gz", true, 2);
  ASSERT_TRUE(finished);
  ASSERT_TRUE((*finished)->write_all(noise));
  expect_efbig((*finished)->finish(), "finish");

  // Small writes: one of them reports the failure long before the data runs out, both when
  // compressing on threads and on the writing thread.
  for (std::size_t threads : {std::size_t{2}, std::size_t{0}}) {
    auto writer = create_file_writer(dir_ / "small.prv.gz", true, threads);
    ASSERT_TRUE(writer);
    std::size_t at = 0;
    support::Result<void> wrote = support::ok();
    while (at < noise.size() && (wrote = (*writer)->write_all(std::string_view(noise).substr(at, 1000)))) at += 1000;
    EXPECT_LT(at, noise.size()) << threads << ": no write failed";
    expect_efbig(wrote, "the failing write");
    expect_efbig((*writer)->write_all("x"), "the write after it");
    expect_efbig((*writer)->flush(), "flush");
    expect_efbig((*writer)->finish(), "finish");
  }
}

}  // namespace
}  // namespace prv
