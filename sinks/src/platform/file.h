#ifndef TAVIK_SINKS_PLATFORM_FILE_H
#define TAVIK_SINKS_PLATFORM_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tavik::sinks::platform {

// A file opened for appending, shared with other writers and readers: on
// POSIX with O_APPEND | O_CLOEXEC, on Windows with FILE_APPEND_DATA and every
// share mode, so other processes can read it, append to it, and rename it.
// Every write goes to the end of the file at the moment of the write. Owns
// its descriptor; movable, not copyable. Errors come back as codes, so the
// caller can name the path.
class AppendFile {
 public:
  AppendFile() noexcept = default;
  ~AppendFile() { close(); }
  AppendFile(AppendFile&& other) noexcept
      : handle(std::exchange(other.handle, kClosed)) {}
  AppendFile& operator=(AppendFile&& other) noexcept {
    if (this != &other) {
      close();
      handle = std::exchange(other.handle, kClosed);
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path for appending, creating it (not its directories); with
  // truncate, empties it first.
  static AppendFile open(const std::filesystem::path& path, bool truncate,
                         std::error_code& error) noexcept;

  // Writes the bytes at the end of the file, with one system call unless the
  // OS takes fewer bytes than offered; `written` counts what went out, also
  // when an error stops it.
  std::error_code write(const char* data, std::size_t size,
                        std::size_t& written) noexcept;

  // Asks the OS to put what was written on the storage device.
  std::error_code sync() noexcept;

  // The file's size now, as the OS reports it.
  std::uint64_t size(std::error_code& error) const noexcept;

  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return handle != kClosed; }

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit AppendFile(std::intptr_t nativeHandle) noexcept
      : handle(nativeHandle) {}

  std::intptr_t handle = kClosed;
};

// Writes all the bytes to an open descriptor (a handle on Windows), looping
// over the short writes the OS may make and stopping at the first error or a
// write that takes nothing; `written` counts what went out.
std::error_code writeAll(std::intptr_t handle, const char* data,
                         std::size_t size, std::size_t& written) noexcept;

// Renames from to to, replacing to when it exists (a plain file).
std::error_code renameReplacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept;

// A path as UTF-8 text for messages, whatever the platform's own encoding.
std::string displayPath(const std::filesystem::path& path);

}  // namespace tavik::sinks::platform

#endif  // TAVIK_SINKS_PLATFORM_FILE_H
