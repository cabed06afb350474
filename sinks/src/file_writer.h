#ifndef TAVIK_SINKS_FILE_WRITER_H
#define TAVIK_SINKS_FILE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "tavik/common/log_level.h"
#include "tavik/sinks/file_options.h"
#include "tavik/sinks/line_format.h"

namespace tavik::sinks::detail {

// The buffered line writer behind the file sinks. Lines are rendered,
// gathered in one buffer and handed to the OS as whole lines only. When the
// OS refuses them (a full disk, an I/O error), they stay buffered and go out,
// exactly once and in order, with the next write that succeeds; when the
// buffer cannot hold more, the oldest lines are dropped, counted, and
// announced by one line once writing works again. Errors are thrown as
// std::system_error naming the path. Not thread-safe: the sink locks.
class FileWriter {
 public:
  // Opens the path for appending; throws std::system_error naming it.
  FileWriter(std::filesystem::path filePath, const FileOptions& fileOptions);
  // Writes out what is buffered; what cannot be written is reported on
  // standard error, the only place left.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter(FileWriter&&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  FileWriter& operator=(FileWriter&&) = delete;

  // Renders a record's line where commit() will take it from, without
  // keeping it yet; valid until the next call of any member.
  std::string_view render(common::LogLevel level, std::string_view message);

  // Keeps a line from render(), and writes everything through when the level
  // asks for it. Throws when a write fails; the line is kept all the same,
  // unless it is longer than the buffer.
  void commit(std::string_view line, common::LogLevel level);

  // Writes out everything buffered, and syncs when the options say so.
  void flush();

  // Opens the path anew and moves to it, first writing what is buffered to
  // the old file if it can. When the path cannot be opened, throws and keeps
  // the old file.
  void reopen();

  // Writes out what it can and closes the file; the next write opens the path
  // again. Returns the write error, if any (the lines stay buffered).
  std::error_code close() noexcept;

  // Opens the path, when closed, for appending or, with truncate, emptied.
  std::error_code open(bool truncate) noexcept;

  // Bytes in the current file, counting those still buffered for it.
  [[nodiscard]] std::uint64_t fileBytes() const noexcept {
    return bytesInFile + used;
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept {
    return filePath;
  }
  [[nodiscard]] std::uint64_t droppedCount() const noexcept {
    return droppedTotal;
  }

  // Throws std::system_error for an error met with the path.
  [[noreturn]] void fail(std::error_code error, std::string_view doing) const;

 private:
  std::error_code writeBuffered() noexcept;
  // Writes the first `size` bytes of the buffer and removes what went out.
  std::error_code writeFromBuffer(std::size_t size) noexcept;
  // Writes a line that is not in the buffer, counting in `written` what
  // went out; keeps the rest in `carry` when the OS takes only part.
  std::error_code writeDirect(std::string_view line,
                              std::size_t& written) noexcept;
  // The offset just past the buffered line that starts at `from`.
  [[nodiscard]] std::size_t lineEnd(std::size_t from) const noexcept;
  void countDropped(std::uint64_t records) noexcept;
  void dropOldestUntilFree(std::size_t bytes) noexcept;

  std::filesystem::path filePath;
  FileOptions options;
  LineFormatter formatter;
  platform::AppendFile file;
  std::unique_ptr<char[]> buffer;  // NOLINT(modernize-avoid-c-arrays)
  std::size_t used = 0;
  std::uint64_t bytesInFile = 0;
  std::uint64_t droppedSinceNotice = 0;
  std::uint64_t droppedTotal = 0;
  // Lines that would not fit in the buffer's free space are rendered here.
  std::string scratch;
  // The rest of a line the OS took only part of, when the buffer does not
  // hold it; it goes out before anything else.
  std::string carry;
  // The file ends inside a line, whose rest is in `carry` or else starts
  // the buffer: neither may be dropped or preceded by another line.
  bool midLine = false;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_FILE_WRITER_H
