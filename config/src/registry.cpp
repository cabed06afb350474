#include "registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavik/config/registry.h"
#include "tavik/sinks/console_sink.h"

namespace tavik {

namespace detail {

namespace {

// The parent of a name: "net" for "net.http", "" for "net".
std::string_view parentOf(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view()
                                       : name.substr(0, dot);
}

bool sameOptions(const LoggerOptions& a, const LoggerOptions& b) noexcept {
  return a.async == b.async && a.queueBytes == b.queueBytes &&
         a.overflow == b.overflow && a.preallocateQueue == b.preallocateQueue;
}

// Whether a TAVIK_LOG that does not parse has not been reported before:
// the registry's first use and every configure() read it, and the process
// hears of each bad value once. Leaked, like the registry.
bool firstReportOf(std::string_view badSpec) {
  struct Reported {
    std::mutex mutex;
    std::set<std::string, std::less<>> specs;
  };
  static auto* const reported = new Reported();
  const std::lock_guard<std::mutex> lock(reported->mutex);
  if (reported->specs.count(badSpec) != 0) {
    return false;
  }
  try {
    reported->specs.emplace(badSpec);
  } catch (const std::bad_alloc&) {
    // Not remembered: said again next time rather than not at all.
  }
  return true;
}

}  // namespace

Registry& Registry::instance() {
  static auto* const registry = new Registry();
  return *registry;
}

Registry::Registry()
    : console{{std::make_shared<sinks::ConsoleSink>()}, LoggerOptions{}} {
  overlayEnvironment(levels);
}

LevelTable Registry::tableOf(const LevelSpec& spec) {
  LevelTable table;
  if (spec.defaultLevel) {
    table[""] = *spec.defaultLevel;
  }
  for (const auto& [name, level] : spec.levels) {
    table[name] = level;
  }
  return table;
}

void Registry::overlayEnvironment(LevelTable& table) {
  const char* const text =
      std::getenv("TAVIK_LOG");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') {
    return;
  }
  try {
    const LevelTable spec = tableOf(LevelSpec::parse(text));
    for (const auto& [name, level] : spec) {
      table[name] = level;
    }
  } catch (const std::invalid_argument& error) {
    if (firstReportOf(text)) {
      std::fprintf(stderr, "tavik: TAVIK_LOG ignored: %s\n", error.what());
    }
  }
}

Logger& Registry::get(std::string_view name) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (auto found = loggers.find(name); found != loggers.end()) {
    return *found->second;
  }
  const SinkChoice& choice = sinksOf(name);
  auto made =
      std::make_unique<Logger>(std::string(name), choice.sinks, choice.options);
  made->applyLevel(levelOf(name));
  made->joinTree(this);
  Logger& logger = *made;
  loggers.emplace(std::string(name), std::move(made));
  return logger;
}

common::LogLevel Registry::levelOf(std::string_view name) const {
  for (std::string_view at = name;; at = parentOf(at)) {
    if (auto found = levels.find(at); found != levels.end()) {
      return found->second;
    }
    if (at.empty()) {
      return common::LogLevel::Info;
    }
  }
}

const SinkChoice& Registry::sinksOf(std::string_view name) const {
  for (std::string_view at = name;; at = parentOf(at)) {
    if (auto found = sinks.find(at); found != sinks.end()) {
      return found->second;
    }
    if (at.empty()) {
      return console;
    }
  }
}

void Registry::applyTo(Logger& logger) const {
  logger.applyLevel(levelOf(logger.name()));
  const SinkChoice& choice = sinksOf(logger.name());
  if (logger.sinks() != choice.sinks ||
      !sameOptions(logger.options(), choice.options)) {
    logger.applySinks(choice.sinks, choice.options);
  }
}

void Registry::replaceLevels(LevelTable table) {
  const std::lock_guard<std::mutex> lock(mutex);
  levels = std::move(table);
  for (const auto& [name, logger] : loggers) {
    logger->applyLevel(levelOf(name));
  }
}

void Registry::replace(LevelTable levelTable, SinkTable sinkTable) {
  const std::lock_guard<std::mutex> lock(mutex);
  levels = std::move(levelTable);
  sinks = std::move(sinkTable);
  for (const auto& entry : loggers) {
    applyTo(*entry.second);
  }
}

void Registry::installBelow(std::string_view name, LevelTable levelTable,
                            SinkTable sinkTable) {
  levels.swap(levelTable);
  sinks.swap(sinkTable);
  for (const auto& [loggerName, logger] : loggers) {
    if (coversName(name, loggerName)) {
      applyTo(*logger);
    }
  }
}

SubtreeEntries Registry::overrideSubtree(std::string_view name,
                                         const Logger::SinkList& given,
                                         common::LogLevel level) {
  const std::lock_guard<std::mutex> lock(mutex);
  // The new tables are made whole before either is installed, so that
  // running out of memory changes nothing.
  SubtreeEntries before;
  LevelTable levelTable = levels;
  for (auto entry = levelTable.begin(); entry != levelTable.end();) {
    if (coversName(name, entry->first)) {
      before.levels.emplace_back(entry->first, entry->second);
      entry = levelTable.erase(entry);
    } else {
      ++entry;
    }
  }
  levelTable.emplace(std::string(name), level);
  SinkTable sinkTable = sinks;
  // Each entry keeps its options, and a name with none of its own those in
  // force there, so that every logger below is served as it was.
  for (auto& [entryName, choice] : sinkTable) {
    if (coversName(name, entryName)) {
      before.sinks.push_back({entryName, choice.sinks, choice.options});
      choice.sinks = given;
    }
  }
  sinkTable.try_emplace(std::string(name),
                        SinkChoice{given, sinksOf(name).options});
  installBelow(name, std::move(levelTable), std::move(sinkTable));
  return before;
}

void Registry::restoreSubtree(std::string_view name, SubtreeEntries entries) {
  const std::lock_guard<std::mutex> lock(mutex);
  LevelTable levelTable = levels;
  for (auto entry = levelTable.begin(); entry != levelTable.end();) {
    entry = coversName(name, entry->first) ? levelTable.erase(entry)
                                           : std::next(entry);
  }
  for (auto& [entryName, level] : entries.levels) {
    levelTable.insert_or_assign(std::move(entryName), level);
  }
  SinkTable sinkTable = sinks;
  for (auto entry = sinkTable.begin(); entry != sinkTable.end();) {
    entry = coversName(name, entry->first) ? sinkTable.erase(entry)
                                           : std::next(entry);
  }
  for (auto& entry : entries.sinks) {
    sinkTable.insert_or_assign(
        std::move(entry.name),
        SinkChoice{std::move(entry.sinks), entry.options});
  }
  installBelow(name, std::move(levelTable), std::move(sinkTable));
}

std::vector<Logger*> Registry::loggersUnder(std::string_view name) const {
  const std::lock_guard<std::mutex> lock(mutex);
  std::vector<Logger*> found;
  for (const auto& [loggerName, logger] : loggers) {
    if (coversName(name, loggerName)) {
      found.push_back(logger.get());
    }
  }
  return found;
}

void Registry::levelSet(Logger& logger, common::LogLevel level) noexcept {
  const std::lock_guard<std::mutex> lock(mutex);
  try {
    levels[logger.name()] = level;
  } catch (...) {
    return;  // out of memory: the logger itself has the level
  }
  for (const auto& [name, other] : loggers) {
    if (coversName(logger.name(), name)) {
      other->applyLevel(levelOf(name));
    }
  }
}

void Registry::sinksSet(Logger& logger) {
  SinkChoice choice{logger.sinks(), logger.options()};
  const std::lock_guard<std::mutex> lock(mutex);
  sinks[logger.name()] = std::move(choice);
  for (const auto& [name, other] : loggers) {
    if (other.get() != &logger && coversName(logger.name(), name)) {
      applyTo(*other);
    }
  }
}

}  // namespace detail

Logger& logger(std::string_view name) {
  return detail::Registry::instance().get(name);
}

Logger& root() { return logger(""); }

void setLevels(std::string_view spec) {
  detail::Registry::instance().replaceLevels(
      detail::Registry::tableOf(LevelSpec::parse(spec)));
}

namespace detail {

SubtreeEntries overrideSubtree(std::string_view name,
                               const Logger::SinkList& sinks,
                               common::LogLevel level) {
  return Registry::instance().overrideSubtree(name, sinks, level);
}

void restoreSubtree(std::string_view name, SubtreeEntries entries) {
  Registry::instance().restoreSubtree(name, std::move(entries));
}

void flushSubtree(std::string_view name) {
  std::exception_ptr first;
  for (Logger* const logger : Registry::instance().loggersUnder(name)) {
    try {
      logger->flush();
    } catch (...) {
      if (first == nullptr) {
        first = std::current_exception();
      }
    }
  }
  if (first != nullptr) {
    std::rethrow_exception(first);
  }
}

}  // namespace detail

}  // namespace tavik
