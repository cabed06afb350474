#include "file_target.h"

#include <new>
#include <utility>

namespace tavik::sinks::detail {

FileTarget::FileTarget(std::filesystem::path filePath)
    : where(std::move(filePath)) {}

std::error_code FileTarget::open(bool truncate) noexcept {
  if (file.isOpen()) {
    return {};
  }
  std::error_code error;
  platform::AppendFile opened =
      platform::AppendFile::open(where, truncate, error);
  if (error) {
    return error;
  }
  const std::uint64_t size = opened.size(error);
  if (error) {
    return error;
  }
  file = std::move(opened);
  inFile = size;
  return {};
}

void FileTarget::close() noexcept {
  file.close();
  inFile = 0;
}

std::error_code FileTarget::write(const char* data, std::size_t size,
                                  std::size_t& written) noexcept {
  const std::error_code error = file.write(data, size, written);
  inFile += written;
  return error;
}

std::error_code FileTarget::writeLine(std::string_view line,
                                      std::size_t& written) noexcept {
  const std::error_code error = write(line.data(), line.size(), written);
  if (error && written != 0) {
    keepCut(line, written);
  }
  return error;
}

bool FileTarget::keepCut(std::string_view line, std::size_t written) noexcept {
  try {
    carry.assign(line);
    carryDone = written;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::error_code FileTarget::finishCut() noexcept {
  // The rest of a line the OS took only part of goes first, so that the
  // file's lines stay whole.
  if (cutLeft() == 0) {
    return {};
  }
  std::size_t written = 0;
  const std::error_code error =
      write(carry.data() + carryDone, cutLeft(), written);
  carryDone += written;
  if (!error) {
    carry.clear();
    carryDone = 0;
  }
  return error;
}

platform::AppendFile FileTarget::openAnew(std::uint64_t& size) {
  std::error_code error;
  platform::AppendFile opened = platform::AppendFile::open(where, false, error);
  if (!error) {
    size = opened.size(error);
  }
  if (error) {
    fail(error, "cannot reopen");
  }
  return opened;
}

bool FileTarget::oldFileTakes(Buffered buffered,
                              const platform::AppendFile& opened) const {
  // An old file that has lost its name (a compressor took it) can never be
  // read again: the lines go to the new one.
  return buffered == Buffered::ToOldFile ? !file.removed()
                                         : file.sameFileAs(opened);
}

void FileTarget::adopt(platform::AppendFile opened,
                       std::uint64_t size) noexcept {
  carryDone = 0;
  file = std::move(opened);
  inFile = size;
}

void FileTarget::forgetInChild() noexcept {
  carry.clear();
  carryDone = 0;
  file.close();
}

void FileTarget::fail(std::error_code error, std::string_view doing) const {
  std::string what(doing);
  what += " \"";
  what += platform::displayPath(where);
  what += '"';
  throw std::system_error(error, what);
}

}  // namespace tavik::sinks::detail
