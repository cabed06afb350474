#include "file_baseline.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tavik::common::bench {

BaselineFileSink::BaselineFileSink(const std::filesystem::path& path)
    : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                0644)) {
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path.string());
  }
}

BaselineFileSink::~BaselineFileSink() {
  writeOut();
  ::close(fd);
}

void BaselineFileSink::writeOut() {
  if (used != 0 &&
      ::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) {
    std::abort();
  }
  used = 0;
}

void BaselineFileSink::write(LogLevel level, std::string_view message) {
  const std::lock_guard<std::mutex> lock(mutex);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t second = micros / 1000000;
  const std::string_view name = levelName(level);
  const std::size_t size = 27 + 2 + name.size() + 2 + message.size() + 1;
  if (size > buffer.size() - used) {
    writeOut();
  }
  if (second != cachedSecond) {
    const auto time = static_cast<std::time_t>(second);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    std::strftime(cachedText.data(), cachedText.size(), "%Y-%m-%dT%H:%M:%S",
                  &utc);
    cachedSecond = second;
  }
  char* out = buffer.data() + used;
  std::memcpy(out, cachedText.data(), 19);
  out += 19;
  *out++ = '.';
  auto fraction = static_cast<std::uint32_t>(micros % 1000000);
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out += 6;
  *out++ = 'Z';
  *out++ = ' ';
  *out++ = '[';
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = ']';
  *out++ = ' ';
  std::memcpy(out, message.data(), message.size());
  out += message.size();
  *out++ = '\n';
  used += size;
}

}  // namespace tavik::common::bench
