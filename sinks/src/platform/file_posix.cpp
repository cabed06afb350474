#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file.h"

namespace tavik::sinks::platform {
namespace {
std::error_code lastError() noexcept { return {errno, std::system_category()}; }
}  // namespace

AppendFile AppendFile::open(const std::filesystem::path& path, bool truncate,
                            std::error_code& error) noexcept {
  const int flags =
      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = lastError();
    return {};
  }
  error.clear();
  return AppendFile(fd);
}

std::error_code writeAll(std::intptr_t handle, const char* data,
                         std::size_t size, std::size_t& written) noexcept {
  written = 0;
  while (written < size) {
    const ssize_t n =
        ::write(static_cast<int>(handle), data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastError();
    }
    if (n == 0) {
      return std::make_error_code(std::errc::io_error);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Not const, though the compiler would allow it: it changes the file.
// NOLINTNEXTLINE(readability-make-member-function-const)
std::error_code AppendFile::write(const char* data, std::size_t size,
                                  std::size_t& written) noexcept {
  return writeAll(handle, data, size, written);
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the file
std::error_code AppendFile::sync() noexcept {
  if (::fsync(static_cast<int>(handle)) != 0 && errno != EINVAL) {
    // EINVAL: a device or pipe that has nothing to sync.
    return lastError();
  }
  return {};
}

std::uint64_t AppendFile::size(std::error_code& error) const noexcept {
  struct stat info {};
  if (::fstat(static_cast<int>(handle), &info) != 0) {
    error = lastError();
    return 0;
  }
  error.clear();
  return S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void AppendFile::close() noexcept {
  if (handle != kClosed) {
    // The descriptor is gone whatever close() says, even on EINTR.
    ::close(static_cast<int>(handle));
    handle = kClosed;
  }
}

std::error_code renameReplacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return lastError();
  }
  return {};
}

std::string displayPath(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace tavik::sinks::platform
