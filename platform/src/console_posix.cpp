/*
 * Maps each standard stream to its descriptor and passes that to isatty() or writeAll(), whose
 * loop covers short writes.
 */
#include <unistd.h>

#include "platform/console.h"
#include "platform/file.h"

namespace tavik::platform {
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
  // The count is dropped, so after an error the caller cannot tell how much went out.
  return writeAll(descriptor(stream), data, size, written);
}

}  // namespace tavik::platform
