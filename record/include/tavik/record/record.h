#ifndef TAVIK_RECORD_RECORD_H
#define TAVIK_RECORD_RECORD_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "tavik/common/log_level.h"
#include "tavik/record/export.h"

namespace tavik {

// The levels under the names a program writes: tavik::LogLevel::Warn,
// tavik::levelName(level).
using common::levelName;
using common::LogLevel;

namespace detail {
// Character types make text fields, never numbers.
template <typename T>
inline constexpr bool kIsCharacter =
    std::is_same_v<std::remove_cv_t<T>, char> ||
    std::is_same_v<std::remove_cv_t<T>, signed char> ||
    std::is_same_v<std::remove_cv_t<T>, unsigned char> ||
    std::is_same_v<std::remove_cv_t<T>, wchar_t> ||
    std::is_same_v<std::remove_cv_t<T>, char16_t> ||
    std::is_same_v<std::remove_cv_t<T>, char32_t>;

template <typename T>
inline constexpr bool kIsSignedNumber =
    std::is_integral_v<T>&& std::is_signed_v<T> && !kIsCharacter<T>;

template <typename T>
inline constexpr bool kIsUnsignedNumber =
    std::is_integral_v<T>&& std::is_unsigned_v<T> &&
    !std::is_same_v<std::remove_cv_t<T>, bool> && !kIsCharacter<T>;
}  // namespace detail

// Where a record was made; every part is empty (or 0) when unknown.
struct SourceLocation {
  std::string_view file;
  std::string_view function;
  std::uint32_t line = 0;

  [[nodiscard]] constexpr bool empty() const noexcept {
    return file.empty() && function.empty() && line == 0;
  }
};

// A field's typed value: bool, a signed or unsigned 64-bit integer, a double,
// or text. Text is a view: whoever makes the value keeps the bytes alive for
// as long as the record that carries it.
class FieldValue {
 public:
  enum class Type : std::uint8_t { Bool, Int, UInt, Double, String };

  constexpr FieldValue() noexcept : type_(Type::String) {}

  template <typename T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  constexpr FieldValue(T value) noexcept  // NOLINT(google-explicit-constructor)
      : type_(Type::Bool), boolean(value) {}

  // Every integer type but bool and the character types, which are text.
  template <typename T, std::enable_if_t<detail::kIsSignedNumber<T>, int> = 0>
  constexpr FieldValue(T value) noexcept  // NOLINT(google-explicit-constructor)
      : type_(Type::Int), integer(value) {}

  template <typename T, std::enable_if_t<detail::kIsUnsignedNumber<T>, int> = 0>
  constexpr FieldValue(T value) noexcept  // NOLINT(google-explicit-constructor)
      : type_(Type::UInt), unsignedInteger(value) {}

  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  constexpr FieldValue(T value) noexcept  // NOLINT(google-explicit-constructor)
      : type_(Type::Double), real(static_cast<double>(value)) {}

  constexpr FieldValue(std::string_view value) noexcept  // NOLINT
      : type_(Type::String), text{value.data(), value.size()} {}
  constexpr FieldValue(const char* value) noexcept  // NOLINT
      : FieldValue(std::string_view(value)) {}
  FieldValue(const std::string& value) noexcept  // NOLINT
      : FieldValue(std::string_view(value)) {}

  [[nodiscard]] constexpr Type type() const noexcept { return type_; }
  // Each accessor gives the value when it is of its type, and false, 0 or
  // "" otherwise.
  [[nodiscard]] constexpr bool asBool() const noexcept {
    return type_ == Type::Bool && boolean;
  }
  [[nodiscard]] constexpr std::int64_t asInt() const noexcept {
    return type_ == Type::Int ? integer : 0;
  }
  [[nodiscard]] constexpr std::uint64_t asUInt() const noexcept {
    return type_ == Type::UInt ? unsignedInteger : 0;
  }
  [[nodiscard]] constexpr double asDouble() const noexcept {
    return type_ == Type::Double ? real : 0.0;
  }
  [[nodiscard]] constexpr std::string_view asString() const noexcept {
    return type_ == Type::String ? std::string_view(text.data, text.size)
                                 : std::string_view();
  }

 private:
  struct Text {
    const char* data;
    std::size_t size;
  };

  Type type_;
  union {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsignedInteger;
    double real;
    Text text{nullptr, 0};
  };
};

// A key and its value, both views.
struct Field {
  std::string_view key;
  FieldValue value;
};

// A read-only view over a record's fields, in order.
class Fields {
 public:
  constexpr Fields() noexcept = default;
  constexpr Fields(const Field* first, std::size_t count) noexcept
      : data_(count == 0 ? nullptr : first), size_(count) {}
  template <std::size_t N>
  constexpr Fields(const Field (&fields)[N]) noexcept  // NOLINT
      : data_(fields), size_(N) {}

  [[nodiscard]] constexpr const Field* begin() const noexcept { return data_; }
  [[nodiscard]] constexpr const Field* end() const noexcept {
    return data_ + size_;
  }
  [[nodiscard]] constexpr const Field* data() const noexcept { return data_; }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const Field& operator[](std::size_t i) const noexcept {
    return data_[i];
  }

 private:
  const Field* data_ = nullptr;
  std::size_t size_ = 0;
};

// One log record: what was logged, when, where, by which thread and logger,
// with which fields. Every text in it is a view that lives only as long as
// the call that hands the record on, so a sink that keeps a record copies it.
struct Record {
  common::LogLevel level = common::LogLevel::Info;
  // When the record was made: at the log call.
  std::chrono::system_clock::time_point time{};
  std::string_view message;
  SourceLocation source;
  // The OS's id of the thread that logged (gettid, GetCurrentThreadId).
  std::uint64_t threadId = 0;
  std::string_view loggerName;
  Fields fields;
};

// The OS's id of the calling thread, read from a per-thread cache after the
// first call (and again in a child process after fork()).
TAVIK_RECORD_EXPORT std::uint64_t currentThreadId() noexcept;

// A record of this level and message, made now on the calling thread.
// Every member is given, in order, so that none is zeroed before it is set.
inline Record recordNow(common::LogLevel level,
                        std::string_view message) noexcept {
  return Record{level,
                std::chrono::system_clock::now(),
                message,
                SourceLocation{},
                currentThreadId(),
                std::string_view{},
                Fields{}};
}

}  // namespace tavik

#endif  // TAVIK_RECORD_RECORD_H
