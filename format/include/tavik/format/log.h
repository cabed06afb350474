#ifndef TAVIK_FORMAT_LOG_H
#define TAVIK_FORMAT_LOG_H

// Formatted logging at the call site, for any ILogger:
//
//   tavik::info(logger, "user {} took {} ms", name, ms);
//   TAVIK_DEBUG(logger, "cache {}", expensiveSummary());
//
// The functions check the level first and format only a message the logger
// will take; the macros also leave the arguments unevaluated when the level
// is off. A tavik::Logger gets the whole record (the call's time, place and
// thread, and the named arguments as fields) whatever static type the
// caller holds it by, ILogger& included; an asynchronous one gets the call
// itself, formatted later on the background thread. Every name here is also
// tavik::format::name, as it was first. Defined before this header is included,
// TAVIK_LOG_ACTIVE_LEVEL (an integer, 0 = Trace by default) removes the level
// macros below it from the build, and TAVIK_LOG_SOURCE set to 1 makes the
// macros put "file:line: " in front of the text. What the calls and macros
// stand on is in tavik/format/detail/, included here.

#if __cplusplus < 202002L && (!defined(_MSVC_LANG) || _MSVC_LANG < 202002L)
#error "tavik/format/log.h needs C++20, for compile-time format checks"
#endif

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

#include "tavik/common/log_level.h"
#include "tavik/common/logger.h"
#include "tavik/format/deferred.h"
#include "tavik/format/detail/call_site.h"
#include "tavik/format/detail/dispatch.h"
#include "tavik/format/limit.h"
#include "tavik/format/stopwatch.h"
#include "tavik/logger/logger.h"

namespace tavik {

inline namespace format {

// Formats `format` with `args` and hands the result to the logger once, if
// `level` is at or above its level; otherwise formats nothing. `logger` is
// an ILogger, or a pointer or smart pointer to one. A tavik::Logger (held
// by any type, ILogger& too) gets a record: the message, the time and
// source location of the call, the thread, and a field for each named
// argument (fmt::arg("user", u), or "user"_a = u), typed for bools, numbers
// and text and formatted otherwise; a named argument the format string does
// not use is a field only. An asynchronous one gets the call, copied, and
// its background thread formats it. Any other logger gets the text. A
// format string that does not match the arguments does not compile; one
// given at run time with fmt::runtime() that is malformed is logged as the
// raw string followed by " [format error: <reason>]". Exceptions from the
// logger, and from a formatter other than fmt::format_error on the caller's
// thread, propagate.
//
// Each call site (each use of a function or macro in the source) gets a
// descriptor of its own, made at its first call that is on: `Site` tells
// call sites apart (see detail::SiteOf); it is never given.
template <detail::LoggerOrHandle L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void log(L&& logger, common::LogLevel level,
                             detail::format_at<Args...> format,
                             Args&&... args) {
  detail::logAt<detail::SiteType<Site>>(detail::loggerOf(logger), level, format,
                                        args...);
}

template <detail::LoggerOrHandle L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void trace(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  detail::logAt<detail::SiteType<Site>>(
      detail::loggerOf(logger), common::LogLevel::Trace, format, args...);
}

template <detail::LoggerOrHandle L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void debug(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  detail::logAt<detail::SiteType<Site>>(
      detail::loggerOf(logger), common::LogLevel::Debug, format, args...);
}

template <detail::LoggerOrHandle L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void info(L&& logger, detail::format_at<Args...> format,
                              Args&&... args) {
  detail::logAt<detail::SiteType<Site>>(
      detail::loggerOf(logger), common::LogLevel::Info, format, args...);
}

template <detail::LoggerOrHandle L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void warn(L&& logger, detail::format_at<Args...> format,
                              Args&&... args) {
  detail::logAt<detail::SiteType<Site>>(
      detail::loggerOf(logger), common::LogLevel::Warn, format, args...);
}

template <detail::LoggerOrHandle L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void error(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  detail::logAt<detail::SiteType<Site>>(
      detail::loggerOf(logger), common::LogLevel::Error, format, args...);
}

template <detail::LoggerOrHandle L, typename... Args, auto Site = [] {}>
TAVIK_ALWAYS_INLINE void fatal(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  detail::logAt<detail::SiteType<Site>>(
      detail::loggerOf(logger), common::LogLevel::Fatal, format, args...);
}

// A limit for a call site (EveryN, FirstN, Every; see tavik/format/limit.h).
template <typename T>
concept CallLimit = requires(T& limit, std::uint64_t& held) {
  { limit.pass(held) } -> std::same_as<bool>;
};

// As log(), through a limit: a call the level turns away is not counted;
// one the limit holds back costs no formatting and leaves its arguments
// unread; the next it lets through has the field `suppressed`, the number
// held back since the last.
template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args,
          auto Site = [] {}>
void log(Limit& limit, L&& logger, common::LogLevel level,
         detail::limited_format_at<Args...> format, Args&&... args) {
  detail::logLimitedAt<detail::SiteType<Site>>(limit, detail::loggerOf(logger),
                                               level, format, args...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args,
          auto Site = [] {}>
void trace(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  detail::logLimitedAt<detail::SiteType<Site>>(limit, detail::loggerOf(logger),
                                               common::LogLevel::Trace, format,
                                               args...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args,
          auto Site = [] {}>
void debug(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  detail::logLimitedAt<detail::SiteType<Site>>(limit, detail::loggerOf(logger),
                                               common::LogLevel::Debug, format,
                                               args...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args,
          auto Site = [] {}>
void info(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
          Args&&... args) {
  detail::logLimitedAt<detail::SiteType<Site>>(
      limit, detail::loggerOf(logger), common::LogLevel::Info, format, args...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args,
          auto Site = [] {}>
void warn(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
          Args&&... args) {
  detail::logLimitedAt<detail::SiteType<Site>>(
      limit, detail::loggerOf(logger), common::LogLevel::Warn, format, args...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args,
          auto Site = [] {}>
void error(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  detail::logLimitedAt<detail::SiteType<Site>>(limit, detail::loggerOf(logger),
                                               common::LogLevel::Error, format,
                                               args...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args,
          auto Site = [] {}>
void fatal(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  detail::logLimitedAt<detail::SiteType<Site>>(limit, detail::loggerOf(logger),
                                               common::LogLevel::Fatal, format,
                                               args...);
}

}  // namespace format
}  // namespace tavik

#ifndef TAVIK_LOG_ACTIVE_LEVEL
#define TAVIK_LOG_ACTIVE_LEVEL 0
#endif

#if defined(TAVIK_LOG_SOURCE) && TAVIK_LOG_SOURCE
#define TAVIK_DETAIL_STRINGIFY(x) #x
#define TAVIK_DETAIL_LINE_TEXT(line) ":" TAVIK_DETAIL_STRINGIFY(line) ": "
// A constexpr variable, so the base name is found at compile time.
#define TAVIK_DETAIL_DECLARE_PREFIX(name)                    \
  constexpr ::tavik::detail::Prefix name {                   \
    ::tavik::detail::baseName(__FILE__),                     \
        ::std::string_view(TAVIK_DETAIL_LINE_TEXT(__LINE__)) \
  }
#else
#define TAVIK_DETAIL_DECLARE_PREFIX(name) \
  constexpr ::tavik::detail::Prefix name {}
#endif

// Logs through `logger` (an ILogger, or a pointer or smart pointer to one) at
// `level` (a LogLevel) if the logger takes that level; the format string's
// arguments are evaluated only then. The logger and level expressions are
// evaluated once, first. A level below TAVIK_LOG_ACTIVE_LEVEL is dropped
// without asking the logger, a check the compiler removes when the level is
// a constant; a floor of 0 (Trace) or less drops nothing. One statement, safe
// in an unbraced if/else.
#define TAVIK_LOG(logger, level, ...)                                        \
  do {                                                                       \
    auto&& tavikHandle_ = (logger);                                          \
    auto& tavikLogger_ = ::tavik::detail::loggerOf(tavikHandle_);            \
    const ::tavik::common::LogLevel tavikLevel_ = (level);                   \
    if ((TAVIK_LOG_ACTIVE_LEVEL <= 0 ||                                      \
         static_cast<::std::int32_t>(tavikLevel_) >=                         \
             TAVIK_LOG_ACTIVE_LEVEL) &&                                      \
        ::tavik::detail::enabled(tavikLogger_, tavikLevel_)) {               \
      TAVIK_DETAIL_DECLARE_PREFIX(tavikPrefix_);                             \
      ::tavik::detail::logFromMacro(tavikLogger_, tavikLevel_, tavikPrefix_, \
                                    __VA_ARGS__);                            \
    }                                                                        \
  } while (false)

// A named level below TAVIK_LOG_ACTIVE_LEVEL becomes a discarded statement:
// still compiled, so its format string is checked and the variables it uses
// count as used, but with no level check, no argument evaluated and no code.
#define TAVIK_DETAIL_LOG_AT(name, logger, ...)                         \
  do {                                                                 \
    if constexpr (static_cast<::std::int32_t>(                         \
                      ::tavik::common::LogLevel::name) >=              \
                  TAVIK_LOG_ACTIVE_LEVEL) {                            \
      TAVIK_LOG(logger, ::tavik::common::LogLevel::name, __VA_ARGS__); \
    }                                                                  \
  } while (false)

#define TAVIK_TRACE(logger, ...) TAVIK_DETAIL_LOG_AT(Trace, logger, __VA_ARGS__)
#define TAVIK_DEBUG(logger, ...) TAVIK_DETAIL_LOG_AT(Debug, logger, __VA_ARGS__)
#define TAVIK_INFO(logger, ...) TAVIK_DETAIL_LOG_AT(Info, logger, __VA_ARGS__)
#define TAVIK_WARN(logger, ...) TAVIK_DETAIL_LOG_AT(Warn, logger, __VA_ARGS__)
#define TAVIK_ERROR(logger, ...) TAVIK_DETAIL_LOG_AT(Error, logger, __VA_ARGS__)
#define TAVIK_FATAL(logger, ...) TAVIK_DETAIL_LOG_AT(Fatal, logger, __VA_ARGS__)

// Limits per call site (see tavik/format/limit.h): the site keeps its own
// state, made at its first pass. EVERY_N counts on each thread; FIRST_N and
// EVERY count for the process. A call the level turns away is not counted,
// and the arguments of a call held back are not evaluated.
#define TAVIK_DETAIL_LOG_LIMITED(limit, logger, level, ...)                  \
  do {                                                                       \
    auto&& tavikHandle_ = (logger);                                          \
    auto& tavikLogger_ = ::tavik::detail::loggerOf(tavikHandle_);            \
    const ::tavik::common::LogLevel tavikLevel_ = (level);                   \
    ::std::uint64_t tavikHeld_ = 0;                                          \
    if ((TAVIK_LOG_ACTIVE_LEVEL <= 0 ||                                      \
         static_cast<::std::int32_t>(tavikLevel_) >=                         \
             TAVIK_LOG_ACTIVE_LEVEL) &&                                      \
        ::tavik::detail::takes(tavikLogger_, tavikLevel_) &&                 \
        (limit).pass(tavikHeld_)) {                                          \
      TAVIK_DETAIL_DECLARE_PREFIX(tavikPrefix_);                             \
      ::tavik::detail::logLimitedFromMacro(                                  \
          tavikLogger_, tavikLevel_, tavikPrefix_, tavikHeld_, __VA_ARGS__); \
    }                                                                        \
  } while (false)

#define TAVIK_LOG_EVERY_N(logger, level, n, ...)                       \
  do {                                                                 \
    static thread_local ::tavik::EveryN tavikLimit_{n};                \
    TAVIK_DETAIL_LOG_LIMITED(tavikLimit_, logger, level, __VA_ARGS__); \
  } while (false)
#define TAVIK_LOG_FIRST_N(logger, level, n, ...)                       \
  do {                                                                 \
    static ::tavik::FirstN tavikLimit_{n};                             \
    TAVIK_DETAIL_LOG_LIMITED(tavikLimit_, logger, level, __VA_ARGS__); \
  } while (false)
#define TAVIK_LOG_EVERY(logger, level, period, ...)                    \
  do {                                                                 \
    static ::tavik::Every tavikLimit_{period};                         \
    TAVIK_DETAIL_LOG_LIMITED(tavikLimit_, logger, level, __VA_ARGS__); \
  } while (false)

#define TAVIK_TRACE_EVERY_N(logger, n, ...) \
  TAVIK_LOG_EVERY_N(logger, ::tavik::common::LogLevel::Trace, n, __VA_ARGS__)
#define TAVIK_DEBUG_EVERY_N(logger, n, ...) \
  TAVIK_LOG_EVERY_N(logger, ::tavik::common::LogLevel::Debug, n, __VA_ARGS__)
#define TAVIK_INFO_EVERY_N(logger, n, ...) \
  TAVIK_LOG_EVERY_N(logger, ::tavik::common::LogLevel::Info, n, __VA_ARGS__)
#define TAVIK_WARN_EVERY_N(logger, n, ...) \
  TAVIK_LOG_EVERY_N(logger, ::tavik::common::LogLevel::Warn, n, __VA_ARGS__)
#define TAVIK_ERROR_EVERY_N(logger, n, ...) \
  TAVIK_LOG_EVERY_N(logger, ::tavik::common::LogLevel::Error, n, __VA_ARGS__)
#define TAVIK_FATAL_EVERY_N(logger, n, ...) \
  TAVIK_LOG_EVERY_N(logger, ::tavik::common::LogLevel::Fatal, n, __VA_ARGS__)
#define TAVIK_TRACE_FIRST_N(logger, n, ...) \
  TAVIK_LOG_FIRST_N(logger, ::tavik::common::LogLevel::Trace, n, __VA_ARGS__)
#define TAVIK_DEBUG_FIRST_N(logger, n, ...) \
  TAVIK_LOG_FIRST_N(logger, ::tavik::common::LogLevel::Debug, n, __VA_ARGS__)
#define TAVIK_INFO_FIRST_N(logger, n, ...) \
  TAVIK_LOG_FIRST_N(logger, ::tavik::common::LogLevel::Info, n, __VA_ARGS__)
#define TAVIK_WARN_FIRST_N(logger, n, ...) \
  TAVIK_LOG_FIRST_N(logger, ::tavik::common::LogLevel::Warn, n, __VA_ARGS__)
#define TAVIK_ERROR_FIRST_N(logger, n, ...) \
  TAVIK_LOG_FIRST_N(logger, ::tavik::common::LogLevel::Error, n, __VA_ARGS__)
#define TAVIK_FATAL_FIRST_N(logger, n, ...) \
  TAVIK_LOG_FIRST_N(logger, ::tavik::common::LogLevel::Fatal, n, __VA_ARGS__)
#define TAVIK_TRACE_EVERY(logger, period, ...) \
  TAVIK_LOG_EVERY(logger, ::tavik::common::LogLevel::Trace, period, __VA_ARGS__)
#define TAVIK_DEBUG_EVERY(logger, period, ...) \
  TAVIK_LOG_EVERY(logger, ::tavik::common::LogLevel::Debug, period, __VA_ARGS__)
#define TAVIK_INFO_EVERY(logger, period, ...) \
  TAVIK_LOG_EVERY(logger, ::tavik::common::LogLevel::Info, period, __VA_ARGS__)
#define TAVIK_WARN_EVERY(logger, period, ...) \
  TAVIK_LOG_EVERY(logger, ::tavik::common::LogLevel::Warn, period, __VA_ARGS__)
#define TAVIK_ERROR_EVERY(logger, period, ...) \
  TAVIK_LOG_EVERY(logger, ::tavik::common::LogLevel::Error, period, __VA_ARGS__)
#define TAVIK_FATAL_EVERY(logger, period, ...) \
  TAVIK_LOG_EVERY(logger, ::tavik::common::LogLevel::Fatal, period, __VA_ARGS__)

#endif  // TAVIK_FORMAT_LOG_H
