#include "libs/support/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "libs/support/error.h"

namespace support {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Error::os(code);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::string> read_to_string(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::move(bytes).error();
  if (!is_utf8(*bytes)) return Error::from(std::make_unique<Utf8Error>());
  return std::move(*bytes);
}

}  // namespace support
