#include "tavik/config/levels.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "names.h"

namespace tavik {

using detail::isKeyword;
using detail::isLoggerName;
using detail::trimSpaces;

common::LogLevel parseLevel(std::string_view name) {
  using common::LogLevel;
  struct Named {
    std::string_view name;
    LogLevel level;
  };
  static constexpr std::array<Named, 9> kNames{{
      {"trace", LogLevel::Trace},
      {"debug", LogLevel::Debug},
      {"info", LogLevel::Info},
      {"warn", LogLevel::Warn},
      {"warning", LogLevel::Warn},
      {"error", LogLevel::Error},
      {"fatal", LogLevel::Fatal},
      {"critical", LogLevel::Fatal},
      {"off", kLevelOff},
  }};
  for (const Named& named : kNames) {
    if (isKeyword(name, named.name)) {
      return named.level;
    }
  }
  throw std::invalid_argument(
      "unknown log level '" + std::string(name) +
      "' (expected trace, debug, info, warn, error, fatal or off)");
}

bool coversName(std::string_view ancestor, std::string_view name) noexcept {
  if (ancestor.empty()) {
    return true;
  }
  return name.size() >= ancestor.size() &&
         name.compare(0, ancestor.size(), ancestor) == 0 &&
         (name.size() == ancestor.size() || name[ancestor.size()] == '.');
}

LevelSpec LevelSpec::parse(std::string_view spec) {
  LevelSpec parsed;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string_view::npos) {
      end = spec.size();
    }
    const std::string_view part = trimSpaces(spec.substr(start, end - start));
    start = end + 1;
    if (part.empty()) {
      continue;
    }
    const auto fail = [&](const std::string& why) {
      throw std::invalid_argument("level spec '" + std::string(spec) + "': '" +
                                  std::string(part) + "': " + why);
    };
    common::LogLevel level{};
    const std::size_t equals = part.find('=');
    const std::string_view levelText =
        equals == std::string_view::npos ? part : part.substr(equals + 1);
    try {
      level = parseLevel(levelText);
    } catch (const std::invalid_argument& error) {
      fail(error.what());
    }
    if (equals == std::string_view::npos) {
      if (parsed.defaultLevel) {
        fail("a second level for every logger");
      }
      parsed.defaultLevel = level;
      continue;
    }
    const std::string_view name = trimSpaces(part.substr(0, equals));
    if (!isLoggerName(name)) {
      fail(std::string(detail::kNotALoggerName));
    }
    auto same =
        std::find_if(parsed.levels.begin(), parsed.levels.end(),
                     [name](const auto& entry) { return entry.first == name; });
    if (same != parsed.levels.end()) {
      same->second = level;
    } else {
      parsed.levels.emplace_back(std::string(name), level);
    }
  }
  return parsed;
}

std::optional<common::LogLevel> LevelSpec::levelFor(
    std::string_view name) const {
  const std::pair<std::string, common::LogLevel>* best = nullptr;
  for (const auto& entry : levels) {
    if (coversName(entry.first, name) &&
        (best == nullptr || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (best != nullptr) {
    return best->second;
  }
  return defaultLevel;
}

}  // namespace tavik
