#ifndef TAVIK_SINKS_FILE_TARGET_H
#define TAVIK_SINKS_FILE_TARGET_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.h"

namespace tavik::sinks::detail {

// The file a sink appends to, at its path: opened when needed, counting the
// bytes in it, and keeping the rest of a line the OS took only part of, to
// go out before anything else (to this file, or whole to the next one).
// Errors come back as codes; fail() throws them naming the path. Not
// thread-safe: the sink's lock guards it.
class FileTarget {
 public:
  explicit FileTarget(std::filesystem::path filePath);

  [[nodiscard]] const std::filesystem::path& path() const noexcept {
    return where;
  }

  // Opens the path for appending when no file is open (emptying it with
  // `truncate`); what is there counts.
  std::error_code open(bool truncate) noexcept;
  void close() noexcept;

  // Writes bytes of whole lines; `written` counts what went out.
  std::error_code write(const char* data, std::size_t size,
                        std::size_t& written) noexcept;
  // Writes one line; when the OS takes only part, keeps the rest.
  std::error_code writeLine(std::string_view line,
                            std::size_t& written) noexcept;
  // Keeps a line the OS cut at `written` bytes, so that its rest goes out
  // before anything else; false when there is no memory for it.
  bool keepCut(std::string_view line, std::size_t written) noexcept;
  // Writes the rest of a cut line, if there is one.
  std::error_code finishCut() noexcept;
  [[nodiscard]] std::size_t cutLeft() const noexcept {
    return carry.size() - carryDone;
  }

  // Opens the path anew and moves to that file; what the old one was still
  // to get of a cut line goes to the new one whole. `keepOld` runs first,
  // with the old file still open, when toOld says the buffered lines belong
  // to it. Throws, naming the path, when the path cannot be opened, and then
  // keeps the old file.
  enum class Buffered { ToOldFile, ToFileAtPath };
  template <typename WriteOut>
  void reopen(Buffered buffered, WriteOut&& writeOut);

  // Whether the path still names the file open (true when none is open, or
  // when the OS cannot tell).
  [[nodiscard]] bool pathNamesFile() const noexcept { return file.isAt(where); }
  // Whether the file open has lost its last name, so that what is written
  // to it can never be read.
  [[nodiscard]] bool fileRemoved() const noexcept { return file.removed(); }

  [[nodiscard]] std::uint64_t bytes() const noexcept { return inFile; }
  std::error_code sync() noexcept { return file.sync(); }
  void syncQuietly() const noexcept { file.syncQuietly(); }

  // In a fork() child: the descriptor is shared with the parent, and with
  // it the lock that keeps appenders apart; the child opens the file anew
  // when it writes, and the rest of a cut line is the parent's to write.
  void forgetInChild() noexcept;

  // Throws std::system_error for an error met with the path.
  [[noreturn]] void fail(std::error_code error, std::string_view doing) const;

 private:
  platform::AppendFile openAnew(std::uint64_t& size);
  void adopt(platform::AppendFile opened, std::uint64_t size) noexcept;
  [[nodiscard]] bool oldFileTakes(Buffered buffered,
                                  const platform::AppendFile& opened) const;

  std::filesystem::path where;
  platform::AppendFile file;
  std::uint64_t inFile = 0;
  // A line the OS took only part of: its first carryDone bytes are in the
  // file.
  std::string carry;
  std::size_t carryDone = 0;
};

template <typename WriteOut>
void FileTarget::reopen(Buffered buffered, WriteOut&& writeOut) {
  std::uint64_t size = 0;
  platform::AppendFile opened = openAnew(size);
  // What is buffered belongs to the old file when it still takes it;
  // otherwise it goes to the new one. A line the old file holds only part
  // of goes to the new one whole.
  if (oldFileTakes(buffered, opened)) {
    writeOut();
  }
  adopt(std::move(opened), size);
}

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_FILE_TARGET_H
