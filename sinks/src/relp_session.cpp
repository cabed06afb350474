// The client side of rsyslog's RELP: a session opens with "open" and the
// client's offers, carries numbered "syslog" commands, each answered by a
// "rsp" with the same transaction number, and ends with "close".
#include "relp_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace tavik::sinks::detail {
namespace {

// The longest answer the collector may send; longer is a protocol error.
constexpr std::size_t kInputBytes = std::size_t{64} * 1024;
// The most one send of pipelined frames carries.
constexpr std::size_t kSendChunkBytes = std::size_t{256} * 1024;
// How long an open waits before it tries again to reach a collector that
// refused the connection, within its deadline.
constexpr std::chrono::milliseconds kReconnectPause{50};

constexpr std::string_view kOffers =
    "relp_version=0\nrelp_software=tavik\ncommands=syslog";

// The answer nearly every record gets, "TXNR rsp 6 200 OK\n", read without
// the general parser: it is read once per record. Returns its length, or 0
// when text does not start with one (the general parser then decides).
std::size_t plainOk(std::string_view text, std::uint32_t& txnr) noexcept {
  constexpr std::string_view kRest = " rsp 6 200 OK\n";
  std::size_t digits = 0;
  std::uint64_t value = 0;
  if (!takeDecimal(text, digits, 9, value) ||
      text.size() - digits < kRest.size() ||
      text.compare(digits, kRest.size(), kRest) != 0) {
    return 0;
  }
  txnr = static_cast<std::uint32_t>(value);
  return digits + kRest.size();
}

}  // namespace

RelpSession::RelpSession(const SyslogOptions& options, RelpWindow& window)
    : connector(options, true), window(window), input(kInputBytes) {}

void RelpSession::drop() noexcept {
  stream.reset();
  window.unsend();
  inputSize = 0;
  opening = false;
  closing = false;
}

RelpProblem RelpSession::open(platform::Deadline& deadline) {
  if (stream) {
    return {};
  }
  window.unsend();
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
  RelpProblem problem = sendCommand("open", kOffers, deadline);
  while (!problem && opening) {
    problem = takeAnswers(&deadline);
  }
  if (problem) {
    drop();
  }
  return problem;
}

RelpProblem RelpSession::sendCommand(std::string_view command,
                                     std::string_view data,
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

RelpProblem RelpSession::sendPending(platform::Deadline& deadline) {
  while (window.sentCount() < window.count()) {
    if (nextTxnr > kRelpMaxTxnr) {
      if (RelpProblem problem = renew(deadline)) {
        return problem;
      }
    }
    outgoing.clear();
    const std::uint32_t firstTxnr = nextTxnr;
    const std::size_t framed =
        window.frameUnsent(nextTxnr, kSendChunkBytes, outgoing);
    bool started = false;
    if (const std::error_code error = stream->sendAll(
            outgoing.data(), outgoing.size(), deadline, started)) {
      RelpProblem problem = streamProblem(error, "cannot send to");
      // Part of the frames leaves the session unusable; none sent leaves it
      // as it was.
      problem.broken = problem.broken || started;
      nextTxnr = firstTxnr;
      return problem;
    }
    window.markSent(framed);
    // Between chunks, take in the answers, so that a collector blocked on
    // answers we do not read never keeps us waiting to send.
    if (window.sentCount() < window.count()) {
      if (RelpProblem problem = takeAnswers(nullptr)) {
        return problem;
      }
    }
  }
  return {};
}

// Ends a session whose transaction numbers are used up, once everything sent
// on it is answered, and opens the next.
RelpProblem RelpSession::renew(platform::Deadline& deadline) {
  while (window.sentCount() != 0) {
    if (RelpProblem problem = takeAnswers(&deadline)) {
      return problem;
    }
  }
  close(deadline);
  return open(deadline);
}

void RelpSession::close(platform::Deadline& deadline) {
  if (!stream) {
    return;
  }
  closing = true;
  RelpProblem problem = sendCommand("close", {}, deadline);
  while (!problem && closing) {
    problem = takeAnswers(&deadline);
  }
  closing = false;
  drop();
}

RelpProblem RelpSession::streamProblem(std::error_code error,
                                       const char* doing) const {
  std::string message =
      std::string(doing) + " syslog collector " + connector.name();
  if (const std::string detail = stream->failureDetail(); !detail.empty()) {
    message += " (" + detail + ")";
  }
  return {error, std::move(message), error != std::errc::timed_out};
}

RelpProblem RelpSession::unexpectedAnswer(std::uint32_t txnr) const {
  return protocolProblem("answered RELP transaction " + std::to_string(txnr) +
                         ", which awaits no answer");
}

RelpProblem RelpSession::protocolProblem(const std::string& what) const {
  return {std::make_error_code(std::errc::protocol_error),
          "syslog collector " + connector.name() + " " + what, true};
}

RelpProblem RelpSession::takeAnswers(platform::Deadline* deadline) {
  for (bool waitFirst = true;; waitFirst = false) {
    std::size_t got = 0;
    if (inputSize == input.size()) {
      return protocolProblem("sent an answer longer than " +
                             std::to_string(input.size()) + " bytes");
    }
    if (const std::error_code error =
            stream->receive(input.data() + inputSize, input.size() - inputSize,
                            waitFirst ? deadline : nullptr, got)) {
      if (error == std::errc::connection_reset) {
        RelpProblem problem = streamProblem(error, "lost the connection to");
        problem.message =
            "syslog collector " + connector.name() + " closed the connection";
        return problem;
      }
      return streamProblem(error, "cannot receive from");
    }
    if (got == 0) {
      return {};
    }
    const bool drained = got < input.size() - inputSize;
    inputSize += got;
    if (RelpProblem problem = handleFrames()) {
      return problem;
    }
    // A read that did not fill the space offered took all there was: asking
    // again would cost a system call to learn that nothing more came yet.
    if (drained) {
      return {};
    }
  }
}

// Handles the whole frames at the start of the input and keeps the rest for
// when more has arrived.
RelpProblem RelpSession::handleFrames() {
  const std::string_view text(input.data(), inputSize);
  std::size_t at = 0;
  for (;;) {
    std::uint32_t txnr = 0;
    if (const std::size_t length =
            opening || closing ? 0 : plainOk(text.substr(at), txnr)) {
      if (!window.answer(txnr)) {
        return unexpectedAnswer(txnr);
      }
      at += length;
      continue;
    }
    RelpFrame frame;
    const RelpParse parsed =
        parseRelpFrame(text.substr(at), input.size(), frame);
    if (parsed == RelpParse::Malformed) {
      return protocolProblem("sent a malformed RELP frame");
    }
    if (parsed == RelpParse::Incomplete) {
      break;
    }
    if (RelpProblem problem = handleFrame(frame)) {
      return problem;
    }
    at += frame.end;
  }
  inputSize -= at;
  std::memmove(input.data(), input.data() + at, inputSize);
  return {};
}

RelpProblem RelpSession::handleFrame(const RelpFrame& frame) {
  if (frame.command == "serverclose") {
    return {std::make_error_code(std::errc::connection_reset),
            "syslog collector " + connector.name() + " closed the session",
            true};
  }
  if (frame.command != "rsp") {
    return protocolProblem("sent the unexpected RELP command \"" +
                           std::string(frame.command) + "\"");
  }
  // "CODE SP TEXT", then the offers on the lines after it, if any.
  const std::string_view status = frame.data.substr(0, frame.data.find('\n'));
  std::size_t cursor = 0;
  std::uint64_t code = 0;
  const bool ok =
      takeDecimal(status, cursor, 3, code) && cursor == 3 && code == 200;
  if ((opening || closing) && frame.txnr == commandTxnr) {
    return handleCommandAnswer(frame.data, ok);
  }
  if (!window.answer(frame.txnr)) {
    return unexpectedAnswer(frame.txnr);
  }
  if (!ok && rejected++ == 0) {
    firstRejection = std::string(status);
  }
  return {};
}

// The answer to "open" or "close": its status line, then the offers.
RelpProblem RelpSession::handleCommandAnswer(std::string_view data, bool ok) {
  if (closing) {
    closing = false;
    return {};
  }
  opening = false;
  if (!ok) {
    return {std::make_error_code(std::errc::protocol_error),
            "syslog collector " + connector.name() +
                " refused the RELP session: " +
                std::string(data.substr(0, data.find('\n')))};
  }
  if (!offersSyslog(data)) {
    return {std::make_error_code(std::errc::protocol_error),
            "syslog collector " + connector.name() +
                " does not take RELP syslog commands"};
  }
  return {};
}

std::size_t RelpSession::takeRejections(std::string& first) {
  first = std::exchange(firstRejection, {});
  return std::exchange(rejected, 0);
}

}  // namespace tavik::sinks::detail
