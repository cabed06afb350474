#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace tavik::sinks::platform {
namespace {
int descriptor(StandardStream stream) noexcept {
  return stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}
}  // namespace

bool isTerminal(StandardStream stream) noexcept {
  return ::isatty(descriptor(stream)) == 1;
}

bool enableColorCodes(StandardStream /*stream*/) noexcept { return true; }

std::error_code writeStandard(StandardStream stream, const char* data,
                              std::size_t size) noexcept {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n =
        ::write(descriptor(stream), data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {errno, std::system_category()};
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavik::sinks::platform
