/*
 * Implements appending, reading, identity checks and renaming of files on Win32 handles stored as
 * integers. Writes go through a loop that reports how many bytes were taken, even on failure. Two
 * files count as the same when their volume serial number and file index match, whatever path led
 * to them. Most failures come back as error codes taken from the thread's last Win32 error, but
 * the identity and deletion checks fold a failed query into their plain result.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/file.h"

namespace tavik::platform {
namespace {

// Must run before any other Win32 call on this thread, since that call may overwrite the
// last-error value.
std::error_code lastError() noexcept {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE native(std::intptr_t handle) noexcept {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

AppendFile AppendFile::open(const std::filesystem::path& path, bool truncate,
                            std::error_code& error) noexcept {
  // Append-only access makes every write land at the end of the file, as
  // O_APPEND does; the share modes let other processes read, append, and
  // rename or delete the file while it is open.
  const HANDLE file = ::CreateFileW(
      path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null.
  if (file == INVALID_HANDLE_VALUE) {
    error = lastError();
    return {};
  }
  AppendFile result(reinterpret_cast<std::intptr_t>(file), Kind::Other);
  if (truncate) {
    // Append-only handles cannot truncate; a second, brief handle can.
    const HANDLE writer =
        ::CreateFileW(path.c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A newly opened handle has its file pointer at 0, so SetEndOfFile cuts the file to zero
    // length.
    if (writer == INVALID_HANDLE_VALUE || ::SetEndOfFile(writer) == 0) {
      // Taken before CloseHandle, which could replace the code.
      error = lastError();
      if (writer != INVALID_HANDLE_VALUE) {
        ::CloseHandle(writer);
      }
      return {};
    }
    ::CloseHandle(writer);
  }
  error.clear();
  return result;
}

// On an error, written still holds the bytes that went out before it, so a caller can resume at
// data + written. A size of 0 succeeds without calling WriteFile.
std::error_code writeAll(std::intptr_t handle, const char* data,
                         std::size_t size, std::size_t& written) noexcept {
  written = 0;
  while (written < size) {
    const std::size_t left = size - written;
    // WriteFile takes a 32-bit count, so larger buffers go in pieces: 5368709120 bytes become a
    // request for 4294967295 and, if that is taken whole, one for 1073741825.
    const DWORD chunk =
        static_cast<DWORD>(left < std::numeric_limits<DWORD>::max()
                               ? left
                               : std::numeric_limits<DWORD>::max());
    DWORD n = 0;
    if (::WriteFile(native(handle), data + written, chunk, &n, nullptr) == 0) {
      return lastError();
    }
    // A successful call that took nothing would otherwise repeat this loop forever.
    if (n == 0) {
      return std::make_error_code(std::errc::io_error);
    }
    written += n;
  }
  return {};
}

// Windows cannot reserve space past the end of a file without moving the end,
// so nothing is reserved here: a write that a full disk cuts short leaves
// the rest to the caller.
std::error_code AppendFile::write(const char* data, std::size_t size,
                                  std::size_t& written) noexcept {
  return writeAll(handle, data, size, written);
}

std::error_code AppendFile::sync() noexcept {
  if (::FlushFileBuffers(native(handle)) == 0) {
    return lastError();
  }
  return {};
}

void AppendFile::syncQuietly() const noexcept {
  if (handle != kClosed) {
    ::FlushFileBuffers(native(handle));
  }
}

// A closed handle or a failed query gives false, so true means that the system confirmed a pending
// deletion or a link count of zero.
bool AppendFile::removed() const noexcept {
  FILE_STANDARD_INFO info{};
  return handle != kClosed &&
         ::GetFileInformationByHandleEx(native(handle), FileStandardInfo, &info,
                                        sizeof info) != 0 &&
         (info.DeletePending != FALSE || info.NumberOfLinks == 0);
}

// Any failed query gives false here, whereas isAt() answers true when it cannot compare.
bool AppendFile::sameFileAs(const AppendFile& other) const noexcept {
  BY_HANDLE_FILE_INFORMATION mine{};
  BY_HANDLE_FILE_INFORMATION theirs{};
  return handle != kClosed && other.handle != kClosed &&
         ::GetFileInformationByHandle(native(handle), &mine) != 0 &&
         ::GetFileInformationByHandle(native(other.handle), &theirs) != 0 &&
         mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == theirs.nFileIndexHigh &&
         mine.nFileIndexLow == theirs.nFileIndexLow;
}

// Answers false only on evidence that the path no longer leads to this file; closed handles,
// pipes, consoles and failed queries all give true.
bool AppendFile::isAt(const std::filesystem::path& path) const noexcept {
  if (handle == kClosed || ::GetFileType(native(handle)) != FILE_TYPE_DISK) {
    return true;
  }
  // Has to come before the path is opened: opening a file whose deletion is pending can fail with
  // access denied, which the check below would take for still being there.
  if (removed()) {
    return false;  // deleted, and gone once the last handle closes
  }
  // No access asked, so that no share mode of another opener is in the way.
  const HANDLE there = ::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (there == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Only a missing file or directory proves the file has moved; a denied access, for instance,
    // proves nothing.
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION mine{};
  BY_HANDLE_FILE_INFORMATION theirs{};
  const bool same = ::GetFileInformationByHandle(native(handle), &mine) == 0 ||
                    ::GetFileInformationByHandle(there, &theirs) == 0 ||
                    (mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
                     mine.nFileIndexHigh == theirs.nFileIndexHigh &&
                     mine.nFileIndexLow == theirs.nFileIndexLow);
  ::CloseHandle(there);
  return same;
}

namespace {
FileId idOfHandle(HANDLE file) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) == 0) {
    return {};
  }
  // The index is widened to 64 bits before the shift, which would be undefined on 32 bits. High 1
  // and low 2 give 0x100000002.
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow,
          true};
}
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}  // namespace

FileId fileIdOf(const std::filesystem::path& path) noexcept {
  // Reading attributes is enough for the query, and backup semantics let a directory be opened
  // too.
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

InputFile InputFile::open(const std::filesystem::path& path,
                          std::error_code& error) noexcept {
  // Every share mode, so that a sink can rename the file while it is read.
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

InputFile InputFile::standardInput() noexcept {
  // Marked as not owned, so close() forgets the handle but leaves the process's standard input
  // open.
  return InputFile(
      reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE)), false);
}

// Returns at most one ReadFile's worth, which may be less than size. Zero with a clear error means
// the end when size was not 0.
std::size_t InputFile::read(char* data, std::size_t size,
                            std::error_code& error) noexcept {
  const DWORD chunk = static_cast<DWORD>(
      std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
  DWORD n = 0;
  if (::ReadFile(native(handle), data, chunk, &n, nullptr) == 0) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) {
      error.clear();  // the writer of a pipe has gone: its end
      return 0;
    }
    error = lastError();
    return 0;
  }
  error.clear();
  return n;
}

FileId InputFile::id() const noexcept { return idOfHandle(native(handle)); }

// A failed query gives 0, just as an empty file does.
std::uint64_t InputFile::size() const noexcept {
  LARGE_INTEGER result{};
  if (::GetFileSizeEx(native(handle), &result) == 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(result.QuadPart);
}

// Resetting both fields makes a second call do nothing.
void InputFile::close() noexcept {
  if (handle != kClosed && owned) {
    ::CloseHandle(native(handle));
  }
  handle = kClosed;
  owned = false;
}

std::uint64_t AppendFile::size(std::error_code& error) const noexcept {
  LARGE_INTEGER result{};
  if (::GetFileSizeEx(native(handle), &result) == 0) {
    error = lastError();
    return 0;
  }
  error.clear();
  return static_cast<std::uint64_t>(result.QuadPart);
}

void AppendFile::close() noexcept {
  if (handle != kClosed) {
    ::CloseHandle(native(handle));
    handle = kClosed;
  }
}

std::error_code renameReplacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) noexcept {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy
  // and delete.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    return lastError();
  }
  return {};
}

std::string displayPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) {
    return {};
  }
  // The first call only measures. Because the length is passed explicitly, no terminating null is
  // counted or written.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                           static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                        text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace tavik::platform
