#ifndef TAVIK_FORMAT_DETAIL_QUEUED_CALL_H
#define TAVIK_FORMAT_DETAIL_QUEUED_CALL_H

// Part of tavik/format/log.h, which includes it; not for use on its own.
// A call copied to be formatted later, on the background thread: into the
// calling thread's queue for an asynchronous logger (queueCall), or into a
// tavik::Logger's backtrace when its level is off (keepCall). The bytes
// written are what decodeCall (tavik/format/deferred.h) reads back.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tavik/backend/inline.h"
#include "tavik/backend/producer.h"
#include "tavik/common/log_level.h"
#include "tavik/format/deferred.h"
#include "tavik/format/detail/call_site.h"
#include "tavik/format/detail/message.h"
#include "tavik/logger/logger.h"
#include "tavik/record/scoped_fields.h"

namespace tavik::detail {

// The bytes of a call as decodeCall<Args...> reads them back: its
// arguments, the rest being its site's descriptor.
template <typename... Args>
std::size_t callBytes(const Args&... args) noexcept {
  return (std::size_t{0} + ... + argumentBytes(args));
}

template <typename... Args>
TAVIK_ALWAYS_INLINE void writeCall(char* at, const Args&... args) noexcept {
  [[maybe_unused]] char* out = at;
  ((out = putArgument(out, args)), ...);
}

// Whether a call can be copied now and formatted later: no argument that
// cannot wait, a format string known at compile time, a level its entry's
// tag carries, no TAVIK_LOG_SOURCE prefix, no ScopedFields on the thread.
template <typename... Args>
TAVIK_ALWAYS_INLINE bool canDefer(common::LogLevel level,
                                  const CallDescriptor& call,
                                  const Prefix& prefix) noexcept {
  if constexpr ((kDeferrable<Args> && ...)) {
    return !call.site.runtimeFormat && levelFitsTag(level) &&
           prefix.file.empty() &&
           (!ScopedFields::anyAlive() || ScopedFields::innermost() == nullptr);
  } else {
    return false;
  }
}

// Copies an asynchronous logger's call into the calling thread's queue,
// for the background thread to format (decodeCall<Args...>, through the
// call site's descriptor). False when the call is too large for any queue,
// and must be formatted here.
template <typename... Args>
TAVIK_ALWAYS_INLINE bool queueCall(backend::QueueTarget& target,
                                   common::LogLevel level,
                                   const CallDescriptor& call,
                                   const Args&... args) {
  const std::size_t size = sizeof(backend::EntryHead) + callBytes(args...);
  if (size > backend::ThreadQueue::maxEntry()) {
    return false;
  }
  backend::ThreadQueue& queue = backend::threadQueue();
  backend::Budget* budget = nullptr;
  char* const at = queue.claim(size, target, budget);
  if (at == nullptr) {
    return true;  // dropped and counted
  }
  backend::putEntryHead(at, budget, backend::typeWord(call, levelTag(level)));
  writeCall(at + sizeof(backend::EntryHead), args...);
  queue.publish();
  return true;
}

// A call below the logger's level, for its backtrace: copied as a queued
// call is when it can wait, else formatted now and kept as a record.
template <typename... Args>
TAVIK_DETAIL_NOINLINE void keepCall(Logger& logger, common::LogLevel level,
                                    const Prefix& prefix,
                                    const CallDescriptor& call,
                                    fmt::string_view format,
                                    const Args&... args) {
  if constexpr ((kDeferrable<Args> && ...)) {
    if (canDefer<Args...>(level, call, prefix)) {
      if (char* const at = logger.keepBegin(
              callBytes(args...), backend::typeWord(call, levelTag(level)))) {
        writeCall(at, args...);
        Logger::keepEnd();
      }
      return;
    }
  }
  logRecord(logger, level, prefix, call.site, format, args...);
}

}  // namespace tavik::detail

#endif  // TAVIK_FORMAT_DETAIL_QUEUED_CALL_H
