#ifndef TAVIK_SINKS_JOURNALD_SINK_H
#define TAVIK_SINKS_JOURNALD_SINK_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavik/record/record.h"
#include "tavik/record/sink.h"
#include "tavik/sinks/export.h"

namespace tavik {

namespace sinks::detail {
class JournalConnection;
}  // namespace sinks::detail

struct JournaldOptions {
  // The journal's native socket.
  std::string socketPath = "/run/systemd/journal/socket";
  // SYSLOG_IDENTIFIER; empty: the program's name.
  std::string identifier;
  // The longest a record waits for room in the socket's queue.
  std::chrono::milliseconds timeout{2000};
};

// The journal field name a record's field is written under: ASCII letters
// upper-cased, every byte but [A-Z0-9_] made '_', "F" put in front of a
// name that would start with '_' or a digit (or be empty), cut to 64 bytes;
// and "FIELD_" put in front of a name the sink writes itself or the journal
// gives a meaning to (MESSAGE, PRIORITY, CODE_FILE, MESSAGE_ID, ..., and
// every OBJECT_* and COREDUMP_* name).
TAVIK_SINKS_EXPORT std::string journalFieldName(std::string_view key);

// The entry of a record in the journal's native protocol: MESSAGE,
// PRIORITY, SYSLOG_IDENTIFIER, TAVIK_LOGGER, CODE_FILE, CODE_LINE,
// CODE_FUNC, TID, TAVIK_TIME_USEC (the record's time, microseconds since
// the epoch), then each field under journalFieldName(key), as text. A value
// holding a control byte goes in the protocol's length-prefixed form, so
// that nothing is escaped or cut. Appended to out.
TAVIK_SINKS_EXPORT void appendJournalEntry(std::string& out,
                                           const Record& record,
                                           std::string_view identifier);

// Writes each record to systemd's journal as one entry with its fields (see
// appendJournalEntry), over the journal's native socket; an entry too large
// for a datagram goes as a sealed memory file, as the protocol provides.
// write() returns once the journal's socket has the entry, or throws
// std::system_error naming the socket (a record that fails is not written
// again). A journal that stops or restarts does not end the sink: a write
// that finds the connection dead connects to the socket's path once more
// (at most every 100 ms) and sends its record again once, so writes fail
// only while no journal is there. Thread-safe, one lock. Linux only: elsewhere
// the constructor throws std::system_error (function_not_supported).
class TAVIK_SINKS_EXPORT JournaldSink final : public tavik::Sink {
 public:
  // Connects to the socket. Throws std::system_error naming the path when
  // no journal listens there.
  explicit JournaldSink(JournaldOptions options = {});
  ~JournaldSink() override;
  JournaldSink(const JournaldSink&) = delete;
  JournaldSink(JournaldSink&&) = delete;
  JournaldSink& operator=(const JournaldSink&) = delete;
  JournaldSink& operator=(JournaldSink&&) = delete;

 protected:
  void consume(Records records) override;

 private:
  std::mutex mutex;
  std::string identifier;
  std::string socketPath;
  std::string entry;
  std::unique_ptr<sinks::detail::JournalConnection> connection;
};

}  // namespace tavik

// Earlier spellings: tavik::sinks::X for what is tavik::X now.
namespace tavik::sinks {
using tavik::appendJournalEntry;
using tavik::JournaldOptions;
using tavik::JournaldSink;
using tavik::journalFieldName;
}  // namespace tavik::sinks

#endif  // TAVIK_SINKS_JOURNALD_SINK_H
