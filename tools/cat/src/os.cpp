/*
 * Gives one interface for opening, reading, identifying and sizing files, with a Windows half and
 * a POSIX half of which one is compiled. A FileHandle keeps the system's handle as an integer
 * together with a flag for whether it must close it, and native() turns the integer back for each
 * call. A file's identity can be taken from a path or from an open handle in the same form, so the
 * two can be compared to see whether a path still leads to the open file.
 */
#include "os.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <limits>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tavik::cat {

#ifdef _WIN32

namespace {

HANDLE native(std::intptr_t handle) noexcept {
  return reinterpret_cast<HANDLE>(handle);
}

// Must come directly after the failed call, since a further system call may replace the thread's
// last error.
std::error_code lastError() noexcept {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

FileId idOfHandle(HANDLE file) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) == 0) {
    return {};
  }
  // The index is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1
  // and low 2 give 4294967298. The final true sets a real identity apart from the empty one
  // returned on failure.
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow,
          true};
}

// Lets other programs go on writing, renaming and deleting the file while it is open here. Without
// the write share, opening a log that its writer holds open would fail.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

FileId fileIdOf(const std::filesystem::path& path) noexcept {
  // Asks only for attributes, not data. The backup flag is what lets CreateFileW open a directory
  // as well.
  const HANDLE file =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {};
  }
  const FileId id = idOfHandle(file);
  ::CloseHandle(file);
  return id;
}

FileHandle FileHandle::open(const std::filesystem::path& path,
                            std::error_code& error) noexcept {
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = lastError();
    return {};
  }
  error.clear();
  return {reinterpret_cast<std::intptr_t>(file), true};
}

FileHandle FileHandle::standardInput() noexcept {
  // Not owned, so close() forgets the handle without closing the process's standard input.
  return {reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE)),
          false};
}

// NOLINTNEXTLINE(readability-make-member-function-const): moves the position
std::size_t FileHandle::read(char* data, std::size_t size,
                             std::error_code& error) noexcept {
  // ReadFile counts in 32 bits. Capping before the cast matters: a size of exactly 4 GiB would
  // otherwise turn into 0. Larger requests simply give a shorter read.
  const auto chunk = static_cast<DWORD>(
      std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
  DWORD n = 0;
  if (::ReadFile(native(handle), data, chunk, &n, nullptr) == 0) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) {
      error.clear();  // the writer of a pipe has gone: its end
      return 0;
    }
    // A return of 0 has two meanings, told apart by error: set for a failure, clear for the end of
    // the input.
    error = lastError();
    return 0;
  }
  error.clear();
  return n;
}

FileId FileHandle::id() const noexcept { return idOfHandle(native(handle)); }

std::uint64_t FileHandle::size() const noexcept {
  LARGE_INTEGER result{};
  if (::GetFileSizeEx(native(handle), &result) == 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(result.QuadPart);
}

// Can be called again without effect, because the first call leaves kClosed behind.
void FileHandle::close() noexcept {
  if (handle != kClosed && owned) {
    ::CloseHandle(native(handle));
  }
  handle = kClosed;
  owned = false;
}

#else

namespace {

int native(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

FileId idOf(const struct stat& info) noexcept {
  return {static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino), true};
}

}  // namespace

// stat follows symbolic links, so the identity is that of the file a link leads to.
FileId fileIdOf(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return {};
  }
  return idOf(info);
}

FileHandle FileHandle::open(const std::filesystem::path& path,
                            std::error_code& error) noexcept {
  int fd = -1;
  // A signal can interrupt open before it finishes; that is no failure of the file, so the call is
  // repeated. O_CLOEXEC keeps the descriptor from programs started through exec.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = {errno, std::generic_category()};
    return {};
  }
  error.clear();
  return {fd, true};
}

FileHandle FileHandle::standardInput() noexcept {
  return {STDIN_FILENO, false};
}

// NOLINTNEXTLINE(readability-make-member-function-const): moves the position
std::size_t FileHandle::read(char* data, std::size_t size,
                             std::error_code& error) noexcept {
  // Repeats only after an interrupting signal. A short read is returned as it is, and 0 with error
  // clear is the end of the input.
  for (;;) {
    const ssize_t n = ::read(native(handle), data, size);
    if (n >= 0) {
      error.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      error = {errno, std::generic_category()};
      return 0;
    }
  }
}

FileId FileHandle::id() const noexcept {
  struct stat info {};
  // Asks about the descriptor, not a path, so the answer stays the same after the file is renamed.
  if (::fstat(native(handle), &info) != 0) {
    return {};
  }
  return idOf(info);
}

std::uint64_t FileHandle::size() const noexcept {
  struct stat info {};
  // Pipes and terminals have no meaningful size and give 0, the same answer as an empty file or a
  // failed call.
  if (::fstat(native(handle), &info) != 0 || !S_ISREG(info.st_mode)) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

void FileHandle::close() noexcept {
  if (handle != kClosed && owned) {
    ::close(native(handle));
  }
  handle = kClosed;
  owned = false;
}

#endif

}  // namespace tavik::cat
