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
// macros put "file:line: " in front of the text.

#if __cplusplus < 202002L && (!defined(_MSVC_LANG) || _MSVC_LANG < 202002L)
#error "tavik/format/log.h needs C++20, for compile-time format checks"
#endif

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "tavik/backend/producer.h"
#include "tavik/common/log_level.h"
#include "tavik/common/logger.h"
#include "tavik/common/multi_sink_logger.h"
#include "tavik/format/deferred.h"
#include "tavik/format/limit.h"
#include "tavik/logger/logger.h"
#include "tavik/record/record.h"
#include "tavik/record/scoped_fields.h"

// The formatting is kept out of line, one copy per program, so that what each
// call site inlines is the level check, a call and, for an asynchronous
// logger, the copy of the call into its thread's queue (TAVIK_ALWAYS_INLINE).
#if defined(__GNUC__) || defined(__clang__)
#define TAVIK_DETAIL_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define TAVIK_DETAIL_NOINLINE __declspec(noinline)
#else
#define TAVIK_DETAIL_NOINLINE
#endif

namespace tavik {
inline namespace format {

// Bytes of formatted text kept on the stack; a longer message moves to the
// heap and is still delivered whole. Enough for a typical line without making
// each call's frame large.
inline constexpr std::size_t kInlineBufferSize = 512;

}  // namespace format

namespace detail {

// The length of a call site's text, or `limit` when it is that long or
// longer. A plain function, not a member template: clang evaluates the call
// site's constructor at compile time where a member template would not be
// instantiated yet.
constexpr std::size_t siteTextLength(const char* text, std::size_t limit) {
  const std::size_t size = std::char_traits<char>::length(text);
  return size < limit ? size : limit;
}

// Where a call was written: what std::source_location gives, read with the
// builtins it is made of, which g++ and clang (also clang 14, whose standard
// library pairing has no std::source_location) both provide.
struct CallSite {
  static constexpr std::uint16_t kLongFile = 0xFFFF;
  static constexpr std::uint8_t kLongFunction = 0xFF;

  constexpr CallSite() = default;
  constexpr CallSite(const char* fileName, const char* functionName,
                     std::uint32_t lineNumber, bool runtime = false)
      : file(fileName),
        function(functionName),
        line(lineNumber),
        fileSize(
            static_cast<std::uint16_t>(siteTextLength(fileName, kLongFile))),
        functionSize(static_cast<std::uint8_t>(
            siteTextLength(functionName, kLongFunction))),
        runtimeFormat(runtime) {}

  [[nodiscard]] constexpr std::string_view fileName() const {
    return fileSize == kLongFile ? std::string_view(file)
                                 : std::string_view(file, fileSize);
  }
  [[nodiscard]] constexpr std::string_view functionName() const {
    return functionSize == kLongFunction
               ? std::string_view(function)
               : std::string_view(function, functionSize);
  }

  const char* file = "";
  const char* function = "";
  std::uint32_t line = 0;
  // The lengths of file and function, worked out where the call site is
  // made (at compile time for a checked format string) so that a call
  // measures nothing; the largest value means "too long to say here". Kept
  // small so that the whole site stays three words.
  std::uint16_t fileSize = 0;
  std::uint8_t functionSize = 0;
  // The format string was given at run time (fmt::runtime), so it may not
  // outlive the call.
  bool runtimeFormat = false;
};

// A format string checked at compile time against the argument types, with
// the place of the call, taken by the default arguments at the call.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(  // NOLINT(google-explicit-constructor)
      const S& text, const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      std::uint32_t line = __builtin_LINE())
      : format(text), site{file, function, line} {}

  // A format string known only at run time: fmt::runtime(text).
  FormatAt(
      fmt::basic_runtime<char> text,  // NOLINT(google-explicit-constructor)
      const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      std::uint32_t line = __builtin_LINE())
      : format(text), site{file, function, line, true} {}

  fmt::format_string<Args...> format;
  CallSite site;
};

template <typename... Args>
using format_at = FormatAt<std::type_identity_t<Args>...>;

// Whether a format string has a replacement field `{suppressed}` (with or
// without a spec); with `rest`, also copies the text without those fields,
// "{{" and "}}" kept whole, returning the size copied.
constexpr bool namesSuppressed(std::string_view text, char* rest = nullptr,
                               std::size_t* size = nullptr) {
  constexpr std::string_view kName = "suppressed";
  bool found = false;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view after = text.substr(i + 1);
    if (text[i] == '{' && !after.empty() && after.front() == '{') {
      if (rest != nullptr) {
        rest[out++] = '{';
        rest[out++] = '{';
      }
      i += 2;
      continue;
    }
    if (text[i] == '{' && after.substr(0, kName.size()) == kName &&
        after.size() > kName.size() &&
        (after[kName.size()] == '}' || after[kName.size()] == ':')) {
      found = true;
      const std::size_t end = text.find('}', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    if (rest != nullptr) {
      rest[out++] = text[i];
    }
    ++i;
  }
  if (size != nullptr) {
    *size = out;
  }
  return found;
}

// A limited call's format string: as FormatAt, and it may also name the
// field `{suppressed}`, which the call then always passes (0 when it held
// none back). The rest of the string is checked at compile time against the
// argument types, as for any call.
template <typename... Args>
struct LimitedFormatAt {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval LimitedFormatAt(  // NOLINT(google-explicit-constructor)
      const S& text, const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      std::uint32_t line = __builtin_LINE())
      : format(std::string_view(text)), site{file, function, line} {
    const std::string_view whole(text);
    // A format string longer than this is not checked at compile time.
    constexpr std::size_t kChecked = 4096;
    if (whole.size() > kChecked) {
      suppressed = namesSuppressed(whole);
      return;
    }
    char rest[kChecked] = {};
    std::size_t size = 0;
    suppressed = namesSuppressed(whole, rest, &size);
    const fmt::string_view checked(rest, size);
#if FMT_VERSION < 100000
    using Checker =
        fmt::detail::format_string_checker<char, fmt::detail::error_handler,
                                           std::remove_cvref_t<Args>...>;
    fmt::detail::parse_format_string<true>(checked, Checker(checked, {}));
#elif FMT_VERSION < 110000
    using Checker =
        fmt::detail::format_string_checker<char, std::remove_cvref_t<Args>...>;
    fmt::detail::parse_format_string<true>(checked, Checker(checked));
#endif
  }

  LimitedFormatAt(
      fmt::basic_runtime<char> text,  // NOLINT(google-explicit-constructor)
      const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      std::uint32_t line = __builtin_LINE())
      : format(text.str),
        site{file, function, line, true},
        suppressed(namesSuppressed({text.str.data(), text.str.size()})) {}

  fmt::string_view format;
  CallSite site;
  bool suppressed = false;
};

template <typename... Args>
using limited_format_at = LimitedFormatAt<std::type_identity_t<Args>...>;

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

// The message: the prefix, then the formatted text. Only a fmt::format_error
// is caught, and it makes the raw format string followed by
// " [format error: <reason>]" the message, so a bad run-time format string
// loses nothing.
inline void formatMessage(Buffer& buffer, const Prefix& prefix,
                          fmt::string_view format, fmt::format_args args) {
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
}

// Formats into a stack buffer and hands the text to the logger once. The
// logger's call is outside the try, so an exception from the logger or a sink
// reaches the caller.
TAVIK_DETAIL_NOINLINE inline void formatAndLog(common::ILogger& logger,
                                               common::LogLevel level,
                                               const Prefix& prefix,
                                               fmt::string_view format,
                                               fmt::format_args args) {
  Buffer buffer;
  formatMessage(buffer, prefix, format, args);
  logger.log(level, std::string_view(buffer.data(), buffer.size()));
}

// Whether a named argument's value is kept as its formatted text.
template <typename T>
inline constexpr bool kFormattedField = [] {
  if constexpr (kIsNamed<T>) {
    return !kFieldAsIs<std::remove_cvref_t<decltype(std::declval<T>().value)>>;
  } else {
    return false;
  }
}();

// The fields of a call's named arguments, in order. Values formatted into
// text are kept in one buffer, which only exists when some argument needs
// it.
template <std::size_t Count, bool AnyFormatted>
class NamedFields {
 public:
  template <typename T>
  void add(const T& argument) {
    if constexpr (kIsNamed<T>) {
      using Value = std::remove_cvref_t<decltype(argument.value)>;
      Field& field = *::new (storage.data() + next * sizeof(Field)) Field;
      if constexpr (fmt::detail::is_statically_named_arg<T>::value) {
        static constexpr std::string_view kName = T::name;  // "name"_a
        field.key = kName;
      } else {
        field.key = argument.name;
      }
      if constexpr (std::convertible_to<const Value&, std::string_view>) {
        field.value = std::string_view(argument.value);
      } else if constexpr (kFieldAsIs<Value>) {
        field.value = argument.value;
      } else {
        const std::size_t start = formatted.text.size();
        fmt::format_to(fmt::appender(formatted.text), "{}", argument.value);
        formatted.spans[next] = {start, formatted.text.size() - start};
      }
      ++next;
    }
  }

  // The fields, once every argument was added: the formatted ones now point
  // into the buffer, which no longer moves.
  Fields view() {
    Field* const fields =
        std::launder(reinterpret_cast<Field*>(storage.data()));
    if constexpr (AnyFormatted) {
      for (std::size_t i = 0; i < Count; ++i) {
        if (formatted.spans[i].second != kNone) {
          fields[i].value =
              std::string_view(formatted.text.data() + formatted.spans[i].first,
                               formatted.spans[i].second);
        }
      }
    }
    return {fields, Count};
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  struct Formatted {
    Formatted() { spans.fill({0, kNone}); }
    fmt::basic_memory_buffer<char, 128> text;
    std::array<std::pair<std::size_t, std::size_t>, Count> spans;
  };
  struct NothingFormatted {};

  // Each field is made in place as its argument is added: an array of
  // fields made beforehand would be zeroed first, which costs a call more
  // than filling it does.
  static_assert(std::is_trivially_destructible_v<Field>);
  alignas(Field)
      std::array<std::byte, sizeof(Field) * (Count == 0 ? 1 : Count)> storage;
  [[no_unique_address]] std::conditional_t<AnyFormatted, Formatted,
                                           NothingFormatted>
      formatted;
  std::size_t next = 0;
};

// The record a call makes for a tavik::Logger, formatted on the calling
// thread: the message, the time and place of the call, the thread, and a
// field for each named argument.
template <typename... Args>
TAVIK_DETAIL_NOINLINE void logRecord(Logger& logger, common::LogLevel level,
                                     const Prefix& prefix, const CallSite& site,
                                     fmt::string_view format,
                                     const Args&... args) {
  const auto now = std::chrono::system_clock::now();
  Buffer message;
  formatMessage(message, prefix, format, fmt::make_format_args(args...));
  NamedFields<(std::size_t{0} + ... + (kIsNamed<Args> ? 1 : 0)),
              (false || ... || kFormattedField<Args>)>
      named;
  (named.add(args), ...);
  // Every member named, so that nothing is zeroed before it is set.
  const Record record{
      .level = level,
      .time = now,
      .message = std::string_view(message.data(), message.size()),
      .source = {site.fileName(), site.functionName(), site.line},
      .threadId = currentThreadId(),
      .loggerName = logger.name(),
      .fields = named.view()};
  logger.log(record);
}

// The bytes of a call as decodeCall<Args...> reads them back: its head,
// then each argument.
template <typename... Args>
std::size_t callBytes(const Args&... args) noexcept {
  return sizeof(CallHead) + (std::size_t{0} + ... + argumentBytes(args));
}

template <typename... Args>
TAVIK_ALWAYS_INLINE void writeCall(char* at, common::LogLevel level,
                                   const CallSite& site,
                                   fmt::string_view format,
                                   const Args&... args) noexcept {
  backend::storeAt(at, offsetof(CallHead, format), format.data());
  backend::storeAt(at, offsetof(CallHead, file), site.file);
  backend::storeAt(at, offsetof(CallHead, function), site.function);
  backend::storeAt(at, offsetof(CallHead, formatSize),
                   static_cast<std::uint32_t>(format.size()));
  backend::storeAt(at, offsetof(CallHead, level),
                   static_cast<std::int32_t>(level));
  backend::storeAt(at, offsetof(CallHead, line), site.line);
  backend::storeAt(at, offsetof(CallHead, fileSize),
                   static_cast<std::uint32_t>(site.fileName().size()));
  [[maybe_unused]] char* out = at + sizeof(CallHead);
  ((out = putArgument(out, args)), ...);
}

// Whether a call can be copied now and formatted later: no argument that
// cannot wait, a format string known at compile time, no TAVIK_LOG_SOURCE
// prefix, no ScopedFields on the thread.
template <typename... Args>
TAVIK_ALWAYS_INLINE bool canDefer(const CallSite& site,
                                  const Prefix& prefix) noexcept {
  if constexpr ((kDeferrable<Args> && ...)) {
    return !site.runtimeFormat && prefix.file.empty() &&
           (!ScopedFields::anyAlive() || ScopedFields::innermost() == nullptr);
  } else {
    return false;
  }
}

// Copies an asynchronous logger's call into the calling thread's queue,
// for the background thread to format (decodeCall<Args...>). False when
// the call is too large for any queue, and must be formatted here.
template <typename... Args>
TAVIK_ALWAYS_INLINE bool queueCall(backend::QueueTarget& target,
                                   common::LogLevel level, const CallSite& site,
                                   fmt::string_view format,
                                   const Args&... args) {
  const std::size_t size = sizeof(backend::EntryHead) + callBytes(args...);
  if (size > backend::ThreadQueue::maxEntry()) {
    return false;
  }
  backend::ThreadQueue& queue = backend::threadQueue();
  backend::Budget* budget = nullptr;
  std::uint32_t drops = 0;
  char* const at = queue.claim(size, target, budget, drops);
  if (at == nullptr) {
    return true;  // dropped and counted
  }
  backend::putEntryHead(at, budget, &decodeCall<std::remove_cvref_t<Args>...>,
                        drops);
  writeCall(at + sizeof(backend::EntryHead), level, site, format, args...);
  queue.publish();
  return true;
}

// A call below the logger's level, for its backtrace: copied as a queued
// call is when it can wait, else formatted now and kept as a record.
template <typename... Args>
TAVIK_DETAIL_NOINLINE void keepCall(Logger& logger, common::LogLevel level,
                                    const Prefix& prefix, const CallSite& site,
                                    fmt::string_view format,
                                    const Args&... args) {
  if constexpr ((kDeferrable<Args> && ...)) {
    if (canDefer<Args...>(site, prefix)) {
      if (char* const at = logger.keepBegin(
              callBytes(args...), &decodeCall<std::remove_cvref_t<Args>...>)) {
        writeCall(at, level, site, format, args...);
        Logger::keepEnd();
      }
      return;
    }
  }
  logRecord(logger, level, prefix, site, format, args...);
}

// A call for a tavik::Logger, whose level is on. An asynchronous logger's
// caller only copies the call, unless an argument cannot wait (see
// format_later), the format string was given at run time, the message has a
// TAVIK_LOG_SOURCE prefix, the thread has ScopedFields, or the call is too
// large for a queue: then it is formatted here, as for a synchronous one.
// Always inlined, so that the copy costs no call and stores the call's
// constants as they are.
template <typename... Args>
TAVIK_ALWAYS_INLINE void logToLogger(Logger& logger, common::LogLevel level,
                                     const Prefix& prefix, const CallSite& site,
                                     fmt::string_view format,
                                     const Args&... args) {
  if (!logger.enabled(level)) {
    keepCall(logger, level, prefix, site, format, args...);
    return;
  }
  if (logger.triggersBacktrace(level)) {
    logger.dumpBacktrace();
  }
  if constexpr ((kDeferrable<Args> && ...)) {
    backend::QueueTarget* const target = logger.destination();
    if (target != nullptr && canDefer<Args...>(site, prefix) &&
        queueCall(*target, level, site, format, args...)) {
      if (target->needsAttention()) {
        target->attend();
      }
      return;
    }
  }
  logRecord(logger, level, prefix, site, format, args...);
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
                                      const CallSite& site,
                                      fmt::string_view format,
                                      const Args&... args) {
  if constexpr (!std::is_same_v<std::remove_cv_t<L>, common::MultiSinkLogger>) {
    if (Logger* const records = asLogger(logger)) {
      logToLogger(*records, level, prefix, site, format, args...);
      return;
    }
  }
  formatAndLog(logger, level, prefix, format, fmt::make_format_args(args...));
}

// A call whose level is on, for any logger.
template <typename L, typename... Args>
TAVIK_ALWAYS_INLINE void logEnabled(L& logger, common::LogLevel level,
                                    const Prefix& prefix, const CallSite& site,
                                    fmt::string_view format,
                                    const Args&... args) {
  if constexpr (std::is_base_of_v<Logger, std::remove_cv_t<L>>) {
    logToLogger(logger, level, prefix, site, format, args...);
  } else {
    logChecked(logger, level, prefix, site, format, args...);
  }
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

// What the macros call once the level is on: the format string's default
// arguments take the place of the macro's use.
template <typename L, typename... Args>
TAVIK_ALWAYS_INLINE void logFromMacro(L& logger, common::LogLevel level,
                                      const Prefix& prefix,
                                      format_at<Args...> format,
                                      Args&&... args) {
  logEnabled(logger, level, prefix, format.site, format.format, args...);
}

// A call a limited site lets through, with the field `suppressed` when it
// held some back, or when its format string names it.
template <typename L, typename... Args>
void logLimited(L& logger, common::LogLevel level, const Prefix& prefix,
                const CallSite& site, fmt::string_view format,
                bool namesSuppressed, std::uint64_t held, const Args&... args) {
  if (held == 0 && !namesSuppressed) {
    logEnabled(logger, level, prefix, site, format, args...);
  } else {
    logEnabled(logger, level, prefix, site, format, args...,
               fmt::arg("suppressed", held));
  }
}

template <typename L, typename... Args>
void logLimitedFromMacro(L& logger, common::LogLevel level,
                         const Prefix& prefix, std::uint64_t held,
                         limited_format_at<Args...> format, Args&&... args) {
  logLimited(logger, level, prefix, format.site, format.format,
             format.suppressed, held, args...);
}

// The file's base name, for TAVIK_LOG_SOURCE; used in constant expressions.
constexpr std::string_view baseName(std::string_view path) noexcept {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace detail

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
template <detail::LoggerOrHandle L, typename... Args>
TAVIK_ALWAYS_INLINE void log(L&& logger, common::LogLevel level,
                             detail::format_at<Args...> format,
                             Args&&... args) {
  auto& target = detail::loggerOf(logger);
  if (detail::enabled(target, level)) {
    detail::logEnabled(target, level, {}, format.site, format.format, args...);
  }
}

template <detail::LoggerOrHandle L, typename... Args>
TAVIK_ALWAYS_INLINE void trace(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  log(logger, common::LogLevel::Trace, format, std::forward<Args>(args)...);
}

template <detail::LoggerOrHandle L, typename... Args>
TAVIK_ALWAYS_INLINE void debug(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  log(logger, common::LogLevel::Debug, format, std::forward<Args>(args)...);
}

template <detail::LoggerOrHandle L, typename... Args>
TAVIK_ALWAYS_INLINE void info(L&& logger, detail::format_at<Args...> format,
                              Args&&... args) {
  log(logger, common::LogLevel::Info, format, std::forward<Args>(args)...);
}

template <detail::LoggerOrHandle L, typename... Args>
TAVIK_ALWAYS_INLINE void warn(L&& logger, detail::format_at<Args...> format,
                              Args&&... args) {
  log(logger, common::LogLevel::Warn, format, std::forward<Args>(args)...);
}

template <detail::LoggerOrHandle L, typename... Args>
TAVIK_ALWAYS_INLINE void error(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  log(logger, common::LogLevel::Error, format, std::forward<Args>(args)...);
}

template <detail::LoggerOrHandle L, typename... Args>
TAVIK_ALWAYS_INLINE void fatal(L&& logger, detail::format_at<Args...> format,
                               Args&&... args) {
  log(logger, common::LogLevel::Fatal, format, std::forward<Args>(args)...);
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
template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args>
void log(Limit& limit, L&& logger, common::LogLevel level,
         detail::limited_format_at<Args...> format, Args&&... args) {
  auto& target = detail::loggerOf(logger);
  std::uint64_t held = 0;
  if (detail::takes(target, level) && limit.pass(held)) {
    detail::logLimited(target, level, {}, format.site, format.format,
                       format.suppressed, held, args...);
  }
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args>
void trace(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  log(limit, logger, common::LogLevel::Trace, format,
      std::forward<Args>(args)...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args>
void debug(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  log(limit, logger, common::LogLevel::Debug, format,
      std::forward<Args>(args)...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args>
void info(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
          Args&&... args) {
  log(limit, logger, common::LogLevel::Info, format,
      std::forward<Args>(args)...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args>
void warn(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
          Args&&... args) {
  log(limit, logger, common::LogLevel::Warn, format,
      std::forward<Args>(args)...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args>
void error(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  log(limit, logger, common::LogLevel::Error, format,
      std::forward<Args>(args)...);
}

template <CallLimit Limit, detail::LoggerOrHandle L, typename... Args>
void fatal(Limit& limit, L&& logger, detail::limited_format_at<Args...> format,
           Args&&... args) {
  log(limit, logger, common::LogLevel::Fatal, format,
      std::forward<Args>(args)...);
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
