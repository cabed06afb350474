/*
 * Collects the failures of a destination's sinks and words the notices about dropped records. A
 * failure is counted and the first one is held under failureMutex until it is taken, either
 * rethrown to a caller or written to stderr. Taking it empties the slot, so one failure is not
 * reported twice and the next can be held. A fork() child starts with the slot empty.
 */
#include "tavik/backend/destination.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

namespace tavik::backend {
namespace {

// Rethrows to get at the exception's type, so the pointer must not be null; the caller checks that
// first.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace

Destination::Destination(const char* owner, Overflow overflow,
                         std::size_t queueBytes, bool preallocateQueue)
    : QueueTarget(queueBytes), ownerName(owner), overflowMode(overflow) {
  preallocate = preallocateQueue;
}

Destination::~Destination() = default;

// Writes to `out` with no bounds check and no terminating zero: the caller's buffer must hold the
// longest notice, and the returned view lasts only as long as it. A count of 1 from an AsyncSink
// gives "AsyncSink dropped 1 record (ring full)".
std::string_view Destination::dropNotice(std::uint64_t count,
                                         char* out) const noexcept {
  const std::string_view owner = ownerName;
  const bool sink = owner == "AsyncSink";
  char* at = out;
  if (sink) {
    at = std::copy(owner.begin(), owner.end(), at);
  } else {
    // A logger's records carry its name, but the notice is read on its own
    // (a console line, a journal entry), so the text names it too.
    const std::string_view name = loggerName().substr(0, kNoticeNameBytes);
    constexpr std::string_view kLogger = "logger \"";
    at = std::copy(kLogger.begin(), kLogger.end(), at);
    at = std::copy(name.begin(), name.end(), at);
    *at++ = '"';
  }
  constexpr std::string_view kDropped = " dropped ";
  at = std::copy(kDropped.begin(), kDropped.end(), at);
  // The largest 64-bit count has 20 digits, so the conversion cannot run out of room.
  at = std::to_chars(at, at + 20, count).ptr;
  const std::string_view what = count == 1 ? " record" : " records";
  at = std::copy(what.begin(), what.end(), at);
  const std::string_view why = sink ? " (ring full)" : " (queue full)";
  at = std::copy(why.begin(), why.end(), at);
  return {out, static_cast<std::size_t>(at - out)};
}

void Destination::recordFailure(std::exception_ptr failure) noexcept {
  failures.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> lock(failureMutex);
  // While one failure waits, later ones are only counted.
  if (firstFailure == nullptr) {
    firstFailure = std::move(failure);
    attention.store(true, std::memory_order_relaxed);
  }
}

void Destination::rethrowPending() {
  std::exception_ptr first;
  {
    const std::lock_guard<std::mutex> lock(failureMutex);
    first = std::exchange(firstFailure, nullptr);
    attention.store(false, std::memory_order_relaxed);
  }
  if (first != nullptr) {
    std::rethrow_exception(first);
  }
}

void Destination::reportPendingToStderr() noexcept {
  std::exception_ptr first;
  {
    const std::lock_guard<std::mutex> lock(failureMutex);
    first = std::exchange(firstFailure, nullptr);
  }
  if (first == nullptr) {
    return;
  }
  try {
    const std::uint64_t total = failures.load(std::memory_order_relaxed);
    const std::string_view owner = ownerName;
    std::string line = owner == "AsyncSink"
                           ? "tavik AsyncSink: inner sink failed: "
                           : "tavik: a sink of logger \"" +
                                 std::string(loggerName()) + "\" failed: ";
    line += describe(first);
    // The failure described is part of the total: 3 gives "(and 2 more failures)".
    if (total > 1) {
      line += " (and " + std::to_string(total - 1) +
              (total == 2 ? " more failure)" : " more failures)");
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    // No memory to say it with.
  }
}

void Destination::forgetInChild() noexcept {
  // A thread that does not exist in the child may have held the mutex at the fork, so a new one is
  // built over it without unlocking or destroying the old.
  new (&failureMutex) std::mutex();
  firstFailure = nullptr;
  attention.store(true, std::memory_order_relaxed);
  crashRecordSeen = false;
}

}  // namespace tavik::backend
