#ifndef TAVIK_FORMAT_LOG_H
#define TAVIK_FORMAT_LOG_H

// Formatted logging at the call site, for any ILogger:
//
//   tavik::format::info(logger, "user {} took {} ms", name, ms);
//   TAVIK_DEBUG(logger, "cache {}", expensiveSummary());
//
// The functions check the level first and format only a message the logger
// will take; the macros also leave the arguments unevaluated when the level
// is off. Defined before this header is included, TAVIK_LOG_ACTIVE_LEVEL (an
// integer, 0 = Trace by default) removes the level macros below it from the
// build, and TAVIK_LOG_SOURCE set to 1 makes the macros put "file:line: " in
// front of the text.

#if __cplusplus < 202002L && (!defined(_MSVC_LANG) || _MSVC_LANG < 202002L)
#error "tavik/format/log.h needs C++20, for compile-time format checks"
#endif

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tavik/common/log_level.h"
#include "tavik/common/logger.h"

// The formatting is kept out of line, one copy per program, so that what each
// call site inlines is the level check and a call.
#if defined(__GNUC__) || defined(__clang__)
#define TAVIK_DETAIL_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define TAVIK_DETAIL_NOINLINE __declspec(noinline)
#else
#define TAVIK_DETAIL_NOINLINE
#endif

namespace tavik::format {

// Bytes of formatted text kept on the stack; a longer message moves to the
// heap and is still delivered whole. Enough for a typical line without making
// each call's frame large.
inline constexpr std::size_t kInlineBufferSize = 512;

namespace detail {

// The same comparison MultiSinkLogger makes, on the numeric value, so that
// unnamed levels order as their numbers do.
inline bool enabled(const common::ILogger& logger, common::LogLevel level) {
  return static_cast<std::int32_t>(level) >=
         static_cast<std::int32_t>(logger.getLevel());
}

// Text put in front of the message, "file:line: " under TAVIK_LOG_SOURCE;
// both parts are static strings.
struct Prefix {
  std::string_view file;
  std::string_view line;
};

using Buffer = fmt::basic_memory_buffer<char, kInlineBufferSize>;

inline void append(Buffer& buffer, std::string_view text) {
  buffer.append(text.data(), text.data() + text.size());
}

// Formats into a stack buffer and hands the text to the logger once. Only a
// fmt::format_error is caught, and it becomes a record of its own at the same
// level, so a bad run-time format string loses nothing; the logger's call is
// outside the try, so an exception from the logger or a sink reaches the
// caller.
TAVIK_DETAIL_NOINLINE inline void formatAndLog(common::ILogger& logger,
                                               common::LogLevel level,
                                               Prefix prefix,
                                               fmt::string_view format,
                                               fmt::format_args args) {
  Buffer buffer;
  append(buffer, prefix.file);
  append(buffer, prefix.line);
  try {
    fmt::vformat_to(fmt::appender(buffer), format, args);
  } catch (const fmt::format_error& error) {
    buffer.resize(prefix.file.size() + prefix.line.size());
    append(buffer, {format.data(), format.size()});
    append(buffer, " [format error: ");
    append(buffer, error.what());
    append(buffer, "]");
  }
  logger.log(level, std::string_view(buffer.data(), buffer.size()));
}

// Everything after the level check, which the functions and the macros make
// first: the macros before their arguments are evaluated.
template <typename... Args>
TAVIK_DETAIL_NOINLINE void logChecked(common::ILogger& logger,
                                      common::LogLevel level, Prefix prefix,
                                      fmt::format_string<Args...> format,
                                      Args&&... args) {
  formatAndLog(logger, level, prefix, format, fmt::make_format_args(args...));
}

// The macros accept a logger or anything that dereferences to one.
inline common::ILogger& loggerOf(common::ILogger& logger) noexcept {
  return logger;
}

template <typename T>
concept LoggerHandle =
    !std::derived_from<std::remove_cvref_t<T>, common::ILogger> &&
    requires(const T& handle) {
  { *handle } -> std::convertible_to<common::ILogger&>;
};

template <LoggerHandle Handle>
common::ILogger& loggerOf(const Handle& handle) {
  return *handle;
}

// The file's base name, for TAVIK_LOG_SOURCE; used in constant expressions.
constexpr std::string_view baseName(std::string_view path) noexcept {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace detail

// Formats `format` with `args` and hands the text to logger.log() once, if
// `level` is at or above logger.getLevel(); otherwise formats nothing. A
// format string that does not match the arguments does not compile; one
// given at run time with fmt::runtime() that is malformed is logged as the
// raw string followed by " [format error: <reason>]". Exceptions from the
// logger, and from a formatter other than fmt::format_error, propagate.
template <typename... Args>
void log(common::ILogger& logger, common::LogLevel level,
         fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(logger, level)) {
    detail::logChecked(logger, level, {}, format, std::forward<Args>(args)...);
  }
}

template <typename... Args>
void trace(common::ILogger& logger, fmt::format_string<Args...> format,
           Args&&... args) {
  log(logger, common::LogLevel::Trace, format, std::forward<Args>(args)...);
}

template <typename... Args>
void debug(common::ILogger& logger, fmt::format_string<Args...> format,
           Args&&... args) {
  log(logger, common::LogLevel::Debug, format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(common::ILogger& logger, fmt::format_string<Args...> format,
          Args&&... args) {
  log(logger, common::LogLevel::Info, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(common::ILogger& logger, fmt::format_string<Args...> format,
          Args&&... args) {
  log(logger, common::LogLevel::Warn, format, std::forward<Args>(args)...);
}

template <typename... Args>
void error(common::ILogger& logger, fmt::format_string<Args...> format,
           Args&&... args) {
  log(logger, common::LogLevel::Error, format, std::forward<Args>(args)...);
}

template <typename... Args>
void fatal(common::ILogger& logger, fmt::format_string<Args...> format,
           Args&&... args) {
  log(logger, common::LogLevel::Fatal, format, std::forward<Args>(args)...);
}

}  // namespace tavik::format

#ifndef TAVIK_LOG_ACTIVE_LEVEL
#define TAVIK_LOG_ACTIVE_LEVEL 0
#endif

#if defined(TAVIK_LOG_SOURCE) && TAVIK_LOG_SOURCE
#define TAVIK_DETAIL_STRINGIFY(x) #x
#define TAVIK_DETAIL_LINE_TEXT(line) ":" TAVIK_DETAIL_STRINGIFY(line) ": "
// A constexpr variable, so the base name is found at compile time.
#define TAVIK_DETAIL_DECLARE_PREFIX(name)                    \
  constexpr ::tavik::format::detail::Prefix name {           \
    ::tavik::format::detail::baseName(__FILE__),             \
        ::std::string_view(TAVIK_DETAIL_LINE_TEXT(__LINE__)) \
  }
#else
#define TAVIK_DETAIL_DECLARE_PREFIX(name) \
  constexpr ::tavik::format::detail::Prefix name {}
#endif

// Logs through `logger` (an ILogger, or a pointer or smart pointer to one) at
// `level` (a LogLevel) if the logger takes that level; the format string's
// arguments are evaluated only then. The logger and level expressions are
// evaluated once, first. A level below TAVIK_LOG_ACTIVE_LEVEL is dropped
// without asking the logger, a check the compiler removes when the level is
// a constant; a floor of 0 (Trace) or less drops nothing. One statement, safe
// in an unbraced if/else.
#define TAVIK_LOG(logger, level, ...)                                  \
  do {                                                                 \
    auto&& tavikHandle_ = (logger);                                    \
    ::tavik::common::ILogger& tavikLogger_ =                           \
        ::tavik::format::detail::loggerOf(tavikHandle_);               \
    const ::tavik::common::LogLevel tavikLevel_ = (level);             \
    if ((TAVIK_LOG_ACTIVE_LEVEL <= 0 ||                                \
         static_cast<::std::int32_t>(tavikLevel_) >=                   \
             TAVIK_LOG_ACTIVE_LEVEL) &&                                \
        ::tavik::format::detail::enabled(tavikLogger_, tavikLevel_)) { \
      TAVIK_DETAIL_DECLARE_PREFIX(tavikPrefix_);                       \
      ::tavik::format::detail::logChecked(tavikLogger_, tavikLevel_,   \
                                          tavikPrefix_, __VA_ARGS__);  \
    }                                                                  \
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

#endif  // TAVIK_FORMAT_LOG_H
