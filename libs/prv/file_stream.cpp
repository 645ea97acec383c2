/*
 * Plain files read and written through raw descriptors: write_fd and read_fd wrap the system
 * calls, FileReader passes reads through and remembers the first failure, and FileWriter hands
 * each block from ByteWriter's buffer to write_fd and closes the descriptor when it completes.
 */
#include "libs/prv/file_stream.h"

#include <cerrno>
#include <climits>
#include <memory>

namespace prv::internal {

using support::Error;
using support::Result;

Result<void> write_fd(int fd, const void* bytes, std::size_t size) {
  const char* data = static_cast<const char*>(bytes);
  while (size > 0) {
    // Each call asks for at most SSIZE_MAX bytes so the count fits the result type; a short write
    // just goes around the loop again from where it stopped.
    ssize_t n = ::write(fd, data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return support::ok();
}

Result<std::size_t> read_fd(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size < SSIZE_MAX ? size : SSIZE_MAX);
    // A result of 0 is the end of the file and is returned like any count.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::last_os_error();
  }
}

namespace {

class FileReader final : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* data, std::size_t size) override {
    // Once a read has failed, later reads return that error without touching the descriptor again.
    if (failure_.failed()) return failure_.error();
    auto n = read_fd(fd_.get(), data, size);
    if (!n) failure_.set(n.error());
    return n;
  }

 private:
  UniqueFd fd_;
  StickyFailure failure_;
};

class FileWriter final : public ByteWriter {
 public:
  explicit FileWriter(int fd) : ByteWriter(write_buffer_size), fd_(fd) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() override { finish_on_drop(); }

 protected:
  Result<void> consume(std::string_view block) override { return write_fd(fd_.get(), block.data(), block.size()); }
  Result<void> sync() override { return support::ok(); }
  // The descriptor is closed explicitly here, so a failing close becomes the writer's result
  // rather than being dropped by UniqueFd's destructor.
  Result<void> complete() override { return fd_.close(); }

 private:
  UniqueFd fd_;
};

}  // namespace

ByteReaderPtr make_file_reader(int fd) { return std::make_unique<FileReader>(fd); }

ByteWriterPtr make_file_writer(int fd) { return std::make_unique<FileWriter>(fd); }

}  // namespace prv::internal
