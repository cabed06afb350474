#ifndef TAVIK_CAT_OS_H
#define TAVIK_CAT_OS_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

// What tavik-cat needs of the OS beyond the platform layer: files read while
// others rename them, and which file a path names now. POSIX and Win32.
namespace tavik::cat {

// Which file: device and inode on POSIX, volume and file index on Windows.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool known = false;

  friend bool operator==(const FileId& a, const FileId& b) noexcept {
    return a.known == b.known && a.device == b.device && a.index == b.index;
  }
  friend bool operator!=(const FileId& a, const FileId& b) noexcept {
    return !(a == b);
  }
};

// The file a path names now; unknown when nothing is there.
FileId fileIdOf(const std::filesystem::path& path) noexcept;

// A file open for reading from its start, shared with writers (on Windows
// with every share mode, so that a sink may rename or remove it meanwhile),
// or standard input. Owns its descriptor (not standard input's); movable,
// not copyable. Errors come back as codes, for the caller to name the path.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& other) noexcept
      : handle(std::exchange(other.handle, kClosed)),
        owned(std::exchange(other.owned, false)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle = std::exchange(other.handle, kClosed);
      owned = std::exchange(other.owned, false);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  static FileHandle open(const std::filesystem::path& path,
                         std::error_code& error) noexcept;
  static FileHandle standardInput() noexcept;

  // Up to size bytes; 0 at the end (for now: a file that grows has more).
  std::size_t read(char* data, std::size_t size,
                   std::error_code& error) noexcept;
  // The open file's identity and size now.
  [[nodiscard]] FileId id() const noexcept;
  [[nodiscard]] std::uint64_t size() const noexcept;

  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return handle != kClosed; }

 private:
  static constexpr std::intptr_t kClosed = -1;
  FileHandle(std::intptr_t native, bool own) noexcept
      : handle(native), owned(own) {}

  std::intptr_t handle = kClosed;
  bool owned = false;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_OS_H
