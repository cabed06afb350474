#include "file_writer.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace tavik::sinks::detail {

using common::LogLevel;

FileWriter::FileWriter(std::filesystem::path path,
                       const FileOptions& fileOptions)
    : filePath(std::move(path)),
      options(fileOptions),
      formatter(LineOptions{fileOptions.timestamps}),
      buffer(std::make_unique<char[]>(  // NOLINT(modernize-avoid-c-arrays)
          fileOptions.bufferBytes)) {
  if (const std::error_code error = open(false)) {
    fail(error, "cannot open");
  }
}

FileWriter::~FileWriter() {
  const std::uint64_t pending = used + carry.size();
  const std::uint64_t dropped = droppedSinceNotice;
  if (const std::error_code error = close()) {
    // Nothing can be thrown from here, and these records would otherwise
    // vanish without a word.
    std::fprintf(stderr,
                 "tavik: %llu bytes of log lines (and %llu records dropped "
                 "before them) could not be written to \"%s\": %s\n",
                 static_cast<unsigned long long>(pending),
                 static_cast<unsigned long long>(dropped),
                 platform::displayPath(filePath).c_str(),
                 error.message().c_str());
  }
}

void FileWriter::fail(std::error_code error, std::string_view doing) const {
  std::string what(doing);
  what += " \"";
  what += platform::displayPath(filePath);
  what += '"';
  throw std::system_error(error, what);
}

std::error_code FileWriter::open(bool truncate) noexcept {
  if (file.isOpen()) {
    return {};
  }
  std::error_code error;
  platform::AppendFile opened =
      platform::AppendFile::open(filePath, truncate, error);
  if (error) {
    return error;
  }
  const std::uint64_t size = opened.size(error);
  if (error) {
    return error;
  }
  file = std::move(opened);
  bytesInFile = size;
  return {};
}

std::error_code FileWriter::close() noexcept {
  const std::error_code error = writeBuffered();
  file.close();
  bytesInFile = 0;
  return error;
}

std::string_view FileWriter::render(LogLevel level, std::string_view message) {
  const std::size_t room = LineFormatter::maxLineSize(message.size());
  if (room > options.bufferBytes - used && room <= options.bufferBytes) {
    // Make room to render in place. Should the OS refuse the lines, they
    // stay, and the write that needs them gone reports it.
    static_cast<void>(writeBuffered());
  }
  char* out = nullptr;
  if (room <= options.bufferBytes - used) {
    out = buffer.get() + used;
  } else {
    if (scratch.size() < room) {
      scratch.resize(room);
    }
    out = scratch.data();
  }
  return {out, formatter.format(level, message, out)};
}

void FileWriter::commit(std::string_view line, LogLevel level) {
  char* const start = buffer.get();
  const bool inBuffer =
      line.data() >= start && line.data() < start + options.bufferBytes;
  if (line.size() > options.bufferBytes - used) {
    // The line does not fit after what is buffered: hand that to the OS
    // first, and keep the line where it is until then.
    if (inBuffer) {
      scratch.assign(line);
      line = scratch;
    }
    const std::error_code error = writeBuffered();
    if (!error && line.size() > options.bufferBytes) {
      // Too long for any buffer: on its own, straight to the OS.
      std::size_t written = 0;
      if (const std::error_code directError = writeDirect(line, written)) {
        if (written == 0) {
          countDropped(1);
        }
        fail(directError, "cannot write to");
      }
      return;
    }
    if (error) {
      // The file takes nothing now: make room by dropping the oldest lines,
      // or drop this one when it cannot fit.
      dropOldestUntilFree(line.size());
      if (line.size() > options.bufferBytes - used) {
        countDropped(1);
      } else {
        std::memcpy(start + used, line.data(), line.size());
        used += line.size();
      }
      fail(error, "cannot write to");
    }
    std::memcpy(start + used, line.data(), line.size());
  } else if (line.data() != start + used) {
    std::memmove(start + used, line.data(), line.size());
  }
  used += line.size();
  if (static_cast<std::int32_t>(level) >=
      static_cast<std::int32_t>(options.flushLevel)) {
    if (const std::error_code error = writeBuffered()) {
      fail(error, "cannot write to");
    }
  }
}

void FileWriter::flush() {
  if (const std::error_code error = writeBuffered()) {
    fail(error, "cannot write to");
  }
  if (options.syncOnFlush) {
    if (const std::error_code error = file.sync()) {
      fail(error, "cannot sync");
    }
  }
}

void FileWriter::reopen() {
  std::error_code error;
  platform::AppendFile opened =
      platform::AppendFile::open(filePath, false, error);
  std::uint64_t size = 0;
  if (!error) {
    size = opened.size(error);
  }
  if (error) {
    fail(error, "cannot reopen");
  }
  // What is buffered belongs to the old file when it still takes it;
  // otherwise it goes to the new one.
  static_cast<void>(writeBuffered());
  file = std::move(opened);
  bytesInFile = size;
  if (const std::error_code writeError = writeBuffered()) {
    fail(writeError, "cannot write to");
  }
}

std::error_code FileWriter::writeBuffered() noexcept {
  if (std::error_code error = open(false)) {
    return error;
  }
  // First the rest of a line the OS took only part of, so that the file's
  // lines stay whole.
  if (!carry.empty()) {
    std::size_t written = 0;
    const std::error_code error =
        file.write(carry.data(), carry.size(), written);
    bytesInFile += written;
    carry.erase(0, written);
    if (error) {
      return error;
    }
    midLine = false;
  }
  if (midLine) {
    if (std::error_code error = writeFromBuffer(lineEnd(0))) {
      return error;
    }
  }
  if (droppedSinceNotice != 0) {
    // The notice goes before the lines kept, since the lines dropped were
    // older than they are.
    std::array<char, 64> text{};
    const int length = std::snprintf(
        text.data(), text.size(), "%llu log %s dropped after write errors",
        static_cast<unsigned long long>(droppedSinceNotice),
        droppedSinceNotice == 1 ? "record" : "records");
    std::array<char, LineFormatter::maxLineSize(text.size())> line{};
    const std::size_t size = formatter.format(
        LogLevel::Warn,
        std::string_view(text.data(), static_cast<std::size_t>(length)),
        line.data());
    std::size_t written = 0;
    const std::error_code error = writeDirect({line.data(), size}, written);
    if (written != 0) {
      droppedSinceNotice = 0;  // the notice, or its start, is out
    }
    if (error) {
      return error;
    }
  }
  return used == 0 ? std::error_code() : writeFromBuffer(used);
}

std::error_code FileWriter::writeFromBuffer(std::size_t size) noexcept {
  std::size_t written = 0;
  const std::error_code error = file.write(buffer.get(), size, written);
  bytesInFile += written;
  if (written != 0) {
    midLine = buffer[written - 1] != '\n';
  }
  // Whatever went out must never go out again; the rest waits.
  std::memmove(buffer.get(), buffer.get() + written, used - written);
  used -= written;
  return error;
}

std::error_code FileWriter::writeDirect(std::string_view line,
                                        std::size_t& written) noexcept {
  const std::error_code error = file.write(line.data(), line.size(), written);
  bytesInFile += written;
  if (!error || written == 0) {
    return error;
  }
  // Part of the line is in the file: its rest must follow before anything
  // else, whatever the buffer holds then.
  try {
    carry.assign(line.substr(written));
    midLine = true;
  } catch (const std::bad_alloc&) {
    countDropped(1);
  }
  return error;
}

std::size_t FileWriter::lineEnd(std::size_t from) const noexcept {
  const void* newline = std::memchr(buffer.get() + from, '\n', used - from);
  return newline == nullptr
             ? used
             : static_cast<std::size_t>(static_cast<const char*>(newline) -
                                        buffer.get()) +
                   1;
}

void FileWriter::countDropped(std::uint64_t records) noexcept {
  droppedSinceNotice += records;
  droppedTotal += records;
}

void FileWriter::dropOldestUntilFree(std::size_t bytes) noexcept {
  // The rest of a line the file holds the start of is never dropped.
  const std::size_t keep = midLine && carry.empty() ? lineEnd(0) : 0;
  std::size_t cut = keep;
  while (options.bufferBytes - (used - (cut - keep)) < bytes && cut < used) {
    cut = lineEnd(cut);
    countDropped(1);
  }
  char* const start = buffer.get();
  std::memmove(start + keep, start + cut, used - cut);
  used -= cut - keep;
}

}  // namespace tavik::sinks::detail
