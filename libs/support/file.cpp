#include "libs/support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "libs/support/error.h"
#include "libs/support/program.h"

namespace support {

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t mib = 1024 * 1024;
  if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Error too_large(std::size_t limit) { return Error::msg("file larger than " + size_text(limit)); }

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

Error special_file(const std::filesystem::path& path, std::string_view kind) {
  std::string message = lossy_utf8(path.native());
  message += ' ';
  message += kind;
  return Error::msg(std::move(message));
}

}  // namespace

std::optional<std::string_view> special_file_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is a device";
}

Result<void> refuse_special_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ok();
  if (auto kind = special_file_kind(info.st_mode)) return special_file(path, *kind);
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO is refused at once instead of waited on for a writer; no
  // terminal becomes the process's own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A socket opens for no one (ENXIO): saying what it is tells more.
    Error failure = Error::last_os_error();
    if (auto refused = refuse_special_file(path); !refused) return std::move(refused).error();
    return failure;
  }
  Fd closing{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::last_os_error();
  if (auto kind = special_file_kind(info.st_mode)) return special_file(path, *kind);
  // Refused before reading when too large, and read into a string of its size at once. A file
  // that grows meanwhile, or a kernel file that tells no size, is read on up to the limit.
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large(limit);
  const std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;  // one more byte to see the end
  try {
    std::string text(capacity, '\0');
    std::size_t size = 0;
    for (;;) {
      if (size == text.size()) {
        if (text.size() > limit) return too_large(limit);
        text.resize(std::min(text.size() * 2, limit + 1));
      }
      const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::last_os_error();
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
      if (size > limit) return too_large(limit);
    }
    text.resize(size);
    return text;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<std::string> read_to_string(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read_file(path, limit);
  if (!bytes) return std::move(bytes).error();
  if (!is_utf8(*bytes)) return Error::from(std::make_unique<Utf8Error>());
  return std::move(*bytes);
}

}  // namespace support
