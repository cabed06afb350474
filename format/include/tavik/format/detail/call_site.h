#ifndef TAVIK_FORMAT_DETAIL_CALL_SITE_H
#define TAVIK_FORMAT_DETAIL_CALL_SITE_H

// Part of tavik/format/log.h, which includes it; not for use on its own.
// What a call carries from where it was written: the place of the call
// (CallSite), its format string checked at compile time (FormatAt, and
// LimitedFormatAt for a limited call, which may name `{suppressed}`), and
// the "file:line: " prefix of TAVIK_LOG_SOURCE (Prefix, baseName).

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavik::detail {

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

namespace {
// A type of each translation unit's own.
struct ThisUnit {};
}  // namespace

// The type that stands for one call site. The public calls and the macros
// take a lambda as a default template argument, `auto Site = [] {}`, made
// anew at each use of a function or macro, so that its closure type is the
// call site's own; SiteType pairs it with a type of the translation unit's
// own. A lambda written in a header has the same name in every translation
// unit that includes it (clang numbers them within the template), so
// without the pair the first call site of two files would share one
// descriptor; with it, every specialization that names a site has internal
// linkage. (The lambda is a value, not `decltype([] {})`: clang 14 crashes
// reading the latter back from a precompiled header.)
template <typename Unit, typename Lambda>
struct SiteOf {};

template <auto Site>
using SiteType = SiteOf<ThisUnit, std::remove_cvref_t<decltype(Site)>>;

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

// The file's base name, for TAVIK_LOG_SOURCE; used in constant expressions.
constexpr std::string_view baseName(std::string_view path) noexcept {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tavik::detail

#endif  // TAVIK_FORMAT_DETAIL_CALL_SITE_H
