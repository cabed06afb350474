// Reading a configuration file: the values of its tables (Section), and its
// [root] and [loggers.NAME] into a plan; its [sinks.NAME] are made in
// sink_factory.cpp.
#include "config_file.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "names.h"
#include "sink_factory.h"
#include "tavik/config/configure.h"
#include "tavik/config/levels.h"
#include "toml_section.h"

namespace tavik::detail {

namespace {

using std::chrono::milliseconds;

// A number followed by a unit, "10MiB", "250ms"; nullopt when it is not.
std::optional<std::pair<std::uint64_t, std::string_view>> numberAndUnit(
    std::string_view text) {
  text = trimSpaces(text);
  std::uint64_t number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  std::string_view unit(
      end, static_cast<std::size_t>(text.data() + text.size() - end));
  while (!unit.empty() && unit.front() == ' ') {
    unit.remove_prefix(1);
  }
  return std::make_pair(number, unit);
}

}  // namespace

const toml::node* Section::take(std::string_view key) {
  taken.insert(std::string(key));
  return table.get(key);
}

void Section::fail(const toml::node& at, std::string_view key,
                   const std::string& what) const {
  source.fail(at.source(), "[" + name + "] " + std::string(key) + ": " + what);
}

std::optional<std::string> Section::text(std::string_view key) {
  const toml::node* node = take(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  if (!node->is_string()) {
    fail(*node, key, "must be a string");
  }
  return std::string(node->as_string()->get());
}

std::optional<bool> Section::flag(std::string_view key) {
  const toml::node* node = take(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  if (!node->is_boolean()) {
    fail(*node, key, "must be true or false");
  }
  return node->as_boolean()->get();
}

std::optional<std::int64_t> Section::integer(std::string_view key,
                                             std::int64_t low,
                                             std::int64_t high) {
  const toml::node* node = take(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  if (!node->is_integer()) {
    fail(*node, key, "must be an integer");
  }
  const std::int64_t value = node->as_integer()->get();
  if (value < low || value > high) {
    fail(*node, key,
         "must be from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

std::optional<std::uint64_t> Section::size(std::string_view key) {
  const toml::node* node = take(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  if (node->is_integer() && node->as_integer()->get() >= 0) {
    return static_cast<std::uint64_t>(node->as_integer()->get());
  }
  struct Unit {
    std::string_view name;
    std::uint64_t bytes;
  };
  static constexpr std::array<Unit, 7> kUnits{{{"B", 1},
                                               {"KB", 1000},
                                               {"MB", 1000ULL * 1000},
                                               {"GB", 1000ULL * 1000 * 1000},
                                               {"KiB", 1024},
                                               {"MiB", 1024ULL * 1024},
                                               {"GiB", 1024ULL * 1024 * 1024}}};
  if (node->is_string()) {
    if (const auto parsed = numberAndUnit(node->as_string()->get())) {
      for (const Unit& unit : kUnits) {
        if (isKeyword(parsed->second, unit.name) &&
            parsed->first <= UINT64_MAX / unit.bytes) {
          return parsed->first * unit.bytes;
        }
      }
    }
  }
  fail(*node, key,
       "must be a size: a number of bytes, or a string such as \"10MiB\" "
       "(B, KB, MB, GB, KiB, MiB, GiB)");
}

std::optional<milliseconds> Section::duration(std::string_view key) {
  const toml::node* node = take(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  if (node->is_integer() && node->as_integer()->get() >= 0) {
    return milliseconds(node->as_integer()->get());
  }
  struct Unit {
    std::string_view name;
    std::int64_t ms;
  };
  static constexpr std::array<Unit, 5> kUnits{{{"ms", 1},
                                               {"s", 1000},
                                               {"m", 60LL * 1000},
                                               {"h", 3600LL * 1000},
                                               {"d", 86400LL * 1000}}};
  if (node->is_string()) {
    if (const auto parsed = numberAndUnit(node->as_string()->get())) {
      for (const Unit& unit : kUnits) {
        if (isKeyword(parsed->second, unit.name) &&
            parsed->first <= static_cast<std::uint64_t>(INT64_MAX / unit.ms)) {
          return milliseconds(static_cast<std::int64_t>(parsed->first) *
                              unit.ms);
        }
      }
    }
  }
  fail(*node, key,
       "must be a duration: milliseconds, or a string such as \"250ms\", "
       "\"2s\", \"5m\", \"1h\" or \"7d\"");
}

std::optional<common::LogLevel> Section::level(std::string_view key) {
  const toml::node* node = take(key);
  if (node == nullptr) {
    return std::nullopt;
  }
  if (node->is_string()) {
    try {
      return parseLevel(node->as_string()->get());
    } catch (const std::invalid_argument& error) {
      fail(*node, key, error.what());
    }
  }
  fail(*node, key, "must be a level name, such as \"info\"");
}

const toml::table* Section::subtable(std::string_view key) {
  const toml::node* node = take(key);
  if (node == nullptr) {
    return nullptr;
  }
  if (!node->is_table()) {
    fail(*node, key, "must be a table");
  }
  return node->as_table();
}

void Section::finish() const {
  for (const auto& [key, node] : table) {
    if (taken.count(std::string(key.str())) == 0) {
      source.fail(key.source(), "[" + name + "]: unknown key '" +
                                    std::string(key.str()) + "'");
    }
  }
}

namespace {

// A logger's name in [loggers], by the rule level specs follow too.
void checkLoggerName(const Source& source, const toml::key& key,
                     const std::string& name) {
  if (!isLoggerName(name)) {
    source.fail(key.source(),
                "[loggers] " + name + ": " + std::string(kNotALoggerName));
  }
}

// [root] or [loggers.NAME]: its level into `levels`, its sinks into
// `loggers`.
void readLogger(const Source& source, const toml::table& table,
                const std::string& name, const MadeSinks& made,
                ConfigPlan& plan) {
  const std::string title = name.empty() ? "root" : "loggers." + name;
  Section section(source, table, title);
  // [loggers.net.http], unquoted, is a table "http" inside "net": the
  // logger net.http. A table inside [root] is no logger, and is refused as
  // an unknown key.
  for (const auto& [key, node] : table) {
    if (node.is_table() && !name.empty()) {
      const std::string child(key.str());
      section.take(child);
      std::string childName = name;
      childName += '.';
      childName += child;
      checkLoggerName(source, key, childName);
      readLogger(source, *node.as_table(), childName, made, plan);
    }
  }
  if (const auto level = section.level("level")) {
    plan.levels[name] = *level;
  }
  const toml::node* list = section.take("sinks");
  const auto async = section.flag("async");
  const auto queueSize = section.size("queue_size");
  const auto preallocate = section.flag("preallocate_queue");
  const auto overflow = section.choice<2>(
      "overflow", std::array<std::string_view, 2>{"block", "drop"});
  section.finish();
  if (list == nullptr) {
    if (async || queueSize || overflow || preallocate) {
      source.fail(table.source(),
                  "[" + title +
                      "]: async, queue_size, overflow and preallocate_queue "
                      "need the logger's own sinks");
    }
    return;
  }
  if (!list->is_array()) {
    section.fail(*list, "sinks", "must be a list of sink names");
  }
  SinkChoice choice;
  for (const toml::node& entry : *list->as_array()) {
    if (!entry.is_string()) {
      section.fail(entry, "sinks", "must be a list of sink names");
    }
    const auto found = made.find(entry.as_string()->get());
    if (found == made.end()) {
      section.fail(
          entry, "sinks",
          "no sink named '" + entry.as_string()->get() + "' in [sinks]");
    }
    choice.sinks.push_back(found->second.sink);
  }
  choice.options.async = async.value_or(false);
  choice.options.queueBytes =
      static_cast<std::size_t>(queueSize.value_or(choice.options.queueBytes));
  choice.options.overflow =
      overflow.value_or(0) == 1 ? Overflow::DropNewest : Overflow::Block;
  choice.options.preallocateQueue = preallocate.value_or(false);
  plan.loggers[name] = std::move(choice);
}

}  // namespace

ConfigPlan readConfig(const std::filesystem::path& file, std::string_view text,
                      const MadeSinks& previous) {
  const Source source{file, std::filesystem::absolute(file).parent_path()};
  toml::table document;
  try {
    document = toml::parse(text, file.string());
  } catch (const toml::parse_error& error) {
    source.fail(error.source(), std::string(error.description()));
  }
  Section top(source, document, "top level");
  ConfigPlan plan;
  plan.sinks = readSinks(source, top.subtable("sinks"), previous);
  if (const toml::table* rootTable = top.subtable("root")) {
    readLogger(source, *rootTable, "", plan.sinks, plan);
  }
  if (const toml::table* loggers = top.subtable("loggers")) {
    for (const auto& [key, node] : *loggers) {
      const std::string name(key.str());
      if (!node.is_table()) {
        source.fail(node.source(), "[loggers] " + name + ": must be a table");
      }
      checkLoggerName(source, key, name);
      readLogger(source, *node.as_table(), name, plan.sinks, plan);
    }
  }
  top.finish();
  return plan;
}

}  // namespace tavik::detail
