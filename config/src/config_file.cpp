#include "config_file.h"

#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 1
#include <toml++/toml.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "names.h"
#include "tavik/config/configure.h"
#include "tavik/config/levels.h"
#include "tavik/record/layout.h"
#include "tavik/sinks/console_sink.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/journald_sink.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::detail {

namespace {

using std::chrono::milliseconds;

// The file being read, for errors and relative paths.
struct Source {
  const std::filesystem::path& file;
  std::filesystem::path folder;

  [[noreturn]] void fail(const toml::source_region& where,
                         const std::string& what) const {
    throw ConfigError(file, where.begin.line, where.begin.column, what);
  }
};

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

  const toml::node* take(std::string_view key) {
    taken.insert(std::string(key));
    return table.get(key);
  }

  [[noreturn]] void fail(const toml::node& at, std::string_view key,
                         const std::string& what) const {
    source.fail(at.source(),
                "[" + name + "] " + std::string(key) + ": " + what);
  }

  std::optional<std::string> text(std::string_view key) {
    const toml::node* node = take(key);
    if (node == nullptr) {
      return std::nullopt;
    }
    if (!node->is_string()) {
      fail(*node, key, "must be a string");
    }
    return std::string(node->as_string()->get());
  }

  std::optional<bool> flag(std::string_view key) {
    const toml::node* node = take(key);
    if (node == nullptr) {
      return std::nullopt;
    }
    if (!node->is_boolean()) {
      fail(*node, key, "must be true or false");
    }
    return node->as_boolean()->get();
  }

  std::optional<std::int64_t> integer(std::string_view key, std::int64_t low,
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
           "must be from " + std::to_string(low) + " to " +
               std::to_string(high));
    }
    return value;
  }

  // Bytes: an integer, or a number with B, KB, MB, GB (powers of 1000) or
  // KiB, MiB, GiB (powers of 1024).
  std::optional<std::uint64_t> size(std::string_view key) {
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
    static constexpr std::array<Unit, 7> kUnits{
        {{"B", 1},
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

  // Milliseconds: an integer, or a string such as "250ms", "2s", "5m",
  // "1h", "7d".
  std::optional<milliseconds> duration(std::string_view key) {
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
              parsed->first <=
                  static_cast<std::uint64_t>(INT64_MAX / unit.ms)) {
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

  std::optional<common::LogLevel> level(std::string_view key) {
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

  const toml::table* subtable(std::string_view key) {
    const toml::node* node = take(key);
    if (node == nullptr) {
      return nullptr;
    }
    if (!node->is_table()) {
      fail(*node, key, "must be a table");
    }
    return node->as_table();
  }

  // Every key read; anything else is a mistake worth naming.
  void finish() const {
    for (const auto& [key, node] : table) {
      if (taken.count(std::string(key.str())) == 0) {
        source.fail(key.source(), "[" + name + "]: unknown key '" +
                                      std::string(key.str()) + "'");
      }
    }
  }

 private:
  const Source& source;
  const toml::table& table;
  std::string name;
  std::set<std::string> taken;
};

Layout layoutOf(Section& section) {
  const auto kind = section.choice<3>(
      "layout", std::array<std::string_view, 3>{"text", "json", "pattern"});
  const toml::node* const patternNode = section.take("pattern");
  if (patternNode != nullptr && kind.value_or(0) != 2) {
    section.fail(*patternNode, "pattern", "needs layout = \"pattern\"");
  }
  if (!kind || *kind == 0) {
    return Layout::text();
  }
  if (*kind == 1) {
    return Layout::json();
  }
  if (patternNode == nullptr || !patternNode->is_string()) {
    section.fail(
        patternNode != nullptr ? *patternNode : *section.take("layout"),
        "pattern", "layout = \"pattern\" needs a pattern string");
  }
  try {
    return Layout::pattern(patternNode->as_string()->get());
  } catch (const std::invalid_argument& error) {
    section.fail(*patternNode, "pattern", error.what());
  }
}

std::shared_ptr<Sink> makeConsole(Section& section) {
  LineOptions line;
  line.layout = layoutOf(section);
  line.timestamps = section.flag("timestamps").value_or(true);
  const auto stream = section.choice<2>(
      "stream", std::array<std::string_view, 2>{"stderr", "stdout"});
  const auto color = section.choice<3>(
      "color", std::array<std::string_view, 3>{"auto", "always", "never"});
  section.finish();
  using sinks::ConsoleSink;
  return std::make_shared<ConsoleSink>(
      stream.value_or(0) == 1 ? ConsoleSink::Stream::Stdout
                              : ConsoleSink::Stream::Stderr,
      static_cast<ConsoleSink::ColorMode>(color.value_or(0)), line);
}

std::shared_ptr<Sink> makeFile(Section& section, const Source& source) {
  sinks::FileOptions options;
  options.layout = layoutOf(section);
  options.timestamps = section.flag("timestamps").value_or(true);
  const auto path = section.text("path");
  if (!path) {
    source.fail(section.where(),
                "[" + section.title() + "]: a file sink needs a path");
  }
  const auto rotation = section.choice<4>(
      "rotation",
      std::array<std::string_view, 4>{"none", "size", "daily", "hourly"});
  const auto maxSize = section.size("max_size");
  const auto maxBackups = section.integer("max_backups", 0, 1000000);
  const auto utc = section.flag("utc");
  using sinks::FileRotation;
  switch (rotation.value_or(0)) {
    case 1:
      if (!maxSize || *maxSize == 0) {
        source.fail(section.where(), "[" + section.title() +
                                         "]: rotation = \"size\" needs a "
                                         "max_size above 0");
      }
      options.rotation = FileRotation::bySize(
          *maxSize, static_cast<unsigned>(maxBackups.value_or(5)));
      break;
    case 2:
    case 3:
      options.rotation = FileRotation::byTime(
          *rotation == 2 ? sinks::Period::Daily : sinks::Period::Hourly,
          utc.value_or(false), maxSize.value_or(0));
      break;
    default:
      break;
  }
  options.compress = section.flag("compress").value_or(false);
  options.retention.maxFiles = static_cast<unsigned>(
      section.integer("max_files", 0, 1000000).value_or(0));
  options.retention.maxAge = std::chrono::duration_cast<std::chrono::seconds>(
      section.duration("max_age").value_or(milliseconds(0)));
  options.retention.maxTotalBytes = section.size("max_total_size").value_or(0);
  options.flushLevel =
      section.level("flush_level").value_or(common::LogLevel::Warn);
  options.bufferBytes = static_cast<std::size_t>(
      section.size("buffer_size").value_or(options.bufferBytes));
  options.maxDelay = section.duration("max_delay").value_or(options.maxDelay);
  options.pathCheck =
      section.duration("path_check").value_or(options.pathCheck);
  options.syncOnFlush = section.flag("sync_on_flush").value_or(false);
  section.finish();
  const std::filesystem::path file(*path);
  return std::make_shared<sinks::FileSink>(
      file.is_absolute() ? file : source.folder / file, options);
}

int facilityOf(Section& section) {
  const toml::node* node = section.take("facility");
  if (node == nullptr) {
    return 1;
  }
  if (node->is_integer() && node->as_integer()->get() >= 0 &&
      node->as_integer()->get() <= 23) {
    return static_cast<int>(node->as_integer()->get());
  }
  static constexpr std::array<std::string_view, 24> kNames{
      "kern",   "user",   "mail",   "daemon", "auth",     "syslog",
      "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
      "",       "",       "",       "",       "local0",   "local1",
      "local2", "local3", "local4", "local5", "local6",   "local7"};
  if (node->is_string()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (!kNames[i].empty() &&
          isKeyword(node->as_string()->get(), kNames[i])) {
        return static_cast<int>(i);
      }
    }
  }
  section.fail(*node, "facility",
               "must be 0 to 23 or a name (user, daemon, local0 ... local7)");
}

std::shared_ptr<Sink> makeJournal(Section& section) {
  sinks::JournaldOptions options;
  options.socketPath = section.text("socket_path").value_or(options.socketPath);
  options.identifier = section.text("identifier").value_or("");
  options.timeout = section.duration("timeout").value_or(options.timeout);
  section.finish();
  return std::make_shared<sinks::JournaldSink>(options);
}

std::shared_ptr<Sink> makeSyslog(Section& section, const Source& source) {
  sinks::SyslogOptions options;
  const auto transport = section.choice<4>(
      "transport",
      std::array<std::string_view, 4>{"udp", "tcp", "local", "relp"});
  options.transport = static_cast<sinks::Transport>(transport.value_or(1));
  options.host = section.text("host").value_or(options.host);
  options.port = static_cast<std::uint16_t>(
      section.integer("port", 1, 65535).value_or(options.port));
  options.localPath = section.text("local_path").value_or(options.localPath);
  options.facility = facilityOf(section);
  options.appName = section.text("app_name").value_or("");
  options.hostname = section.text("hostname").value_or("");
  options.procId = section.text("proc_id").value_or("");
  options.msgId = section.text("msg_id").value_or(options.msgId);
  options.timeout = section.duration("timeout").value_or(options.timeout);
  options.maxDatagramBytes = static_cast<std::size_t>(
      section.size("max_datagram_size").value_or(options.maxDatagramBytes));
  options.relpWindow = static_cast<std::size_t>(
      section.integer("relp_window", 1, 1 << 20).value_or(1024));
  options.structuredDataId =
      section.text("structured_data_id").value_or(options.structuredDataId);
  if (const toml::table* tls = section.subtable("tls")) {
    Section tlsSection(source, *tls, section.title() + ".tls");
    sinks::TlsOptions settings;
    const auto inFolder = [&](const std::optional<std::string>& path) {
      if (!path || path->empty()) {
        return std::string();
      }
      const std::filesystem::path file(*path);
      return (file.is_absolute() ? file : source.folder / file).string();
    };
    settings.caFile = inFolder(tlsSection.text("ca_file"));
    settings.certFile = inFolder(tlsSection.text("cert_file"));
    settings.keyFile = inFolder(tlsSection.text("key_file"));
    settings.serverName = tlsSection.text("server_name").value_or("");
    settings.verifyPeer = tlsSection.flag("verify_peer").value_or(true);
    tlsSection.finish();
    options.tls = settings;
  }
  section.finish();
  return std::make_shared<sinks::SyslogSink>(options);
}

// The text of a sink's definition, its level aside, with the folder its
// relative paths are taken from.
std::string definitionOf(const toml::table& table, const Source& source) {
  toml::table copy = table;
  copy.erase("level");
  std::ostringstream text;
  text << source.folder.string() << '\n' << copy;
  return text.str();
}

std::shared_ptr<Sink> makeSink(Section& section, const Source& source) {
  const toml::node* typeNode = section.take("type");
  static constexpr std::array<std::string_view, 4> kTypes{"console", "file",
                                                          "syslog", "journal"};
  std::optional<std::size_t> type;
  if (typeNode != nullptr && typeNode->is_string()) {
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
      if (isKeyword(typeNode->as_string()->get(), kTypes[i])) {
        type = i;
      }
    }
  }
  if (!type) {
    source.fail(
        typeNode != nullptr ? typeNode->source() : section.where(),
        "[" + section.title() +
            R"(]: type must be "console", "file", "syslog" or "journal")");
  }
  switch (*type) {
    case 0:
      return makeConsole(section);
    case 1:
      return makeFile(section, source);
    case 2:
      return makeSyslog(section, source);
    default:
      return makeJournal(section);
  }
}

// The sinks of [sinks.NAME], made anew or kept from `previous`.
MadeSinks readSinks(const Source& source, const toml::table* tables,
                    const MadeSinks& previous) {
  MadeSinks made;
  if (tables == nullptr) {
    return made;
  }
  for (const auto& [key, node] : *tables) {
    const std::string name(key.str());
    if (!node.is_table()) {
      source.fail(node.source(), "[sinks] " + name + ": must be a table");
    }
    const toml::table& table = *node.as_table();
    Section section(source, table, "sinks." + name);
    const std::optional<common::LogLevel> level = section.level("level");
    std::string definition = definitionOf(table, source);
    std::shared_ptr<Sink> sink;
    if (auto kept = previous.find(name);
        kept != previous.end() && kept->second.definition == definition) {
      sink = kept->second.sink;
    } else {
      try {
        sink = makeSink(section, source);
      } catch (const ConfigError&) {
        throw;
      } catch (const std::system_error& error) {
        // The OS's error as it was, with the place of the sink in front
        // (what() ends with the error's own text, which the new one adds).
        std::string what = error.what();
        const std::string suffix = ": " + error.code().message();
        if (what.size() >= suffix.size() &&
            what.compare(what.size() - suffix.size(), suffix.size(), suffix) ==
                0) {
          what.resize(what.size() - suffix.size());
        }
        const auto& at = table.source().begin;
        std::string where = source.file.string();
        where += ':';
        where += std::to_string(at.line);
        where += ':';
        where += std::to_string(at.column);
        where += ": [sinks.";
        where += name;
        where += "]: ";
        where += what;
        throw std::system_error(error.code(), where);
      } catch (const std::exception& error) {
        source.fail(table.source(), "[sinks." + name + "]: " + error.what());
      }
    }
    made.emplace(name, MadeSink{std::move(definition), std::move(sink),
                                level.value_or(common::LogLevel::Trace)});
  }
  return made;
}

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
