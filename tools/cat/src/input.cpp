#include "input.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavik::cat {

std::size_t FileInput::read(char* out, std::size_t size) {
  std::error_code error;
  const std::size_t n = handle.read(out, size, error);
  if (error) {
    fail(Problem::Io, "cannot read: " + error.message());
    return 0;
  }
  bytesRead += n;
  return n;
}

std::size_t MemoryInput::read(char* out, std::size_t size) {
  const std::size_t n = std::min(size, data.size());
  if (n != 0) {
    std::memcpy(out, data.data(), n);
  }
  data.remove_prefix(n);
  return n;
}

namespace {

// Bytes already read from an input, given back before the rest of it.
class PrefixedInput final : public ByteInput {
 public:
  PrefixedInput(std::unique_ptr<ByteInput> rest, std::string first)
      : inner(std::move(rest)), prefix(std::move(first)) {}

  std::size_t read(char* out, std::size_t size) override {
    if (used < prefix.size()) {
      const std::size_t n = std::min(size, prefix.size() - used);
      std::memcpy(out, prefix.data() + used, n);
      used += n;
      return n;
    }
    const std::size_t n = inner->read(out, size);
    if (n == 0) {
      failLike(*inner);
    }
    return n;
  }
  [[nodiscard]] bool growing() const noexcept override {
    return inner->growing();
  }

 private:
  std::unique_ptr<ByteInput> inner;
  std::string prefix;
  std::size_t used = 0;
};

// gzip members one after the other, inflated straight into the reader's
// buffer. The end of the input inside a member is a truncation, and bytes
// after the last member that start no other are damage; both are reported
// through problem() once what came before has been read.
class GzipInput final : public ByteInput {
 public:
  GzipInput(std::unique_ptr<ByteInput> rest, std::string first)
      : inner(std::move(rest)), packed(kChunk) {
    std::memcpy(packed.data(), first.data(), first.size());
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(first.size());
    // 15 + 16: a 32 KiB window and the gzip wrapper only.
    ready = inflateInit2(&z, 15 + 16) == Z_OK;
    if (!ready) {
      fail(Problem::Damaged, "cannot start zlib");
    }
  }
  ~GzipInput() override {
    if (ready) {
      inflateEnd(&z);
    }
  }
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;
  GzipInput(GzipInput&&) = delete;
  GzipInput& operator=(GzipInput&&) = delete;

  std::size_t read(char* out, std::size_t size) override {
    while (ready && problem() == Problem::None) {
      if (z.avail_in == 0 && !refill()) {
        if (!betweenMembers) {
          fail(Problem::Damaged,
               "truncated gzip data: the file ends inside the compressed "
               "stream, after " +
                   std::to_string(z.total_out + earlierOut) + " bytes of text");
        }
        return 0;
      }
      if (betweenMembers && !nextMember()) {
        continue;
      }
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30U));
      const uInt room = z.avail_out;
      const int status = inflate(&z, Z_NO_FLUSH);
      const std::size_t produced = room - z.avail_out;
      if (status == Z_STREAM_END) {
        betweenMembers = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        fail(Problem::Damaged,
             "damaged gzip data after " +
                 std::to_string(z.total_out + earlierOut) + " bytes of text" +
                 (z.msg != nullptr ? std::string(" (") + z.msg + ")" : ""));
        return produced;
      }
      if (produced != 0) {
        return produced;
      }
    }
    return 0;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{128} << 10U;

  bool refill() {
    const std::size_t n = inner->read(packed.data(), packed.size());
    if (n == 0) {
      failLike(*inner);
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(n);
    return true;
  }

  // After a member's end: another member, zero padding (skipped), or
  // damage. False when there is nothing to inflate yet.
  bool nextMember() {
    while (z.avail_in != 0 && *z.next_in == 0) {
      ++z.next_in;
      --z.avail_in;
    }
    if (z.avail_in == 0) {
      return false;
    }
    if (*z.next_in != 0x1F) {
      fail(Problem::Damaged, "bytes after the end of the gzip data, after " +
                                 std::to_string(z.total_out + earlierOut) +
                                 " bytes of text");
      return false;
    }
    earlierOut += z.total_out;
    inflateReset(&z);
    betweenMembers = false;
    return true;
  }

  std::unique_ptr<ByteInput> inner;
  std::vector<char> packed;
  z_stream z{};
  bool ready = false;
  bool betweenMembers = false;
  std::uint64_t earlierOut = 0;
};

}  // namespace

std::unique_ptr<ByteInput> decompressing(std::unique_ptr<ByteInput> raw,
                                         bool& compressed) {
  std::string first(2, '\0');
  std::size_t have = 0;
  while (have < first.size()) {
    const std::size_t n = raw->read(first.data() + have, first.size() - have);
    if (n == 0) {
      break;
    }
    have += n;
  }
  first.resize(have);
  compressed = first == "\x1F\x8B";
  if (compressed) {
    return std::make_unique<GzipInput>(std::move(raw), std::move(first));
  }
  return std::make_unique<PrefixedInput>(std::move(raw), std::move(first));
}

bool LineReader::makeRoom() {
  if (skipping) {
    begin = scanned = end = 0;
  } else if (begin != 0) {
    std::memmove(buffer.get(), buffer.get() + begin, end - begin);
    end -= begin;
    scanned -= begin;
    begin = 0;
  }
  if (end < capacity) {
    return true;
  }
  if (capacity >= kMostLine) {
    return false;
  }
  const std::size_t grown = capacity == 0 ? std::size_t{256} << 10U
                                          : std::min(2 * capacity, kMostLine);
  std::unique_ptr<char[]> bigger(new char[grown]);
  if (end != 0) {
    std::memcpy(bigger.get(), buffer.get(), end);
  }
  buffer = std::move(bigger);
  capacity = grown;
  return true;
}

LineReader::Got LineReader::takeLine(std::size_t stop,
                                     std::string_view& line) noexcept {
  line = std::string_view(buffer.get() + begin, stop - begin);
  lastUnterminated = stop == end;
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  ++lines;
  return Got::Line;
}

// The line that ends at the next newline already read, if there is one;
// false when none is there, or when the newline ended a line too long.
bool LineReader::takeFound(std::string_view& line, Got& got) noexcept {
  if (scanned >= end) {
    return false;
  }
  const void* found = std::memchr(buffer.get() + scanned, '\n', end - scanned);
  if (found == nullptr) {
    scanned = end;
    return false;
  }
  const auto at =
      static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
  const bool skipped = std::exchange(skipping, false);
  if (!skipped) {
    got = takeLine(at, line);
  }
  begin = scanned = at + 1;
  return !skipped;
}

LineReader::Got LineReader::next(std::string_view& line, bool live) {
  for (;;) {
    Got got = Got::Nothing;
    if (takeFound(line, got)) {
      return got;
    }
    if (scanned < end) {
      continue;  // the rest of a line too long was dropped
    }
    if (!makeRoom()) {
      // A line longer than the most a line may be: skip the rest of it.
      skipping = true;
      begin = scanned = end = 0;
      ++lines;
      return Got::TooLong;
    }
    const std::size_t n = input->read(buffer.get() + end, capacity - end);
    if (n == 0) {
      if (live || begin == end || skipping) {
        if (!live) {
          skipping = false;
          begin = scanned = end = 0;
        }
        return Got::Nothing;
      }
      got = takeLine(end, line);
      begin = scanned = end;
      return got;
    }
    end += n;
  }
}

}  // namespace tavik::cat
