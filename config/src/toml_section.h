#ifndef TAVIK_CONFIG_SRC_TOML_SECTION_H
#define TAVIK_CONFIG_SRC_TOML_SECTION_H

// The tables of a configuration file as toml++ reads them: each value taken
// by key and checked for its type, and every error naming its place in the
// file. toml++ is header-only and private to this library; this header is
// where it is included, so that every file of the library sets it up alike.

#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 1
#include <toml++/toml.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "names.h"
#include "tavik/common/log_level.h"
#include "tavik/config/configure.h"

namespace tavik::detail {

// The file being read, for errors and relative paths.
struct Source {
  const std::filesystem::path& file;
  std::filesystem::path folder;

  [[noreturn]] void fail(const toml::source_region& where,
                         const std::string& what) const {
    throw ConfigError(file, where.begin.line, where.begin.column, what);
  }
};

// One table of the file: its values read by key, each key once; a key
// never read is an error at finish().
class Section {
 public:
  Section(const Source& source, const toml::table& table, std::string name)
      : source(source), table(table), name(std::move(name)) {}

  [[nodiscard]] const std::string& title() const noexcept { return name; }
  [[nodiscard]] const toml::source_region& where() const noexcept {
    return table.source();
  }

  const toml::node* take(std::string_view key);

  [[noreturn]] void fail(const toml::node& at, std::string_view key,
                         const std::string& what) const;

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> flag(std::string_view key);
  std::optional<std::int64_t> integer(std::string_view key, std::int64_t low,
                                      std::int64_t high);
  // Bytes: an integer, or a number with B, KB, MB, GB (powers of 1000) or
  // KiB, MiB, GiB (powers of 1024).
  std::optional<std::uint64_t> size(std::string_view key);
  // Milliseconds: an integer, or a string such as "250ms", "2s", "5m",
  // "1h", "7d".
  std::optional<std::chrono::milliseconds> duration(std::string_view key);
  std::optional<common::LogLevel> level(std::string_view key);

  // One of `choices`, by name; the index.
  template <std::size_t N>
  std::optional<std::size_t> choice(
      std::string_view key, const std::array<std::string_view, N>& choices) {
    const toml::node* node = take(key);
    if (node == nullptr) {
      return std::nullopt;
    }
    if (node->is_string()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (isKeyword(node->as_string()->get(), choices[i])) {
          return i;
        }
      }
    }
    std::string names;
    for (const std::string_view option : choices) {
      names += names.empty() ? "\"" : ", \"";
      names += option;
      names += '"';
    }
    fail(*node, key, "must be one of " + names);
  }

  const toml::table* subtable(std::string_view key);

  // Every key read; anything else is a mistake worth naming.
  void finish() const;

 private:
  const Source& source;
  const toml::table& table;
  std::string name;
  std::set<std::string> taken;
};

}  // namespace tavik::detail

#endif  // TAVIK_CONFIG_SRC_TOML_SECTION_H
