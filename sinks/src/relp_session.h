#ifndef TAVIK_SINKS_RELP_SESSION_H
#define TAVIK_SINKS_RELP_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "byte_stream.h"
#include "relp_frame.h"
#include "relp_window.h"

namespace tavik::sinks::detail {

// Something that stopped a RELP call, with a message naming the collector.
// `broken` means the connection is gone and a new one may do better.
struct RelpProblem {
  std::error_code code;
  std::string message;
  bool broken = false;
  explicit operator bool() const noexcept { return static_cast<bool>(code); }
};

// One RELP session at a time with one collector, carrying the records of a
// window: it connects, opens the session with the client's offers, sends the
// window's unsent records as numbered "syslog" frames, takes in the
// collector's answers and marks their records answered, and closes. Problems
// come back as values; after a broken one the caller drops the session, and
// the next open() sends every kept record again. Owns its connection; not
// thread-safe.
class RelpSession {
 public:
  RelpSession(const SyslogOptions& options, RelpWindow& window);
  RelpSession(const RelpSession&) = delete;
  RelpSession(RelpSession&&) = delete;
  RelpSession& operator=(const RelpSession&) = delete;
  RelpSession& operator=(RelpSession&&) = delete;
  ~RelpSession() = default;

  [[nodiscard]] bool isOpen() const noexcept { return stream != nullptr; }
  // "host:port", for messages.
  [[nodiscard]] const std::string& collector() const noexcept {
    return connector.name();
  }

  // Opens a session unless one is open: connects, trying again while the
  // collector refuses connections and time is left, sends "open" and waits
  // for its answer.
  RelpProblem open(platform::Deadline& deadline);

  // Sends every record of the window not yet sent on this session, as many
  // frames per system call as there are: the collector answers them in
  // bulk, so a record costs no round of its own.
  RelpProblem sendPending(platform::Deadline& deadline);

  // Reads what the collector sent (waiting for some until the deadline, if
  // one is given) and handles every whole frame in it.
  RelpProblem takeAnswers(platform::Deadline* deadline);

  // Sends "close" and waits for its answer, within the deadline; the
  // connection goes either way.
  void close(platform::Deadline& deadline);

  // Forgets the connection; every kept record is unsent again.
  void drop() noexcept;

  // How many records the collector answered with an error since the last
  // call, and the first one's answer in `first`.
  std::size_t takeRejections(std::string& first);

 private:
  RelpProblem sendCommand(std::string_view command, std::string_view data,
                          platform::Deadline& deadline);
  RelpProblem renew(platform::Deadline& deadline);
  RelpProblem handleFrames();
  RelpProblem handleFrame(const RelpFrame& frame);
  RelpProblem handleCommandAnswer(std::string_view data, bool ok);
  [[nodiscard]] RelpProblem streamProblem(std::error_code error,
                                          const char* doing) const;
  [[nodiscard]] RelpProblem protocolProblem(const std::string& what) const;
  [[nodiscard]] RelpProblem unexpectedAnswer(std::uint32_t txnr) const;

  StreamConnector connector;
  RelpWindow& window;
  std::unique_ptr<ByteStream> stream;
  std::uint32_t nextTxnr = 1;
  // The transaction of the last "open" or "close", while it awaits its
  // answer.
  std::uint32_t commandTxnr = 0;
  bool opening = false;
  bool closing = false;
  std::vector<char> input;
  std::size_t inputSize = 0;
  // The frames of one sendPending() chunk, laid end to end.
  std::string outgoing;
  std::size_t rejected = 0;
  std::string firstRejection;
};

}  // namespace tavik::sinks::detail

#endif  // TAVIK_SINKS_RELP_SESSION_H
