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

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  Fd closing{fd};
  // A regular file too large is refused before reading and is read into a string of its size
  // at once; the others (pipes, devices, which may never end) are read up to the limit into a
  // string that doubles until then.
  std::size_t capacity = 64 * 1024;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large(limit);
    capacity = static_cast<std::size_t>(info.st_size) + 1;  // one more byte to see the end
  }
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
