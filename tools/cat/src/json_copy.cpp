/*
 * Rewrites one JSON value in a recursive walk with a single read position. The steps for values,
 * objects and arrays take a `write` flag: when it is false the same code still moves past the text
 * but appends nothing, which is how a repeated member is dropped with its whole value. Space
 * between tokens is not copied, so `{ "a" : 1 }` becomes `{"a":1}`; numbers and literals are
 * copied as they stand.
 */
#include "json_copy.h"

#include <algorithm>
#include <unordered_set>

#include "text.h"

namespace tavik::cat {
namespace {

// Walks valid JSON once, writing it out or, for a member left out,
// skipping it. The input was checked, so the walk only guards its bounds.
class JsonCopy {
 public:
  JsonCopy(std::string_view text, std::string& sink) : json(text), out(sink) {}

  void value(bool write) {
    skipSpace();
    if (pos >= json.size()) {
      return;
    }
    const char c = json[pos];
    if (c == '{') {
      object(write);
    } else if (c == '[') {
      array(write);
    } else if (c == '"') {
      string(write ? &out : nullptr);
    } else {
      const std::size_t start = pos;
      while (pos < json.size() && json[pos] != ',' && json[pos] != '}' &&
             json[pos] != ']' && json[pos] != ' ' && json[pos] != '\t') {
        ++pos;
      }
      if (write) {
        out.append(json.substr(start, pos - start));
      }
    }
  }

 private:
  void skipSpace() {
    while (pos < json.size() && (json[pos] == ' ' || json[pos] == '\t')) {
      ++pos;
    }
  }

  bool take(char c) {
    skipSpace();
    if (pos < json.size() && json[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }

  // A string, quotes included, into `into` when given.
  void string(std::string* into) {
    const std::size_t start = ++pos;
    while (pos < json.size() && json[pos] != '"') {
      // A backslash is passed together with the byte after it, so an escaped quote does not end
      // the string. This can carry pos past the end, which the std::min below allows for.
      pos += json[pos] == '\\' ? 2 : 1;
    }
    if (into != nullptr) {
      *into += '"';
      appendRepairedUtf8(json.substr(start, std::min(pos, json.size()) - start),
                         *into);
      *into += '"';
    }
    ++pos;
  }

  void object(bool write) {
    ++pos;
    if (write) {
      out += '{';
    }
    std::unordered_set<std::string> keys;
    bool first = true;
    while (pos < json.size() && !take('}')) {
      const std::size_t before = pos;
      take(',');
      skipSpace();
      std::string key;
      string(&key);
      take(':');
      // In `{"a":1,"a":2}` the second insert fails, so the 2 is walked with write false and
      // `{"a":1}` comes out. Keys are compared after the UTF-8 repair, as they will stand in the
      // output.
      const bool keep = write && keys.insert(key).second;
      if (keep) {
        out.append(first ? "" : ",");
        out.append(key);
        out += ':';
        first = false;
      }
      value(keep);
      if (pos == before) {
        break;
      }
    }
    if (write) {
      out += '}';
    }
  }

  void array(bool write) {
    ++pos;
    if (write) {
      out += '[';
    }
    while (pos < json.size() && !take(']')) {
      const std::size_t before = pos;
      // take() comes first so that the comma is passed even when nothing is written.
      if (take(',') && write) {
        out += ',';
      }
      value(write);
      if (pos == before) {
        break;  // not valid JSON, which the decoder let through: stop
      }
    }
    if (write) {
      out += ']';
    }
  }

  std::string_view json;
  std::string& out;
  std::size_t pos = 0;
};

}  // namespace

void appendJsonCopy(std::string_view json, std::string& out) {
  JsonCopy(json, out).value(true);
}

}  // namespace tavik::cat
