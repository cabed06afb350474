#ifndef TAVIK_FORMAT_DEFERRED_H
#define TAVIK_FORMAT_DEFERRED_H

// The encoder of deferred calls: what an asynchronous logger's caller copies
// into its thread's queue (the call's place, the format string's identity
// and the arguments), and the decoder the background thread runs to turn it
// into a record with {fmt}. Part of the front-end; included by log.h.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tavik/backend/producer.h"
#include "tavik/common/log_level.h"
#include "tavik/format/detail/call_site.h"
#include "tavik/record/record.h"

namespace tavik {
inline namespace format {

// Declares that a user type may be copied into the queue and formatted
// later, on the background thread, with the same result as now: its
// formatter reads nothing but the copy (no pointer to state that the caller
// may change or free, no thread-local or global state). Without it, an
// argument of the type is formatted on the caller's thread, with the whole
// message:
//
//   template <> struct tavik::format_later<Money> : std::true_type {};
//
// The type must be copy-constructible; the copy is destroyed once formatted.
template <typename T>
struct format_later : std::false_type {};

// Declares that an argument of a user type stands for a value taken from it
// at the call: for a type whose text depends on when it is formatted (a
// stopwatch's elapsed time), so that the record says what it was at the
// call, also where an asynchronous logger formats the message later. The
// value taken is what is formatted, with the same format spec, and is the
// field of a named argument; it should be a number, text or a format_later
// type, which are copied into the queue, and format as the argument would
// have then:
//
//   template <> struct tavik::take_at_call<Timer> {
//     static double take(const Timer& t) noexcept { return t.seconds(); }
//   };
template <typename T>
struct take_at_call {};

}  // namespace format

namespace detail {

// fmt::arg("name", value) and "name"_a = value, as {fmt} itself tells them
// (the literal makes a type of its own in C++20).
template <typename T>
inline constexpr bool kIsNamed =
    fmt::detail::is_named_arg<std::remove_cvref_t<T>>::value;

// Values that a field holds as they are: bools, numbers and text. Anything
// else becomes its formatted text.
template <typename T>
inline constexpr bool kFieldAsIs =
    std::is_same_v<T, bool> || kIsSignedNumber<T> || kIsUnsignedNumber<T> ||
    std::is_floating_point_v<T> ||
    std::is_convertible_v<const T&, std::string_view>;

// --- How an argument travels: as its bytes, as text, as a copy of the
// object, or (none of these) not at all, the call formatting on its own
// thread instead.

template <typename T>
inline constexpr bool kAsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    (std::is_array_v<T> &&
     std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <typename T>
inline constexpr bool kAsBytes = (std::is_arithmetic_v<T> ||
                                  std::is_enum_v<T> || std::is_pointer_v<T> ||
                                  std::is_null_pointer_v<T>)&&!kAsText<T>;

template <typename T>
inline constexpr bool kAsCopy =
    format_later<T>::value && !kAsText<T> && !kAsBytes<T>;

// The value a named argument wraps.
template <typename T, bool = fmt::detail::is_named_arg<T>::value>
struct NamedValue {
  using type = T;
};
template <typename T>
struct NamedValue<T, true> {
  using type = std::remove_cvref_t<decltype(std::declval<const T&>().value)>;
};

template <typename Arg>
using ValueOf = typename NamedValue<std::remove_cvref_t<Arg>>::type;

template <typename Arg>
inline constexpr bool kDeferrable =
    kAsText<ValueOf<Arg>> || kAsBytes<ValueOf<Arg>> || kAsCopy<ValueOf<Arg>>;

// --- Arguments taken at the call (take_at_call): the value taken stands in
// for the argument from the call on, named as it was.

template <typename T>
concept TakenAtCall = requires(const T& value) {
  take_at_call<T>::take(value);
};

template <typename Arg>
inline constexpr bool kTakenAtCall = TakenAtCall<ValueOf<Arg>>;

// What a call holds for an argument while its stand-in is in use: a
// reference to an argument as it is, or the value taken from it, with its
// name when it had one.
template <typename Arg, bool = kTakenAtCall<Arg>>
struct HeldAtCall {
  using type = const Arg&;
};
template <typename Arg>
struct HeldAtCall<Arg, true> {
  using Taken = std::remove_cvref_t<decltype(take_at_call<ValueOf<Arg>>::take(
      std::declval<const ValueOf<Arg>&>()))>;
  static_assert(!TakenAtCall<Taken>,
                "take_at_call: the value taken must not be taken in turn");
  struct type {
    const char* name;
    Taken value;
  };
};

template <typename Arg>
typename HeldAtCall<Arg>::type holdAtCall(const Arg& argument) {
  if constexpr (!kTakenAtCall<Arg>) {
    return argument;
  } else if constexpr (fmt::detail::is_statically_named_arg<Arg>::value) {
    return {Arg::name, take_at_call<ValueOf<Arg>>::take(argument.value)};
  } else if constexpr (kIsNamed<Arg>) {
    return {argument.name, take_at_call<ValueOf<Arg>>::take(argument.value)};
  } else {
    return {nullptr, take_at_call<Arg>::take(argument)};
  }
}

// The argument in the place of `Arg`: as it was, or what was taken from it
// (a named one, by fmt::arg(), whose name is then copied with a queued
// call).
template <typename Arg, typename Held>
decltype(auto) standIn(const Held& held) {
  if constexpr (!kTakenAtCall<Arg>) {
    return (held);
  } else if constexpr (kIsNamed<Arg>) {
    return fmt::arg(held.name, held.value);
  } else {
    return (held.value);
  }
}

// The type an argument is queued as: itself, or what is taken from it.
template <typename Arg>
using StandInOf = std::remove_cvref_t<decltype(standIn<Arg>(
    std::declval<const typename HeldAtCall<Arg>::type&>()))>;

template <typename Arg>
inline constexpr bool kNamedAtRunTime =
    kIsNamed<Arg> &&
    !fmt::detail::is_statically_named_arg<std::remove_cvref_t<Arg>>::value;

constexpr std::size_t align8(std::size_t bytes) noexcept {
  return (bytes + 7) & ~std::size_t{7};
}

template <typename T>
const auto& valueOf(const T& argument) noexcept {
  if constexpr (kIsNamed<T>) {
    return argument.value;
  } else {
    return argument;
  }
}

template <typename T>
std::string_view textOf(const T& value) noexcept {
  if constexpr (std::is_pointer_v<T>) {
    return value == nullptr ? std::string_view() : std::string_view(value);
  } else {
    return std::string_view(value);
  }
}

// Text in the queue: its size, or kNullText for a null C string (which
// {fmt} rejects when it formats it, as it would have here), then the bytes
// and a NUL.
inline constexpr std::uint64_t kNullText = ~std::uint64_t{0};

inline std::size_t textBytes(std::string_view text) noexcept {
  return 8 + align8(text.size() + 1);
}

inline char* putText(char* out, std::string_view text, bool null) noexcept {
  const std::uint64_t size = null ? kNullText : text.size();
  std::memcpy(out, &size, 8);
  if (!text.empty()) {
    std::memcpy(out + 8, text.data(), text.size());
  }
  out[8 + text.size()] = '\0';
  return out + textBytes(text);
}

// A text argument read back, formatted as the text it was.
struct QueuedText {
  const char* data;
  std::size_t size;
  bool null;
};

inline QueuedText takeText(const char*& in) noexcept {
  std::uint64_t size = 0;
  std::memcpy(&size, in, 8);
  const bool null = size == kNullText;
  const std::size_t bytes = null ? 0 : static_cast<std::size_t>(size);
  QueuedText text{in + 8, bytes, null};
  in += 8 + align8(bytes + 1);
  return text;
}

// The room an argument takes in the queue; a copied object may need up to
// its alignment less 8 in front of it.
template <typename Arg>
std::size_t argumentBytes(const Arg& argument) noexcept {
  using V = ValueOf<Arg>;
  std::size_t bytes = 0;
  if constexpr (kNamedAtRunTime<Arg>) {
    bytes += textBytes(std::string_view(argument.name));
  }
  const auto& value = valueOf(argument);
  if constexpr (kAsText<V>) {
    bytes += textBytes(textOf(value));
  } else if constexpr (kAsBytes<V>) {
    bytes += align8(sizeof(V));
  } else {
    bytes += align8(sizeof(V)) + (alignof(V) > 8 ? alignof(V) - 8 : 0);
  }
  return bytes;
}

inline char* alignUp(char* at, std::size_t alignment) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  return at + ((alignment - address % alignment) % alignment);
}

template <typename Arg>
char* putArgument(char* out, const Arg& argument) {
  using V = ValueOf<Arg>;
  if constexpr (kNamedAtRunTime<Arg>) {
    out = putText(out, std::string_view(argument.name), false);
  }
  const auto& value = valueOf(argument);
  if constexpr (kAsText<V>) {
    bool null = false;
    if constexpr (std::is_pointer_v<V>) {
      null = value == nullptr;
    }
    return putText(out, textOf(value), null);
  } else if constexpr (kAsBytes<V>) {
    std::memcpy(out, &value, sizeof(V));
    return out + align8(sizeof(V));
  } else {
    char* at = alignof(V) > 8 ? alignUp(out, alignof(V)) : out;
    ::new (static_cast<void*>(at)) V(value);
    return at + align8(sizeof(V));
  }
}

// A reference to an argument's copy in the queue, as
// std::reference_wrapper<const V> would be: <functional>, for that alone,
// would add some 13,000 lines to every translation unit that logs.
template <typename V>
struct CopyRef {
  const V* copy;
  [[nodiscard]] const V& get() const noexcept { return *copy; }
};

// An argument read back: the value (bytes), the text, or a reference to the
// copy, with its name when it had one.
template <typename Arg>
struct Taken {
  using V = ValueOf<Arg>;
  using Value =
      std::conditional_t<kAsText<V>, QueuedText,
                         std::conditional_t<kAsBytes<V>, V, CopyRef<V>>>;
  const char* name = nullptr;
  Value value;
};

template <typename Arg>
Taken<Arg> takeArgument(const char*& in) {
  using V = ValueOf<Arg>;
  const char* name = nullptr;
  if constexpr (kNamedAtRunTime<Arg>) {
    name = takeText(in).data;
  } else if constexpr (kIsNamed<Arg>) {
    name = std::remove_cvref_t<Arg>::name;
  }
  if constexpr (kAsText<V>) {
    return {name, takeText(in)};
  } else if constexpr (kAsBytes<V>) {
    V value;
    std::memcpy(&value, in, sizeof(V));
    in += align8(sizeof(V));
    return {name, value};
  } else {
    const char* at =
        alignof(V) > 8 ? alignUp(const_cast<char*>(in), alignof(V)) : in;
    in = at + align8(sizeof(V));
    return {name, CopyRef<V>{std::launder(reinterpret_cast<const V*>(at))}};
  }
}

}  // namespace detail
}  // namespace tavik

// A text argument read back formats exactly as the string it was; a null C
// string fails as it would have.
template <>
struct fmt::formatter<tavik::detail::QueuedText>
    : fmt::formatter<fmt::string_view> {
  template <typename Context>
  auto format(const tavik::detail::QueuedText& text, Context& context) const {
    if (text.null) {
      throw fmt::format_error("string pointer is null");
    }
    return fmt::formatter<fmt::string_view>::format(
        fmt::string_view(text.data, text.size), context);
  }
};

namespace tavik::detail {

template <typename T>
struct IsCopyRef : std::false_type {};
template <typename T>
struct IsCopyRef<CopyRef<T>> : std::true_type {};

template <typename Value>
const auto& plain(const Value& value) noexcept {
  if constexpr (IsCopyRef<Value>::value) {
    return value.get();
  } else {
    return value;
  }
}

// What a call's text becomes when formatting it threw on the background
// thread, where nobody can catch it: the format string, then what went
// wrong, so that the record still says what was logged. A field's text has
// no format string, only what went wrong.
inline void replaceByFailure(std::string& text, fmt::string_view format,
                             std::string_view kind, std::string_view reason) {
  text.clear();
  if (format.size() != 0) {
    text.append(format.data(), format.size());
    text.push_back(' ');
  }
  text.push_back('[');
  text.append(kind);
  text.append(": ");
  text.append(reason);
  text.push_back(']');
}

// Runs `formatting`; an exception from it (a formatter of the caller's, or a
// format_error) becomes the text as replaceByFailure() says.
template <typename Formatting>
void formatOrDescribe(std::string& text, fmt::string_view format,
                      Formatting&& formatting) {
  try {
    formatting();
  } catch (const fmt::format_error& error) {
    replaceByFailure(text, format, "format error", error.what());
  } catch (const std::exception& error) {
    replaceByFailure(text, format, "formatting failed", error.what());
  } catch (...) {
    replaceByFailure(text, format, "formatting failed",
                     "an exception that is no std::exception");
  }
}

// A field from a named argument read back: bools, numbers and text as they
// are, anything else formatted into the record's field text.
template <typename Arg, typename Value>
void addField(backend::Decoded& out, const char* name, const Value& value) {
  using V = ValueOf<Arg>;
  Field field;
  field.key = name;
  if constexpr (std::is_same_v<Value, QueuedText>) {
    field.value = std::string_view(value.data, value.size);
  } else if constexpr (kAsBytes<V> && kFieldAsIs<V>) {
    field.value = value;
  } else {
    std::string text;
    formatOrDescribe(text, {}, [&] {
      fmt::format_to(std::back_inserter(text), "{}", plain(value));
    });
    const std::size_t start = out.fieldText.size();
    out.fieldText += text;
    out.spans.push_back({out.fields.size(), start, text.size()});
  }
  out.fields.push_back(field);
}

template <typename Arg>
decltype(auto) formatArgument(const Taken<Arg>& taken) {
  if constexpr (kIsNamed<Arg>) {
    return fmt::arg(taken.name, plain(taken.value));
  } else {
    return plain(taken.value);
  }
}

template <typename Arg>
void addNamedField(backend::Decoded& out, const Taken<Arg>& taken) {
  if constexpr (kIsNamed<Arg>) {
    addField<Arg>(out, taken.name, taken.value);
  }
}

template <typename Arg>
void destroyCopy(Taken<Arg>& taken) noexcept {
  if constexpr (kAsCopy<ValueOf<Arg>>) {
    using V = ValueOf<Arg>;
    taken.value.get().~V();
  }
}

// Everything constant about a call site that a call copied for later needs
// to be read back: the decoder of its argument types (the entry's type), its
// format string and its place. One per call site, with static storage, made
// at the site's first call that is on; an entry points to it and carries
// the call's level in the pointer's tag (1 + the level), its time and its
// arguments. A site whose format string is given at run time never queues
// a call, and its descriptor has no format string.
struct CallDescriptor : backend::EntryType {
  const char* format;
  std::uint32_t formatSize;
  CallSite site;
};

// The levels a tag carries: 0 to 6 (the named ones, and one more).
constexpr bool levelFitsTag(common::LogLevel level) noexcept {
  return static_cast<std::uint32_t>(level) < backend::kTagMask;
}
constexpr std::uint32_t levelTag(common::LogLevel level) noexcept {
  return static_cast<std::uint32_t>(level) + 1;
}

// Formats a call read back from the queue into a record: the function that
// each list of argument types instantiates once. Destroys the objects
// copied for it, whatever happens.
template <typename... Args>
void decodeCall(const backend::EntryType& type, std::uint32_t tag,
                [[maybe_unused]] const char* in, backend::Decoded& out) {
  const auto& call = static_cast<const CallDescriptor&>(type);
  const fmt::string_view format(call.format, call.formatSize);
  // A braced list takes the arguments in order.
  std::tuple<Taken<Args>...> taken{takeArgument<Args>(in)...};
  struct Destroy {
    explicit Destroy(std::tuple<Taken<Args>...>& all) : copies(all) {}
    std::tuple<Taken<Args>...>& copies;
    Destroy(const Destroy&) = delete;
    Destroy& operator=(const Destroy&) = delete;
    Destroy(Destroy&&) = delete;
    Destroy& operator=(Destroy&&) = delete;
    ~Destroy() {
      std::apply([](auto&... each) { (destroyCopy(each), ...); }, copies);
    }
  } destroy(taken);
  std::apply(
      [&](const auto&... each) {
        formatOrDescribe(out.text, format, [&] {
          // Into a buffer on the stack, then copied: a string written
          // through an inserter is resized, and zeroed, once per piece.
          fmt::basic_memory_buffer<char, 256> buffer;
          fmt::vformat_to(fmt::appender(buffer), format,
                          fmt::make_format_args(formatArgument<Args>(each)...));
          out.text.append(buffer.data(), buffer.size());
        });
        (addNamedField<Args>(out, each), ...);
      },
      taken);
  out.fixFieldTexts();
  out.record.level = static_cast<common::LogLevel>(tag - 1);
  out.record.message = out.text;
  out.record.source = {call.site.fileName(), call.site.functionName(),
                       call.site.line};
  out.record.fields = Fields(out.fields.data(), out.fields.size());
}

// The descriptor of a call site with these argument types; a decoder only
// where every argument can wait.
template <typename... Args>
CallDescriptor describeCall(const CallSite& site,
                            fmt::string_view format) noexcept {
  backend::DecodeFunction decode = nullptr;
  if constexpr ((kDeferrable<Args> && ...)) {
    decode = &decodeCall<std::remove_cvref_t<Args>...>;
  }
  return CallDescriptor{{decode},
                        site.runtimeFormat ? nullptr : format.data(),
                        static_cast<std::uint32_t>(format.size()),
                        site};
}

}  // namespace tavik::detail

#endif  // TAVIK_FORMAT_DEFERRED_H
