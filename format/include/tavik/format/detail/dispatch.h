#ifndef TAVIK_FORMAT_DETAIL_DISPATCH_H
#define TAVIK_FORMAT_DETAIL_DISPATCH_H

// Part of tavik/format/log.h, which includes it; not for use on its own.
// Where a call whose level is on goes, by the logger it is made on: a
// tavik::Logger (known by its type, or found behind an ILogger) gets it
// queued or as a record, any other logger the text. With the level checks
// and the logger handles (loggerOf) that the public calls and the macros
// share, and the entry points of the macros.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include "tavik/backend/inline.h"
#include "tavik/backend/producer.h"
#include "tavik/common/log_level.h"
#include "tavik/common/logger.h"
#include "tavik/common/multi_sink_logger.h"
#include "tavik/format/deferred.h"
#include "tavik/format/detail/call_site.h"
#include "tavik/format/detail/message.h"
#include "tavik/format/detail/queued_call.h"
#include "tavik/logger/logger.h"

namespace tavik::detail {

// A call for a tavik::Logger, whose level is on. An asynchronous logger's
// caller only copies the call, unless an argument cannot wait (see
// format_later), the format string was given at run time, the message has a
// TAVIK_LOG_SOURCE prefix, the thread has ScopedFields, or the call is too
// large for a queue: then it is formatted here, as for a synchronous one.
// An argument taken at the call (take_at_call) is taken first, once, and
// what was taken goes on in its place, to the message, its field, the queue
// and the backtrace alike. Always inlined, so that the copy costs no call
// and stores the call's constants as they are.
template <typename... Args>
TAVIK_ALWAYS_INLINE void logToLogger(Logger& logger, common::LogLevel level,
                                     const Prefix& prefix,
                                     const CallDescriptor& call,
                                     fmt::string_view format,
                                     const Args&... args) {
  if constexpr ((kTakenAtCall<Args> || ...)) {
    const std::tuple<typename HeldAtCall<Args>::type...> held{
        holdAtCall(args)...};
    std::apply(
        [&](const auto&... each) {
          logToLogger(logger, level, prefix, call, format,
                      standIn<Args>(each)...);
        },
        held);
  } else {
    if (!logger.enabled(level)) {
      keepCall(logger, level, prefix, call, format, args...);
      return;
    }
    if (logger.triggersBacktrace(level)) {
      logger.dumpBacktrace();
    }
    if constexpr ((kDeferrable<Args> && ...)) {
      backend::QueueTarget* const target = logger.destination();
      if (target != nullptr && canDefer<Args...>(level, call, prefix) &&
          queueCall(*target, level, call, args...)) {
        if (target->needsAttention()) {
          target->attend();
        }
        return;
      }
    }
    logRecord(logger, level, prefix, call.site, format, args...);
  }
}

// The tavik::Logger behind an ILogger, if it is one; a MultiSinkLogger, the
// usual other one, is told apart without a search.
inline Logger* asLogger(common::ILogger& logger) noexcept {
  if (typeid(logger) == typeid(common::MultiSinkLogger)) {
    return nullptr;
  }
  return dynamic_cast<Logger*>(&logger);
}

// Any other logger: a tavik::Logger behind it gets the record, anything else
// the text.
template <typename L, typename... Args>
TAVIK_DETAIL_NOINLINE void logChecked(L& logger, common::LogLevel level,
                                      const Prefix& prefix,
                                      const CallDescriptor& call,
                                      fmt::string_view format,
                                      const Args&... args) {
  if constexpr (!std::is_same_v<std::remove_cv_t<L>, common::MultiSinkLogger>) {
    if (Logger* const records = asLogger(logger)) {
      logToLogger(*records, level, prefix, call, format, args...);
      return;
    }
  }
  formatAndLog(logger, level, prefix, format, fmt::make_format_args(args...));
}

// A call whose level is on, for any logger.
template <typename L, typename... Args>
TAVIK_ALWAYS_INLINE void logEnabled(L& logger, common::LogLevel level,
                                    const Prefix& prefix,
                                    const CallDescriptor& call,
                                    fmt::string_view format,
                                    const Args&... args) {
  if constexpr (std::is_base_of_v<Logger, std::remove_cv_t<L>>) {
    logToLogger(logger, level, prefix, call, format, args...);
  } else {
    logChecked(logger, level, prefix, call, format, args...);
  }
}

// The descriptor of the call site `Site` stands for (see SiteOf), made at
// its first call that is on (see CallDescriptor).
template <typename Site, typename... Args>
TAVIK_ALWAYS_INLINE const CallDescriptor& descriptorOf(
    const CallSite& site, fmt::string_view format) noexcept {
  // Of the arguments as they are queued: an argument taken at the call
  // (take_at_call) is queued as what was taken.
  static const CallDescriptor descriptor =
      describeCall<StandInOf<Args>...>(site, format);
  return descriptor;
}

// The same comparison the loggers make, on the numeric value, so that
// unnamed levels order as their numbers do. A tavik::Logger also takes the
// calls its backtrace keeps.
inline bool enabled(const common::ILogger& logger, common::LogLevel level) {
  return static_cast<std::int32_t>(level) >=
         static_cast<std::int32_t>(logger.getLevel());
}
inline bool enabled(const Logger& logger, common::LogLevel level) {
  return logger.wants(level);
}

// Whether the level is on, backtraces aside: what a limited call site
// counts.
inline bool takes(const common::ILogger& logger, common::LogLevel level) {
  return enabled(logger, level);
}
inline bool takes(const Logger& logger, common::LogLevel level) {
  return logger.enabled(level);
}

// A logger, or anything that dereferences to one (a pointer, a smart
// pointer); loggerOf() gives the logger with its own type, so that a
// tavik::Logger is known as one without a search.
template <typename T>
concept LoggerHandle =
    !std::derived_from<std::remove_cvref_t<T>, common::ILogger> &&
    requires(const T& handle) {
  { *handle } -> std::convertible_to<common::ILogger&>;
};

template <typename T>
concept LoggerOrHandle =
    std::derived_from<std::remove_cvref_t<T>, common::ILogger> ||
    LoggerHandle<T>;

template <typename L>
requires std::derived_from<std::remove_cvref_t<L>, common::ILogger> L& loggerOf(
    L& logger) noexcept {
  return logger;
}

template <LoggerHandle Handle>
decltype(auto) loggerOf(const Handle& handle) {
  return *handle;
}

// A call of the public functions, for the call site `Site`.
template <typename Site, typename L, typename... Args>
TAVIK_ALWAYS_INLINE void logAt(L& logger, common::LogLevel level,
                               const FormatAt<Args...>& format,
                               const std::remove_reference_t<Args>&... args) {
  if (enabled(logger, level)) {
    logEnabled(logger, level, {},
               descriptorOf<Site, Args...>(format.site, format.format),
               format.format, args...);
  }
}

// What the macros call once the level is on: the format string's default
// arguments take the place of the macro's use, and `Site` makes the call
// site's descriptor its own.
template <typename L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void logFromMacro(L& logger, common::LogLevel level,
                                      const Prefix& prefix,
                                      format_at<Args...> format,
                                      Args&&... args) {
  logEnabled(logger, level, prefix,
             descriptorOf<SiteType<Site>, Args...>(format.site, format.format),
             format.format, args...);
}

// A call a limited site lets through, with the field `suppressed` when it
// held some back, or when its format string names it: a descriptor of the
// site for each of the two argument lists.
template <typename Site, typename L, typename... Args>
void logLimited(L& logger, common::LogLevel level, const Prefix& prefix,
                const CallSite& site, fmt::string_view format,
                bool namesSuppressed, std::uint64_t held, const Args&... args) {
  if (held == 0 && !namesSuppressed) {
    logEnabled(logger, level, prefix,
               descriptorOf<Site, const Args&...>(site, format), format,
               args...);
  } else {
    using Suppressed = decltype(fmt::arg("suppressed", held));
    logEnabled(
        logger, level, prefix,
        descriptorOf<Site, const Args&..., const Suppressed&>(site, format),
        format, args..., fmt::arg("suppressed", held));
  }
}

template <typename Site, typename Limit, typename L, typename... Args>
void logLimitedAt(Limit& limit, L& logger, common::LogLevel level,
                  const LimitedFormatAt<Args...>& format,
                  const std::remove_reference_t<Args>&... args) {
  std::uint64_t held = 0;
  if (takes(logger, level) && limit.pass(held)) {
    logLimited<Site>(logger, level, {}, format.site, format.format,
                     format.suppressed, held, args...);
  }
}

template <typename L, typename... Args, auto Site = [] {}>
void logLimitedFromMacro(L& logger, common::LogLevel level,
                         const Prefix& prefix, std::uint64_t held,
                         limited_format_at<Args...> format, Args&&... args) {
  logLimited<SiteType<Site>>(logger, level, prefix, format.site, format.format,
                             format.suppressed, held, args...);
}

}  // namespace tavik::detail

#endif  // TAVIK_FORMAT_DETAIL_DISPATCH_H
