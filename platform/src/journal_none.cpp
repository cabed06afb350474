/*
 * Stands in for the journal socket on platforms without systemd. The constructor throws, so it
 * never yields a usable object, and callers learn at construction rather than at the first message
 * that the journal is out of reach. The send methods report the same condition as an error code,
 * since they are noexcept and cannot throw.
 */
#include <string>
#include <system_error>

#include "platform/journal.h"

namespace tavik::platform {

// Only Linux has systemd's journal.
JournalSocket::JournalSocket(const std::string& path,
                             std::chrono::milliseconds /*timeout*/) {
  throw std::system_error(
      std::make_error_code(std::errc::function_not_supported),
      "systemd's journal exists only on Linux (asked for " + path + ")");
}

JournalSocket::~JournalSocket() = default;

std::error_code JournalSocket::send(const char* /*data*/,
                                    std::size_t /*size*/) noexcept {
  return std::make_error_code(std::errc::function_not_supported);
}

std::error_code JournalSocket::sendOnce(const char* /*data*/,
                                        std::size_t /*size*/) const noexcept {
  return std::make_error_code(std::errc::function_not_supported);
}

std::error_code JournalSocket::sendSealed(const char* /*data*/,
                                          std::size_t /*size*/) const noexcept {
  return std::make_error_code(std::errc::function_not_supported);
}

}  // namespace tavik::platform
