/*
 * Looks up the stream's handle afresh on each call, then queries or changes its console mode, or
 * writes to it through writeAll().
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/console.h"
#include "platform/file.h"

namespace tavik::platform {
namespace {
HANDLE handleOf(StandardStream stream) noexcept {
  return ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE
                                                         : STD_ERROR_HANDLE);
}
}  // namespace

bool isTerminal(StandardStream stream) noexcept {
  DWORD mode = 0;
  // The call succeeds only on a console handle, so a redirected stream gives false.
  return ::GetConsoleMode(handleOf(stream), &mode) != 0;
}

bool enableColorCodes(StandardStream stream) noexcept {
  const HANDLE console = handleOf(stream);
  DWORD mode = 0;
  if (::GetConsoleMode(console, &mode) == 0) {
    // Not a console (a pipe or a file): the codes pass through as bytes, for
    // whatever reads them.
    return true;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
    return true;
  }
  // Adds the flag to the mode just read, keeping the other bits; a console that refuses it makes
  // this false.
  return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) !=
         0;
}

std::error_code writeStandard(StandardStream stream, const char* data,
                              std::size_t size) noexcept {
  const HANDLE handle = handleOf(stream);
  // GetStdHandle() gives null when the process has no such stream and INVALID_HANDLE_VALUE on
  // failure.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  std::size_t written = 0;
  return writeAll(reinterpret_cast<std::intptr_t>(handle), data, size, written);
}

}  // namespace tavik::platform
