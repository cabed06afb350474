#include "names.h"

#include <algorithm>

namespace tavik::detail {

namespace {

// Space, tab, newline, vertical tab, form feed, carriage return: the C
// locale's white space, whatever locale the program has set.
bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trimSpaces(std::string_view text) noexcept {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool isKeyword(std::string_view text, std::string_view keyword) noexcept {
  text = trimSpaces(text);
  return text.size() == keyword.size() &&
         std::equal(text.begin(), text.end(), keyword.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

bool isLoggerName(std::string_view name) noexcept {
  if (name.empty() || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '=' || c == ',';
  });
}

}  // namespace tavik::detail
