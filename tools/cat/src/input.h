#ifndef TAVIK_CAT_INPUT_H
#define TAVIK_CAT_INPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

// Bytes from files, memory and gzip streams, and the lines in them.
namespace tavik::cat {

// A stream of bytes. After read() returns 0, problem() tells whether that
// was the end or a failure; a plain file may have more later. Not
// thread-safe.
class ByteInput {
 public:
  enum class Problem {
    None,
    Io,       // the OS could not read
    Damaged,  // the data is not what it claims to be (gzip)
  };

  ByteInput() = default;
  virtual ~ByteInput() = default;
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;
  ByteInput(ByteInput&&) = delete;
  ByteInput& operator=(ByteInput&&) = delete;

  virtual std::size_t read(char* out, std::size_t size) = 0;
  // Whether the bytes may grow after read() returned 0: a plain file.
  [[nodiscard]] virtual bool growing() const noexcept { return false; }

  [[nodiscard]] Problem problem() const noexcept { return kind; }
  [[nodiscard]] const std::string& what() const noexcept { return message; }

 protected:
  void fail(Problem problem, std::string text) {
    if (kind == Problem::None) {
      kind = problem;
      message = std::move(text);
    }
  }
  // Takes on another input's failure.
  void failLike(const ByteInput& other) { fail(other.kind, other.message); }

 private:
  Problem kind = Problem::None;
  std::string message;
};

// An open file, or standard input.
class FileInput final : public ByteInput {
 public:
  explicit FileInput(platform::InputFile file) noexcept
      : handle(std::move(file)) {}
  std::size_t read(char* out, std::size_t size) override;
  [[nodiscard]] bool growing() const noexcept override { return true; }
  [[nodiscard]] const platform::InputFile& file() const noexcept {
    return handle;
  }
  // How many bytes were read from the file.
  [[nodiscard]] std::uint64_t offset() const noexcept { return bytesRead; }

 private:
  platform::InputFile handle;
  std::uint64_t bytesRead = 0;
};

// Bytes in memory, which the input does not own.
class MemoryInput final : public ByteInput {
 public:
  explicit MemoryInput(std::string_view bytes) noexcept : data(bytes) {}
  std::size_t read(char* out, std::size_t size) override;

 private:
  std::string_view data;
};

// What another input gives, decompressed when it starts as gzip does (one
// or more gzip members, as `cat a.gz b.gz` makes); `compressed` tells which.
std::unique_ptr<ByteInput> decompressing(std::unique_ptr<ByteInput> raw,
                                         bool& compressed);

// The lines of an input, each without its newline (and without a CR before
// it). A line stays valid until the next call. A line longer than
// kMostLine is skipped (TooLong). Not thread-safe.
class LineReader {
 public:
  static constexpr std::size_t kMostLine = std::size_t{16} << 20U;
  enum class Got { Line, TooLong, Nothing };

  explicit LineReader(ByteInput& source) noexcept : input(&source) {}

  // The next whole line. With `live`, a last line without its newline is
  // kept until the rest comes; otherwise it is a line of its own.
  Got next(std::string_view& line, bool live);
  // The number of the line last returned, from 1.
  [[nodiscard]] std::uint64_t lineNumber() const noexcept { return lines; }
  // Whether the line last returned ended at the end of the input, without
  // a newline.
  [[nodiscard]] bool unterminated() const noexcept { return lastUnterminated; }

 private:
  Got takeLine(std::size_t stop, std::string_view& line) noexcept;
  bool takeFound(std::string_view& line, Got& got) noexcept;
  bool makeRoom();

  ByteInput* input;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t begin = 0;    // the first byte not yet returned
  std::size_t scanned = 0;  // no newline between begin and here
  std::size_t end = 0;      // the end of the bytes read
  bool skipping = false;    // dropping the rest of a line too long
  bool lastUnterminated = false;
  std::uint64_t lines = 0;
};

}  // namespace tavik::cat

#endif  // TAVIK_CAT_INPUT_H
