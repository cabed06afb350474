#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "platform/file.h"

namespace tavik::platform {
namespace {

std::error_code lastError() noexcept { return {errno, std::system_category()}; }

int native(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

std::error_code writeLoop(int fd, const char* data, std::size_t size,
                          std::size_t& written) noexcept {
  written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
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

// Blocks SIGPIPE in this thread while it lives, and takes a SIGPIPE that the
// guarded writes raised, so that a pipe whose reader has gone gives EPIPE
// without the signal. A SIGPIPE that was pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending =
        ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked) {
      return;
    }
    if (raised && !wasPending) {
      const timespec noWait{};
      while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 &&
             errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  SigpipeGuard(SigpipeGuard&&) = delete;
  SigpipeGuard& operator=(SigpipeGuard&&) = delete;

  void noteError(const std::error_code& error) noexcept {
    raised = raised || error == std::errc::broken_pipe;
  }

 private:
  sigset_t pipeOnly{};
  sigset_t saved{};
  bool wasPending = false;
  bool blocked = false;
  bool raised = false;
};

// Holds an advisory lock on the whole file, which every AppendFile of the
// same file takes around its reservation and write, in this process or
// another; without it another appender could fill the space reserved for
// this write before the write is made.
class AppendLock {
 public:
  explicit AppendLock(int descriptor) noexcept : fd(descriptor) {
    int status = -1;
    do {
      status = ::flock(fd, LOCK_EX);
    } while (status != 0 && errno == EINTR);
    locked = status == 0;  // no lock (ENOLCK): reserve all the same
  }
  ~AppendLock() {
    if (locked) {
      ::flock(fd, LOCK_UN);
    }
  }
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  AppendLock(AppendLock&&) = delete;
  AppendLock& operator=(AppendLock&&) = delete;

 private:
  int fd;
  bool locked = false;
};

// While the file system has this much more free than a write needs, no
// other writer can fill it in the instant the write takes, and the write
// goes out without a reservation: reserving makes the file system allocate
// at once what it would otherwise allocate lazily, which costs more than the
// write itself.
constexpr std::uint64_t kAmpleRoom = std::uint64_t{64} << 20U;

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a size
bool roomIsAmple(int fd, std::size_t size) noexcept {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) {
    return false;
  }
  const std::uint64_t free =
      static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  return free >= size + kAmpleRoom;
}

enum class Reserved { Yes, Unsupported, Failed };

// Reserves the size bytes after the current end of the file without moving
// the end, so that the write that follows cannot run out of space half way.
Reserved reserve(int fd, std::size_t size, std::error_code& error) noexcept {
#if defined(__linux__)
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = lastError();
    return Reserved::Failed;
  }
  int status = -1;
  do {
    status = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, info.st_size,
                         static_cast<off_t>(size));
  } while (status != 0 && errno == EINTR);
  if (status == 0) {
    return Reserved::Yes;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ||
      errno == ENODEV) {
    return Reserved::Unsupported;
  }
  error = lastError();
  return Reserved::Failed;
#else
  static_cast<void>(fd);
  static_cast<void>(size);
  static_cast<void>(error);
  return Reserved::Unsupported;
#endif
}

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
  struct stat info {};
  Kind kind = Kind::Other;
  if (::fstat(fd, &info) == 0) {
    if (S_ISREG(info.st_mode)) {
      kind = Kind::Reservable;
    } else if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
      kind = Kind::Pipe;
    }
  }
  error.clear();
  return {fd, kind};
}

std::error_code writeAll(std::intptr_t handle, const char* data,
                         std::size_t size, std::size_t& written) noexcept {
  SigpipeGuard guard;
  std::error_code error = writeLoop(native(handle), data, size, written);
  guard.noteError(error);
  return error;
}

std::error_code AppendFile::write(const char* data, std::size_t size,
                                  std::size_t& written) noexcept {
  written = 0;
  switch (kind) {
    case Kind::Pipe:
      return writeAll(handle, data, size, written);
    case Kind::Regular:
    case Kind::Other:
      return writeLoop(native(handle), data, size, written);
    case Kind::Reservable:
      break;
  }
  if (roomIsAmple(native(handle), size)) {
    return writeLoop(native(handle), data, size, written);
  }
  const AppendLock lock(native(handle));
  std::error_code error;
  switch (reserve(native(handle), size, error)) {
    case Reserved::Failed:
      return error;
    case Reserved::Unsupported:
      kind = Kind::Regular;
      break;
    case Reserved::Yes:
      break;
  }
  return writeLoop(native(handle), data, size, written);
}

// NOLINTNEXTLINE(readability-make-member-function-const): changes the file
std::error_code AppendFile::sync() noexcept {
  if (::fsync(native(handle)) != 0 && errno != EINVAL) {
    // EINVAL: a device or pipe that has nothing to sync.
    return lastError();
  }
  return {};
}

void AppendFile::syncQuietly() const noexcept {
  if (handle != kClosed) {
    ::fsync(native(handle));
  }
}

bool AppendFile::removed() const noexcept {
  struct stat info {};
  return handle != kClosed && ::fstat(native(handle), &info) == 0 &&
         S_ISREG(info.st_mode) && info.st_nlink == 0;
}

bool AppendFile::sameFileAs(const AppendFile& other) const noexcept {
  struct stat mine {};
  struct stat theirs {};
  return handle != kClosed && other.handle != kClosed &&
         ::fstat(native(handle), &mine) == 0 &&
         ::fstat(native(other.handle), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

bool AppendFile::isAt(const std::filesystem::path& path) const noexcept {
  if (handle == kClosed ||
      (kind != Kind::Reservable && kind != Kind::Regular)) {
    return true;
  }
  struct stat mine {};
  struct stat there {};
  if (::fstat(native(handle), &mine) != 0) {
    return true;
  }
  if (::stat(path.c_str(), &there) != 0) {
    return errno != ENOENT && errno != ENOTDIR;
  }
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

namespace {
FileId idOf(const struct stat& info) noexcept {
  return {static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino), true};
}
}  // namespace

FileId fileIdOf(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return {};
  }
  return idOf(info);
}

InputFile InputFile::open(const std::filesystem::path& path,
                          std::error_code& error) noexcept {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = lastError();
    return {};
  }
  error.clear();
  return {fd, true};
}

InputFile InputFile::standardInput() noexcept { return {STDIN_FILENO, false}; }

// NOLINTNEXTLINE(readability-make-member-function-const): moves the position
std::size_t InputFile::read(char* data, std::size_t size,
                            std::error_code& error) noexcept {
  for (;;) {
    const ssize_t n = ::read(native(handle), data, size);
    if (n >= 0) {
      error.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      error = lastError();
      return 0;
    }
  }
}

FileId InputFile::id() const noexcept {
  struct stat info {};
  if (::fstat(native(handle), &info) != 0) {
    return {};
  }
  return idOf(info);
}

std::uint64_t InputFile::size() const noexcept {
  struct stat info {};
  if (::fstat(native(handle), &info) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

void InputFile::close() noexcept {
  if (handle != kClosed && owned) {
    ::close(native(handle));
  }
  handle = kClosed;
  owned = false;
}

std::uint64_t AppendFile::size(std::error_code& error) const noexcept {
  struct stat info {};
  if (::fstat(native(handle), &info) != 0) {
    error = lastError();
    return 0;
  }
  error.clear();
  return S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void AppendFile::close() noexcept {
  if (handle != kClosed) {
    // The descriptor is gone whatever close() says, even on EINTR.
    ::close(native(handle));
    handle = kClosed;
    kind = Kind::Other;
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

}  // namespace tavik::platform
