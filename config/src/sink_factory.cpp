// The sink factory of configuration files: a console, file, syslog or
// journal sink made from its [sinks.NAME] table, or kept from the
// configuration before.
#include "sink_factory.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "names.h"
#include "tavik/config/configure.h"
#include "tavik/record/layout.h"
#include "tavik/sinks/console_sink.h"
#include "tavik/sinks/file_sink.h"
#include "tavik/sinks/journald_sink.h"
#include "tavik/sinks/syslog_sink.h"

namespace tavik::detail {

namespace {

using std::chrono::milliseconds;

// Takes both keys before deciding anything, so that finish() knows them whichever layout is
// chosen. The index from choice() selects the layout: 0 is text, 1 json, 2 pattern; a missing
// layout counts as text.
Layout layoutOf(Section& section) {
  const auto kind = section.choice<3>(
      "layout", std::array<std::string_view, 3>{"text", "json", "pattern"});
  const toml::node* const patternNode = section.take("pattern");
  // A pattern beside another layout, or with no layout key at all, is an error rather than being
  // ignored.
  if (patternNode != nullptr && kind.value_or(0) != 2) {
    section.fail(*patternNode, "pattern", "needs layout = \"pattern\"");
  }
  if (!kind || *kind == 0) {
    return Layout::text();
  }
  if (*kind == 1) {
    return Layout::json();
  }
  // With no pattern key there is no node to point at, so the error is placed at the layout key,
  // which is present because kind is 2.
  if (patternNode == nullptr || !patternNode->is_string()) {
    section.fail(
        patternNode != nullptr ? *patternNode : *section.take("layout"),
        "pattern", "layout = \"pattern\" needs a pattern string");
  }
  // The layout's own complaint about a malformed pattern becomes a ConfigError placed at the
  // pattern's value.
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
  // The index is cast straight to ColorMode below, so this list and the enumerators must keep the
  // same order. A missing key gives index 0, auto.
  const auto color = section.choice<3>(
      "color", std::array<std::string_view, 3>{"auto", "always", "never"});
  // Comes after the last key is read, as a key not yet taken would be reported as unknown, and
  // before the sink is made, so that a misspelt key leaves no sink behind.
  section.finish();
  using sinks::ConsoleSink;
  return std::make_shared<ConsoleSink>(
      stream.value_or(0) == 1 ? ConsoleSink::Stream::Stdout
                              : ConsoleSink::Stream::Stderr,
      static_cast<ConsoleSink::ColorMode>(color.value_or(0)), line);
}

// Reads every key first, then calls finish(), and only then makes the sink. Keys left out get the
// value given here or keep the one FileOptions starts with.
std::shared_ptr<Sink> makeFile(Section& section, const Source& source) {
  sinks::FileOptions options;
  options.layout = layoutOf(section);
  options.timestamps = section.flag("timestamps").value_or(true);
  const auto path = section.text("path");
  if (!path) {
    // A missing key has no position of its own, so the error names the place of the table.
    source.fail(section.where(),
                "[" + section.title() + "]: a file sink needs a path");
  }
  const auto rotation = section.choice<4>(
      "rotation",
      std::array<std::string_view, 4>{"none", "size", "daily", "hourly"});
  // These three are read whatever the rotation is, so finish() accepts them even where they have
  // no effect: max_backups counts only for size, utc only for daily and hourly.
  const auto maxSize = section.size("max_size");
  const auto maxBackups = section.integer("max_backups", 0, 1000000);
  const auto utc = section.flag("utc");
  using sinks::FileRotation;
  switch (rotation.value_or(0)) {
    case 1:
      // Rotation by size has no usable default limit, so a missing max_size and an explicit 0 are
      // both refused.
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
      // Reading *rotation is valid here, since a missing key would have given 0 and gone to the
      // default case. max_size is optional with these periods and is passed as 0 when absent.
      options.rotation = FileRotation::byTime(
          *rotation == 2 ? sinks::Period::Daily : sinks::Period::Hourly,
          utc.value_or(false), maxSize.value_or(0));
      break;
    default:
      break;
  }
  options.compress = section.flag("compress").value_or(false);
  // The range given to integer() keeps the value well within unsigned, so the cast loses nothing.
  options.retention.maxFiles = static_cast<unsigned>(
      section.integer("max_files", 0, 1000000).value_or(0));
  // Fractions of a second are dropped: 1500 ms becomes 1 s, and anything below 1000 ms becomes 0,
  // the same as no max_age.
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
  // A relative path starts at source.folder, not at the working directory: logs/a.log with the
  // folder /etc/app is /etc/app/logs/a.log.
  return std::make_shared<sinks::FileSink>(
      file.is_absolute() ? file : source.folder / file, options);
}

// Accepts a number or a name and returns the number; without the key it is 1, which is user.
// Integers out of range, unknown names and values of other types all end at the error below.
int facilityOf(Section& section) {
  const toml::node* node = section.take("facility");
  if (node == nullptr) {
    return 1;
  }
  if (node->is_integer() && node->as_integer()->get() >= 0 &&
      node->as_integer()->get() <= 23) {
    return static_cast<int>(node->as_integer()->get());
  }
  // The index of a name is returned as its facility number, so entries cannot be moved or removed:
  // local0 must stay at 16 and local7 at 23.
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
  // The socket path is used as written; unlike a log file's path, it is not joined to the
  // configuration's folder.
  options.socketPath = section.text("socket_path").value_or(options.socketPath);
  options.identifier = section.text("identifier").value_or("");
  options.timeout = section.duration("timeout").value_or(options.timeout);
  section.finish();
  return std::make_shared<sinks::JournaldSink>(options);
}

// Reads the keys of all transports whichever is chosen, so relp_window beside udp is accepted.
// Only the tls subtable is optional as a whole: its presence is what sets options.tls.
std::shared_ptr<Sink> makeSyslog(Section& section, const Source& source) {
  sinks::SyslogOptions options;
  const auto transport = section.choice<4>(
      "transport",
      std::array<std::string_view, 4>{"udp", "tcp", "local", "relp"});
  // The index is cast to Transport, so the names must keep the order of its enumerators. A missing
  // key gives 1, tcp.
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
      // An absent or empty path must stay empty; joined to the folder it would name the folder
      // itself.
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
    // The peer is verified unless the file turns it off explicitly.
    settings.verifyPeer = tlsSection.flag("verify_peer").value_or(true);
    // The subtable tracks its own keys, so it needs a finish() of its own besides the one of the
    // outer section.
    tlsSection.finish();
    options.tls = settings;
  }
  section.finish();
  return std::make_shared<sinks::SyslogSink>(options);
}

// The text of a sink's definition, its level aside, with the folder its
// relative paths are taken from.
std::string definitionOf(const toml::table& table, const Source& source) {
  // Works on a copy, since the level must go from the text but stay in the parsed table. Leaving
  // it out lets a changed level keep the sink.
  toml::table copy = table;
  copy.erase("level");
  std::ostringstream text;
  // The folder is part of the text because the same relative path under another folder is another
  // file. Printing the parsed table makes comments and spacing in the file irrelevant.
  text << source.folder.string() << '\n' << copy;
  return text.str();
}

// Finds the type, then leaves the other keys and the call to finish() to the maker chosen. A type
// that is missing, not a string or unknown is refused, at its value if there is one, otherwise at
// the table.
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
  // The cases follow the order of kTypes, with journal as the default; a new type needs an entry
  // there and a case here.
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

}  // namespace

// The sinks of [sinks.NAME], made anew or kept from `previous`.
MadeSinks readSinks(const Source& source, const toml::table* tables,
                    const MadeSinks& previous) {
  // The result is built separately and `previous` is never changed, so an exception leaves the
  // caller's earlier sinks as they were. Names no longer in the file are not carried over.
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
    // Read here rather than in makeSink(), for kept and new sinks alike. It must come before
    // makeSink(), whose finish() would otherwise report level as an unknown key.
    const std::optional<common::LogLevel> level = section.level("level");
    std::string definition = definitionOf(table, source);
    std::shared_ptr<Sink> sink;
    // Both name and definition must match, so a renamed sink is made anew. A kept sink is the same
    // shared object, and its keys are not checked again.
    if (auto kept = previous.find(name);
        kept != previous.end() && kept->second.definition == definition) {
      sink = kept->second.sink;
    } else {
      try {
        sink = makeSink(section, source);
      } catch (const ConfigError&) {
        // This error already names its place; the handlers below would put another in front.
        throw;
      } catch (const std::system_error& error) {
        // The OS's error as it was, with the place of the sink in front
        // (what() ends with the error's own text, which the new one adds).
        std::string what = error.what();
        const std::string suffix = ": " + error.code().message();
        // For example, "open a.log: Permission denied" is cut to "open a.log", as the new
        // system_error appends ": Permission denied" again. Text that ends otherwise is left
        // whole.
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
        // Keeps the error code, so callers can still test it, with a text such as "app.toml:12:1:
        // [sinks.main]: open a.log: Permission denied".
        throw std::system_error(error.code(), where);
      } catch (const std::exception& error) {
        // Any other standard exception from making the sink becomes a ConfigError at the table.
        source.fail(table.source(), "[sinks." + name + "]: " + error.what());
      }
    }
    // The definition is stored for comparison when these sinks are passed as `previous` later. A
    // sink without a level gets Trace.
    made.emplace(name, MadeSink{std::move(definition), std::move(sink),
                                level.value_or(common::LogLevel::Trace)});
  }
  return made;
}

}  // namespace tavik::detail
