#ifndef TAVIK_FORMAT_DETAIL_MESSAGE_H
#define TAVIK_FORMAT_DETAIL_MESSAGE_H

// Part of tavik/format/log.h, which includes it; not for use on its own.
// A call formatted on the calling thread: its message in a stack buffer
// (formatMessage), handed to any logger as text (formatAndLog) or to a
// tavik::Logger as a record with a field for each named argument
// (NamedFields, logRecord).

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tavik/common/log_level.h"
#include "tavik/common/logger.h"
#include "tavik/format/deferred.h"
#include "tavik/format/detail/call_site.h"
#include "tavik/logger/logger.h"
#include "tavik/record/record.h"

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

}  // namespace detail
}  // namespace tavik

#endif  // TAVIK_FORMAT_DETAIL_MESSAGE_H
