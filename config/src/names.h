#ifndef TAVIK_CONFIG_SRC_NAMES_H
#define TAVIK_CONFIG_SRC_NAMES_H

#include <string_view>

namespace tavik::detail {

// The rules every way into the configuration shares (level specs, TAVIK_LOG
// and configuration files), so that what one accepts the others do too.

// Whether `name` is a logger's name as a spec or a file may give it: one or
// more parts separated by dots, each part one or more bytes other than
// spaces and control characters, '=' and ','. The root has no such name (a
// spec gives it a bare level, a file [root]). Names are case-sensitive.
bool isLoggerName(std::string_view name) noexcept;

// Why a name is refused, for errors.
inline constexpr std::string_view kNotALoggerName =
    "not a logger name (parts separated by dots, no spaces)";

// Whether `text` is the keyword `keyword` (a level, a sink type, a layout,
// a unit ...): ASCII case and spaces around `text` are ignored.
bool isKeyword(std::string_view text, std::string_view keyword) noexcept;

// `text` without the spaces (and other white space) around it.
std::string_view trimSpaces(std::string_view text) noexcept;

}  // namespace tavik::detail

#endif  // TAVIK_CONFIG_SRC_NAMES_H
