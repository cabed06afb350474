#include "logfmt.h"

namespace tavik::cat {
namespace {

// The end of the quoted value whose opening quote is at text[at]: the offset
// just past its closing quote, or npos when it has none.
std::size_t quotedEnd(std::string_view text, std::size_t at) noexcept {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The value at text[at], bare or quoted; `next` is where it ends. Returns
// npos, or the offset where the text stops being logfmt.
std::size_t valueAt(std::string_view text, std::size_t at, Value& value,
                    std::size_t& next) noexcept {
  if (at < text.size() && text[at] == '"') {
    const std::size_t end = quotedEnd(text, at);
    if (end == std::string_view::npos ||
        (end < text.size() && text[end] != ' ')) {
      return at;
    }
    value.set(text.substr(at + 1, end - at - 2), Encoding::LogfmtQuoted);
    next = end;
    return std::string_view::npos;
  }
  const std::size_t end = text.find_first_of(" \"", at);
  if (end != std::string_view::npos && text[end] == '"') {
    return end;
  }
  next = end == std::string_view::npos ? text.size() : end;
  value.set(text.substr(at, next - at), Encoding::Logfmt);
  return std::string_view::npos;
}

}  // namespace

std::size_t parseLogfmt(std::string_view text, std::vector<Field>* out) {
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    if (i == text.size()) {
      return std::string_view::npos;
    }
    const std::size_t keyStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ' ' &&
           text[i] != '"') {
      ++i;
    }
    if (i == keyStart || i == text.size() || text[i] != '=') {
      return keyStart;
    }
    const std::string_view key = text.substr(keyStart, i - keyStart);
    Value value;
    const std::size_t stop = valueAt(text, i + 1, value, i);
    if (stop != std::string_view::npos) {
      return stop;
    }
    if (out != nullptr) {
      out->push_back(Field{key, Encoding::Plain, value});
    }
  }
}

}  // namespace tavik::cat
