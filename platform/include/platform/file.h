#ifndef TAVIK_PLATFORM_FILE_H
#define TAVIK_PLATFORM_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tavik::platform {

// A file opened for appending, shared with other writers and readers: on
// POSIX with O_APPEND | O_CLOEXEC, on Windows with FILE_APPEND_DATA and every
// share mode, so other processes can read it, append to it, and rename it.
// Every write goes to the end of the file at the moment of the write, and
// goes there whole or not at all where the OS lets space be reserved first
// (Linux, on a regular file whose file system has fallocate): when its file
// system has less than 64 MiB free beyond the write, the write reserves its
// space first. Elsewhere a full disk may take part of a write. A write to a
// pipe or FIFO whose reader has gone fails with EPIPE and raises no SIGPIPE.
// Owns its descriptor; movable, not copyable. Errors come back as codes, so the
// caller can name the path.
class AppendFile {
 public:
  AppendFile() noexcept = default;
  ~AppendFile() { close(); }
  AppendFile(AppendFile&& other) noexcept
      : handle(std::exchange(other.handle, kClosed)),
        kind(std::exchange(other.kind, Kind::Other)) {}
  AppendFile& operator=(AppendFile&& other) noexcept {
    if (this != &other) {
      close();
      handle = std::exchange(other.handle, kClosed);
      kind = std::exchange(other.kind, Kind::Other);
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path for appending, creating it (not its directories); with
  // truncate, empties it first.
  static AppendFile open(const std::filesystem::path& path, bool truncate,
                         std::error_code& error) noexcept;

  // Writes the bytes at the end of the file; `written` counts what went out,
  // also when an error stops it. On a file whose space can be reserved, the
  // space for all of them is reserved first, under a lock that other
  // AppendFiles of the same file (in any process) take too, so that a full
  // disk refuses the whole write (written == 0) rather than take part of it.
  std::error_code write(const char* data, std::size_t size,
                        std::size_t& written) noexcept;

  // Asks the OS to put what was written on the storage device.
  std::error_code sync() noexcept;

  // The file's size now, as the OS reports it.
  std::uint64_t size(std::error_code& error) const noexcept;

  // Flushes the file's data to the device without locking or allocating;
  // safe in a signal handler. Errors are ignored.
  void syncQuietly() const noexcept;

  // Whether the file has lost its last name (another program removed it,
  // as a compressor does once it has copied the file), so that what is
  // written to it now can never be read. False when the OS cannot tell.
  [[nodiscard]] bool removed() const noexcept;

  // Whether both are open on the same file (not merely the same name);
  // false when the OS cannot tell.
  [[nodiscard]] bool sameFileAs(const AppendFile& other) const noexcept;

  // Whether `path` still names this regular file: false when nothing is
  // there (the file or its folder was removed or moved away) or another
  // file is; true when the OS cannot tell, and for a pipe or a device.
  [[nodiscard]] bool isAt(const std::filesystem::path& path) const noexcept;

  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return handle != kClosed; }

 private:
  // What the descriptor turned out to be when it was opened.
  enum class Kind {
    Reservable,  // a regular file whose space write() reserves first
    Regular,     // a regular file whose file system cannot reserve space
    Pipe,        // a pipe, FIFO or socket: guarded against SIGPIPE
    Other,       // a device, or anything else
  };
  static constexpr std::intptr_t kClosed = -1;
  AppendFile(std::intptr_t nativeHandle, Kind fileKind) noexcept
      : handle(nativeHandle), kind(fileKind) {}

  std::intptr_t handle = kClosed;
  Kind kind = Kind::Other;
};

// Which file: device and inode on POSIX, volume and file index on Windows;
// unknown when nothing is there.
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

// The file a path names now.
FileId fileIdOf(const std::filesystem::path& path) noexcept;

// A file opened for reading from its start, shared as AppendFile is (on
// Windows with every share mode, so that the file can be renamed or removed
// while it is read), or the process's standard input. Owns its descriptor
// (not standard input's); movable, not copyable. Errors come back as codes,
// so the caller can name the path.
class InputFile {
 public:
  InputFile() noexcept = default;
  ~InputFile() { close(); }
  InputFile(InputFile&& other) noexcept
      : handle(std::exchange(other.handle, kClosed)),
        owned(std::exchange(other.owned, false)) {}
  InputFile& operator=(InputFile&& other) noexcept {
    if (this != &other) {
      close();
      handle = std::exchange(other.handle, kClosed);
      owned = std::exchange(other.owned, false);
    }
    return *this;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  static InputFile open(const std::filesystem::path& path,
                        std::error_code& error) noexcept;
  static InputFile standardInput() noexcept;

  // Reads up to size bytes; returns how many, 0 at the end of the file (for
  // now: a file that grows has more), or of a pipe whose writer has gone.
  std::size_t read(char* data, std::size_t size,
                   std::error_code& error) noexcept;

  // The open file's identity and size now.
  [[nodiscard]] FileId id() const noexcept;
  [[nodiscard]] std::uint64_t size() const noexcept;

  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return handle != kClosed; }

 private:
  static constexpr std::intptr_t kClosed = -1;
  InputFile(std::intptr_t nativeHandle, bool own) noexcept
      : handle(nativeHandle), owned(own) {}

  std::intptr_t handle = kClosed;
  bool owned = false;
};

// Writes all the bytes to an open descriptor (a handle on Windows), looping
// over the short writes the OS may make and stopping at the first error or a
// write that takes nothing; `written` counts what went out. A pipe whose
// reader has gone makes it fail with EPIPE: SIGPIPE is blocked in the calling
// thread for the write and a SIGPIPE it raised is taken, so the program's own
// disposition of SIGPIPE is never changed or triggered.
std::error_code writeAll(std::intptr_t handle, const char* data,
                         std::size_t size, std::size_t& written) noexcept;

// Renames from to to, replacing to when it exists (a plain file).
std::error_code renameReplacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept;

// A path as UTF-8 text for messages, whatever the platform's own encoding.
std::string displayPath(const std::filesystem::path& path);

}  // namespace tavik::platform

#endif  // TAVIK_PLATFORM_FILE_H
