// The client side of rsyslog's RELP: a session opens with "open" and the
// client's offers, carries numbered "syslog" commands, each answered by a
// "rsp" with the same transaction number, and ends with "close". Every frame
// is "TXNR SP COMMAND SP DATALEN [SP DATA] LF".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "syslog_transport.h"

namespace tavik::sinks::detail {
namespace {

// Transaction numbers run from 1 to this; a session that would pass it is
// closed and a new one opened, rather than relying on how a peer wraps.
constexpr std::uint32_t kMaxTxnr = 999'999'999;
// Room in front of each kept record for "TXNR syslog DATALEN ", written when
// the record is sent, so that a frame goes out in one piece.
constexpr std::size_t kSlot = 9 + sizeof " syslog " + 20;
// The longest answer the collector may send; longer is a protocol error.
constexpr std::size_t kInputBytes = std::size_t{64} * 1024;
// The most one send of pipelined frames carries.
constexpr std::size_t kSendChunkBytes = std::size_t{256} * 1024;
// How long a write waits before it tries again to reach a collector that
// refused the connection, within its timeout.
constexpr std::chrono::milliseconds kReconnectPause{50};
// How many times one call opens a new session after the last one broke.
constexpr int kMaxReconnects = 3;
// How often a write looks for answers when the window does not require it.
constexpr std::chrono::microseconds kCheckInterval{200};

constexpr std::string_view kOffers =
    "relp_version=0\nrelp_software=tavik\ncommands=syslog";

// Something that stopped a call, with a message naming the collector.
// `broken` means the connection is gone and a new one may do better.
struct Problem {
  std::error_code code;
  std::string message;
  bool broken = false;
  explicit operator bool() const noexcept { return static_cast<bool>(code); }
};

// Writes the decimal digits of value so that they end at `end`; returns
// where they start.
char* putDecimalBefore(char* end, std::uint64_t value) noexcept {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// Reads a decimal number of at most maxDigits digits at text[at], moving at
// past it; false when there is none or it is too long.
bool takeDecimal(std::string_view text, std::size_t& at, std::size_t maxDigits,
                 std::uint64_t& value) noexcept {
  const std::size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (at - start == maxDigits) {
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    ++at;
  }
  return at != start;
}

// Records kept until the collector acknowledges them, oldest first, with the
// RELP session that carries them. Every record stays in the window until its
// "rsp" arrives; after a broken connection, all of them are sent again, in
// order, on a new session before anything new.
class RelpTransport final : public SyslogTransport {
 public:
  explicit RelpTransport(const SyslogOptions& options)
      : connector(options, true),
        timeout(options.timeout),
        frames(options.relpWindow),
        input(kInputBytes) {
    bytes.resize(std::min<std::size_t>(options.relpWindow, 64) * 512);
  }

  ~RelpTransport() override {
    try {
      platform::Deadline deadline(timeout);
      if (count != 0) {
        awaitAcknowledgements(deadline, 0);
      }
      closeSession(deadline);
    } catch (...) {  // nothing may leave a destructor; the count below tells
    }
    if (count != 0) {
      try {
        std::cerr << "tavik SyslogSink: " << count
                  << (count == 1 ? " record" : " records")
                  << " never acknowledged by syslog collector "
                  << connector.name() << (count == 1 ? " is" : " are")
                  << " lost\n";
      } catch (...) {  // a failing standard error has nobody left to tell
      }
    }
  }
  RelpTransport(const RelpTransport&) = delete;
  RelpTransport(RelpTransport&&) = delete;
  RelpTransport& operator=(const RelpTransport&) = delete;
  RelpTransport& operator=(RelpTransport&&) = delete;

  void send(RecordBytes record, SystemTime now) override {
    platform::Deadline deadline(timeout);
    // Takes in what the collector sent, at most once per interval, paced by
    // the record's own time: a collector that closed the session or went
    // away is noticed before a record goes into a dead connection.
    const auto sinceCheck = now - lastCheck;
    if (stream && (sinceCheck >= kCheckInterval ||
                   sinceCheck < SystemTime::duration::zero())) {
      lastCheck = now;
      if (takeAnswers(nullptr)) {
        dropSession();
      }
    }
    if (count == frames.size()) {
      if (Problem problem = awaitAcknowledgements(deadline, count - 1)) {
        throw std::system_error(
            problem.code, problem.message + "; " + std::to_string(count) +
                              " records await acknowledgement, so this one "
                              "was not kept");
      }
    }
    keep(record);
    if (holding) {
      return;  // endRun() sends the run's records together
    }
    if (Problem problem = deliver(deadline)) {
      throw std::system_error(problem.code,
                              problem.message +
                                  "; the record is kept and goes out with the "
                                  "next write or flush");
    }
    reportRejections();
  }

  void beginRun() noexcept override { holding = true; }

  void endRun() override {
    holding = false;
    if (count == sentCount) {
      return;
    }
    platform::Deadline deadline(timeout);
    if (Problem problem = deliver(deadline)) {
      throw std::system_error(problem.code,
                              problem.message +
                                  "; the records are kept and go out with the "
                                  "next write or flush");
    }
    reportRejections();
  }

  void flush() override {
    holding = false;
    platform::Deadline deadline(timeout);
    if (Problem problem = awaitAcknowledgements(deadline, 0)) {
      throw std::system_error(problem.code, problem.message);
    }
    reportRejections();
  }

 private:
  struct Frame {
    std::size_t offset = 0;  // of its slot in `bytes`
    std::size_t size = 0;    // of the record
    std::uint32_t txnr = 0;  // in the current session, once sent
    bool answered = false;
  };

  Frame& frameAt(std::size_t index) noexcept {
    return frames[(first + index) % frames.size()];
  }

  // Copies the record into the window behind the others, unsent.
  void keep(RecordBytes record) {
    const std::size_t need = kSlot + record.size + 1;
    if (bytes.size() - bytesEnd < need) {
      makeRoom(need);
    }
    Frame& frame = frameAt(count);
    frame = {bytesEnd, record.size, 0, false};
    std::memcpy(bytes.data() + bytesEnd + kSlot, record.data, record.size);
    bytes[bytesEnd + kSlot + record.size] = '\n';
    bytesEnd += need;
    ++count;
  }

  // Moves the kept records to the front of the buffer, and grows it when
  // that leaves less than `need` free.
  void makeRoom(std::size_t need) {
    const std::size_t live = bytesEnd - bytesStart;
    if (bytesStart != 0) {
      std::memmove(bytes.data(), bytes.data() + bytesStart, live);
      for (std::size_t i = 0; i < count; ++i) {
        frameAt(i).offset -= bytesStart;
      }
      bytesStart = 0;
      bytesEnd = live;
    }
    if (bytes.size() - live < need) {
      bytes.resize(std::max(bytes.size() * 2, live + need));
    }
  }

  // Drops answered records from the front of the window.
  void release() noexcept {
    while (count != 0 && frameAt(0).answered) {
      const Frame& frame = frameAt(0);
      bytesStart = frame.offset + kSlot + frame.size + 1;
      first = (first + 1) % frames.size();
      --count;
      --sentCount;
    }
    if (count == 0) {
      bytesStart = 0;
      bytesEnd = 0;
    }
  }

  // Connects if need be, sends every record not yet sent on this session,
  // and, when the window is more than half full, takes in the answers that
  // have arrived. A connection that breaks is replaced.
  Problem deliver(platform::Deadline& deadline) {
    for (int reconnects = 0;; ++reconnects) {
      Problem problem = openSession(deadline);
      if (!problem) {
        problem = sendPending(deadline);
      }
      if (!problem && count > frames.size() / 2) {
        problem = takeAnswers(nullptr);
      }
      if (!problem) {
        return {};
      }
      if (!problem.broken || reconnects == kMaxReconnects) {
        return problem;
      }
      dropSession();
    }
  }

  // Waits until at most `limit` records await acknowledgement.
  Problem awaitAcknowledgements(platform::Deadline& deadline,
                                std::size_t limit) {
    for (int reconnects = 0; count > limit;) {
      Problem problem = deliver(deadline);
      if (!problem && count > limit) {
        problem = takeAnswers(&deadline);
      }
      if (!problem) {
        continue;
      }
      if (problem.code == std::errc::timed_out) {
        return {problem.code, "syslog collector " + connector.name() +
                                  " did not acknowledge " +
                                  std::to_string(count - limit) + " of " +
                                  std::to_string(count) + " records in time"};
      }
      if (!problem.broken || ++reconnects > kMaxReconnects) {
        return problem;
      }
      dropSession();
    }
    return {};
  }

  void dropSession() noexcept {
    stream.reset();
    sentCount = 0;
    inputSize = 0;
    opening = false;
    closing = false;
  }

  // Opens a session unless one is open: connects, trying again while the
  // collector refuses connections and time is left, and sends "open".
  Problem openSession(platform::Deadline& deadline) {
    if (stream) {
      return {};
    }
    sentCount = 0;
    for (;;) {
      StreamConnector::Failure failure;
      stream = connector.connect(deadline, failure);
      if (stream) {
        break;
      }
      const auto left = deadline.get() - platform::Deadline::Clock::now();
      if (failure.connected || failure.error == std::errc::timed_out ||
          left <= platform::Deadline::Clock::duration::zero()) {
        return {failure.error, failure.message};
      }
      std::this_thread::sleep_for(
          std::min<platform::Deadline::Clock::duration>(kReconnectPause, left));
    }
    nextTxnr = 1;
    opening = true;
    Problem problem = sendCommand("open", kOffers, deadline);
    while (!problem && opening) {
      problem = takeAnswers(&deadline);
    }
    if (problem) {
      dropSession();
    }
    return problem;
  }

  // Sends a command with no record: open or close.
  Problem sendCommand(std::string_view command, std::string_view data,
                      platform::Deadline& deadline) {
    std::string frame = std::to_string(nextTxnr) + " " + std::string(command) +
                        " " + std::to_string(data.size());
    if (!data.empty()) {
      frame += ' ';
      frame += data;
    }
    frame += '\n';
    bool started = false;
    if (const std::error_code error =
            stream->sendAll(frame.data(), frame.size(), deadline, started)) {
      return streamProblem(error, "cannot send to");
    }
    commandTxnr = nextTxnr++;
    return {};
  }

  // Sends every record not yet sent on this session, as many frames per
  // system call as there are: the collector answers them in bulk, so a
  // record costs no round of its own.
  Problem sendPending(platform::Deadline& deadline) {
    while (sentCount < count) {
      if (nextTxnr > kMaxTxnr) {
        if (Problem problem = renewSession(deadline)) {
          return problem;
        }
      }
      outgoing.clear();
      const std::uint32_t firstTxnr = nextTxnr;
      std::size_t built = sentCount;
      for (; built < count && nextTxnr <= kMaxTxnr &&
             outgoing.size() < kSendChunkBytes;
           ++built) {
        Frame& frame = frameAt(built);
        frame.txnr = nextTxnr++;
        // An answer that came out of order on a session since broken does
        // not count for the new one, which carries the record again.
        frame.answered = false;
        char* const slotEnd = bytes.data() + frame.offset + kSlot;
        char* start = putDecimalBefore(slotEnd - 1, frame.size);
        slotEnd[-1] = ' ';
        start -= sizeof " syslog " - 1;
        std::memcpy(start, " syslog ", sizeof " syslog " - 1);
        start = putDecimalBefore(start, frame.txnr);
        outgoing.append(
            start, static_cast<std::size_t>(slotEnd - start) + frame.size + 1);
      }
      bool started = false;
      if (const std::error_code error = stream->sendAll(
              outgoing.data(), outgoing.size(), deadline, started)) {
        Problem problem = streamProblem(error, "cannot send to");
        // Part of the frames leaves the session unusable; none sent leaves
        // it as it was.
        problem.broken = problem.broken || started;
        nextTxnr = firstTxnr;
        return problem;
      }
      sentCount = built;
      // Between chunks, take in the answers, so that a collector blocked on
      // answers we do not read never keeps us waiting to send.
      if (sentCount < count) {
        if (Problem problem = takeAnswers(nullptr)) {
          return problem;
        }
      }
    }
    return {};
  }

  // Ends a session whose transaction numbers are used up, once everything
  // sent on it is answered, and opens the next.
  Problem renewSession(platform::Deadline& deadline) {
    while (sentCount != 0) {
      if (Problem problem = takeAnswers(&deadline)) {
        return problem;
      }
    }
    closeSession(deadline);
    return openSession(deadline);
  }

  // Sends "close" and waits for its answer, within the deadline; the
  // connection goes either way.
  void closeSession(platform::Deadline& deadline) {
    if (!stream) {
      return;
    }
    closing = true;
    Problem problem = sendCommand("close", {}, deadline);
    while (!problem && closing) {
      problem = takeAnswers(&deadline);
    }
    closing = false;
    dropSession();
  }

  [[nodiscard]] Problem streamProblem(std::error_code error,
                                      const char* doing) const {
    std::string message =
        std::string(doing) + " syslog collector " + connector.name();
    if (const std::string detail = stream->failureDetail(); !detail.empty()) {
      message += " (" + detail + ")";
    }
    return {error, std::move(message), error != std::errc::timed_out};
  }

  [[nodiscard]] Problem protocolProblem(const std::string& what) const {
    return {std::make_error_code(std::errc::protocol_error),
            "syslog collector " + connector.name() + " " + what, true};
  }

  // Reads what the collector sent (waiting for some until the deadline, if
  // one is given) and handles every whole frame in it.
  Problem takeAnswers(platform::Deadline* deadline) {
    for (bool waitFirst = true;; waitFirst = false) {
      std::size_t got = 0;
      if (inputSize == input.size()) {
        return protocolProblem("sent an answer longer than " +
                               std::to_string(input.size()) + " bytes");
      }
      if (const std::error_code error = stream->receive(
              input.data() + inputSize, input.size() - inputSize,
              waitFirst ? deadline : nullptr, got)) {
        if (error == std::errc::connection_reset) {
          Problem problem = streamProblem(error, "lost the connection to");
          problem.message =
              "syslog collector " + connector.name() + " closed the connection";
          return problem;
        }
        return streamProblem(error, "cannot receive from");
      }
      if (got == 0) {
        return {};
      }
      inputSize += got;
      if (Problem problem = handleFrames()) {
        return problem;
      }
    }
  }

  // Handles the whole frames at the start of the input and keeps the rest
  // for when more has arrived.
  Problem handleFrames() {
    const std::string_view text(input.data(), inputSize);
    std::size_t at = 0;
    for (;;) {
      Parsed frame;
      const Parse parsed = parseFrame(text, at, frame);
      if (parsed == Parse::Malformed) {
        return protocolProblem("sent a malformed RELP frame");
      }
      if (parsed == Parse::Incomplete) {
        break;
      }
      if (Problem problem = handleFrame(frame)) {
        return problem;
      }
      at = frame.end;
    }
    inputSize -= at;
    std::memmove(input.data(), input.data() + at, inputSize);
    return {};
  }

  enum class Parse { Whole, Incomplete, Malformed };
  struct Parsed {
    std::uint32_t txnr = 0;
    std::string_view command;
    std::string_view data;
    std::size_t end = 0;  // just past its LF
  };

  // The frame at text[at]: "TXNR SP COMMAND SP DATALEN", then " DATA"
  // unless DATALEN is 0, then LF.
  Parse parseFrame(std::string_view text, std::size_t at, Parsed& frame) const {
    constexpr std::size_t kMaxCommand = 32;
    std::size_t cursor = at;
    std::uint64_t number = 0;
    if (cursor == text.size()) {
      return Parse::Incomplete;
    }
    if (!takeDecimal(text, cursor, 9, number)) {
      return Parse::Malformed;
    }
    if (cursor == text.size()) {
      return Parse::Incomplete;
    }
    if (text[cursor] != ' ') {
      return Parse::Malformed;
    }
    frame.txnr = static_cast<std::uint32_t>(number);
    const std::size_t commandStart = cursor + 1;
    const std::size_t commandEnd = text.find(' ', commandStart);
    if (commandEnd == std::string_view::npos) {
      return text.size() - commandStart > kMaxCommand ? Parse::Malformed
                                                      : Parse::Incomplete;
    }
    if (commandEnd == commandStart || commandEnd - commandStart > kMaxCommand) {
      return Parse::Malformed;
    }
    frame.command = text.substr(commandStart, commandEnd - commandStart);
    cursor = commandEnd + 1;
    if (cursor == text.size()) {
      return Parse::Incomplete;
    }
    if (!takeDecimal(text, cursor, 9, number)) {
      return Parse::Malformed;
    }
    if (cursor == text.size()) {
      return Parse::Incomplete;
    }
    std::size_t dataStart = cursor;
    if (number != 0) {
      if (text[cursor] != ' ') {
        return Parse::Malformed;
      }
      ++dataStart;
    }
    const std::size_t dataEnd = dataStart + number;
    if (dataEnd >= input.size()) {
      return Parse::Malformed;  // could never fit the input buffer
    }
    if (dataEnd >= text.size()) {
      return Parse::Incomplete;
    }
    if (text[dataEnd] != '\n') {
      return Parse::Malformed;
    }
    frame.data = text.substr(dataStart, number);
    frame.end = dataEnd + 1;
    return Parse::Whole;
  }

  Problem handleFrame(const Parsed& frame) {
    const std::uint32_t txnr = frame.txnr;
    const std::string_view command = frame.command;
    const std::string_view data = frame.data;
    if (command == "serverclose") {
      return {std::make_error_code(std::errc::connection_reset),
              "syslog collector " + connector.name() + " closed the session",
              true};
    }
    if (command != "rsp") {
      return protocolProblem("sent the unexpected RELP command \"" +
                             std::string(command) + "\"");
    }
    // "CODE SP TEXT", then the offers on the lines after it, if any.
    const std::string_view status = data.substr(0, data.find('\n'));
    std::size_t cursor = 0;
    std::uint64_t code = 0;
    const bool hasCode = takeDecimal(status, cursor, 3, code) && cursor == 3;
    if ((opening || closing) && txnr == commandTxnr) {
      if (closing) {
        closing = false;
        return {};
      }
      opening = false;
      if (!hasCode || code != 200) {
        return {std::make_error_code(std::errc::protocol_error),
                "syslog collector " + connector.name() +
                    " refused the RELP session: " + std::string(status)};
      }
      if (!offersSyslog(data)) {
        return {std::make_error_code(std::errc::protocol_error),
                "syslog collector " + connector.name() +
                    " does not take RELP syslog commands"};
      }
      return {};
    }
    const std::uint32_t oldest = sentCount == 0 ? 0 : frameAt(0).txnr;
    if (sentCount == 0 || txnr < oldest || txnr - oldest >= sentCount ||
        frameAt(txnr - oldest).answered) {
      return protocolProblem("answered RELP transaction " +
                             std::to_string(txnr) + ", which awaits no answer");
    }
    frameAt(txnr - oldest).answered = true;
    if (!hasCode || code != 200) {
      if (rejected++ == 0) {
        firstRejection = std::string(status);
      }
    }
    release();
    return {};
  }

  // Whether the answer to "open" lists "syslog" among its commands.
  static bool offersSyslog(std::string_view data) {
    constexpr std::string_view kCommands = "\ncommands=";
    const std::size_t at = data.find(kCommands);
    if (at == std::string_view::npos) {
      return false;
    }
    std::string_view list = data.substr(at + kCommands.size());
    list = list.substr(0, list.find('\n'));
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      if (list.substr(0, comma) == "syslog") {
        return true;
      }
      list = comma == std::string_view::npos ? std::string_view{}
                                             : list.substr(comma + 1);
    }
    return false;
  }

  // Throws, once, for the records the collector answered with an error
  // since the last report.
  void reportRejections() {
    if (rejected == 0) {
      return;
    }
    const std::size_t count = std::exchange(rejected, 0);
    throw std::system_error(
        std::make_error_code(std::errc::protocol_error),
        "syslog collector " + connector.name() + " rejected " +
            (count == 1 ? std::string("a record")
                        : std::to_string(count) + " records") +
            ": " + std::exchange(firstRejection, {}));
  }

  StreamConnector connector;
  std::chrono::milliseconds timeout;

  // The window: a ring of frames, `count` of them from `first`, the oldest
  // `sentCount` of which are sent on the current session; their bytes lie in
  // order in bytes[bytesStart, bytesEnd).
  std::vector<Frame> frames;
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t sentCount = 0;
  std::vector<char> bytes;
  std::size_t bytesStart = 0;
  std::size_t bytesEnd = 0;

  std::unique_ptr<ByteStream> stream;
  SystemTime lastCheck;
  std::uint32_t nextTxnr = 1;
  // The transaction of the last "open" or "close", while it awaits its
  // answer.
  std::uint32_t commandTxnr = 0;
  bool opening = false;
  bool closing = false;
  std::vector<char> input;
  // The frames of one sendPending(), laid end to end.
  std::string outgoing;
  // Within a run (beginRun() to endRun()): records are kept, and sent when
  // the run ends or the window is full.
  bool holding = false;
  std::size_t inputSize = 0;

  std::size_t rejected = 0;
  std::string firstRejection;
};

}  // namespace

std::unique_ptr<SyslogTransport> makeRelpTransport(
    const SyslogOptions& options) {
  return std::make_unique<RelpTransport>(options);
}

}  // namespace tavik::sinks::detail
