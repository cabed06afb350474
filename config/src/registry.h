#ifndef TAVIK_CONFIG_SRC_REGISTRY_H
#define TAVIK_CONFIG_SRC_REGISTRY_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/common/log_level.h"
#include "tavik/config/levels.h"
#include "tavik/config/registry.h"
#include "tavik/logger/logger.h"

namespace tavik::detail {

// The sinks a logger of the registry has, and how it serves them.
struct SinkChoice {
  Logger::SinkList sinks;
  LoggerOptions options;
};

// The levels and sinks set for names, by name.
using LevelTable = std::map<std::string, common::LogLevel, std::less<>>;
using SinkTable = std::map<std::string, SinkChoice, std::less<>>;

// The named loggers of the process, and the levels and sinks set for names:
// each logger has those of its longest name (its own or an ancestor's) that
// has any, and the root's defaults (Info, standard error) otherwise. A
// change of a table goes at once to every logger it reaches. Leaked, so
// that loggers outlive every static object that may log in its destructor.
// Thread-safe; one lock, never held while a logger's sinks run.
class Registry final : public Logger::Tree {
 public:
  static Registry& instance();

  Logger& get(std::string_view name);

  // Replaces the level table, or both tables at once (a configuration).
  void replaceLevels(LevelTable table);
  void replace(LevelTable levelTable, SinkTable sinkTable);

  // The level TAVIK_LOG gives, laid over a table; nothing when unset.
  static void overlayEnvironment(LevelTable& table);
  static LevelTable tableOf(const LevelSpec& spec);

  // See overrideSubtree() and restoreSubtree() in tavik/config/registry.h.
  SubtreeEntries overrideSubtree(std::string_view name,
                                 const Logger::SinkList& given,
                                 common::LogLevel level);
  void restoreSubtree(std::string_view name, SubtreeEntries entries);
  // The loggers at or below a name; they live as long as the process.
  [[nodiscard]] std::vector<Logger*> loggersUnder(std::string_view name) const;

  void levelSet(Logger& logger, common::LogLevel level) noexcept override;
  void sinksSet(Logger& logger) override;

  Registry(const Registry&) = delete;
  Registry(Registry&&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry& operator=(Registry&&) = delete;

 private:
  Registry();
  ~Registry() = default;

  [[nodiscard]] common::LogLevel levelOf(std::string_view name) const;
  [[nodiscard]] const SinkChoice& sinksOf(std::string_view name) const;
  // Gives a logger the level and sinks the tables give it now; sinks only
  // when they differ from its own.
  void applyTo(Logger& logger) const;
  // Makes these the tables, and gives every logger at or below `name` what
  // they give it. Called with the lock held.
  void installBelow(std::string_view name, LevelTable levelTable,
                    SinkTable sinkTable);

  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  LevelTable levels;
  SinkTable sinks;
  SinkChoice console;  // the root's until it has sinks of its own
};

}  // namespace tavik::detail

#endif  // TAVIK_CONFIG_SRC_REGISTRY_H
