// Records over RELP: kept in a window until the collector acknowledges them,
// carried by one session at a time, sent again in order on a new session
// after a broken one.
#include <chrono>
#include <iostream>
#include <string>
#include <system_error>

#include "relp_session.h"
#include "relp_window.h"
#include "syslog_transport.h"

namespace tavik::sinks::detail {
namespace {

// How many times one call opens a new session after the last one broke.
constexpr int kMaxReconnects = 3;
// How often a write looks for answers when the window does not require it.
constexpr std::chrono::microseconds kCheckInterval{200};

// Every record stays in the window until its "rsp" arrives; a write waits
// for room when the window is full, and a record the collector answers with
// an error is reported once, by the next write or flush.
class RelpTransport final : public SyslogTransport {
 public:
  explicit RelpTransport(const SyslogOptions& options)
      : timeout(options.timeout),
        window(options.relpWindow),
        session(options, window) {}

  ~RelpTransport() override {
    try {
      platform::Deadline deadline(timeout);
      if (window.count() != 0) {
        awaitAcknowledgements(deadline, 0);
      }
      session.close(deadline);
    } catch (...) {  // nothing may leave a destructor; the count below tells
    }
    const std::size_t lost = window.count();
    if (lost != 0) {
      try {
        std::cerr << "tavik SyslogSink: " << lost
                  << (lost == 1 ? " record" : " records")
                  << " never acknowledged by syslog collector "
                  << session.collector() << (lost == 1 ? " is" : " are")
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
    if (session.isOpen() && (sinceCheck >= kCheckInterval ||
                             sinceCheck < SystemTime::duration::zero())) {
      lastCheck = now;
      if (session.takeAnswers(nullptr)) {
        session.drop();
      }
    }
    if (window.count() == window.capacity()) {
      if (RelpProblem problem =
              awaitAcknowledgements(deadline, window.count() - 1)) {
        throw std::system_error(
            problem.code, problem.message + "; " +
                              std::to_string(window.count()) +
                              " records await acknowledgement, so this one "
                              "was not kept");
      }
    }
    window.keep(record);
    if (holding) {
      return;  // endRun() sends the run's records together
    }
    if (RelpProblem problem = deliver(deadline)) {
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
    if (window.count() == window.sentCount()) {
      return;
    }
    platform::Deadline deadline(timeout);
    if (RelpProblem problem = deliver(deadline)) {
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
    if (RelpProblem problem = awaitAcknowledgements(deadline, 0)) {
      throw std::system_error(problem.code, problem.message);
    }
    reportRejections();
  }

 private:
  // Opens a session if need be, sends every record not yet sent on it, and,
  // when the window is more than half full, takes in the answers that have
  // arrived. A connection that breaks is replaced.
  RelpProblem deliver(platform::Deadline& deadline) {
    for (int reconnects = 0;; ++reconnects) {
      RelpProblem problem = session.open(deadline);
      if (!problem) {
        problem = session.sendPending(deadline);
      }
      if (!problem && window.count() > window.capacity() / 2) {
        problem = session.takeAnswers(nullptr);
      }
      if (!problem) {
        return {};
      }
      if (!problem.broken || reconnects == kMaxReconnects) {
        return problem;
      }
      session.drop();
    }
  }

  // Waits until at most `limit` records await acknowledgement.
  RelpProblem awaitAcknowledgements(platform::Deadline& deadline,
                                    std::size_t limit) {
    for (int reconnects = 0; window.count() > limit;) {
      RelpProblem problem = deliver(deadline);
      if (!problem && window.count() > limit) {
        problem = session.takeAnswers(&deadline);
      }
      if (!problem) {
        continue;
      }
      if (problem.code == std::errc::timed_out) {
        return {problem.code, "syslog collector " + session.collector() +
                                  " did not acknowledge " +
                                  std::to_string(window.count() - limit) +
                                  " of " + std::to_string(window.count()) +
                                  " records in time"};
      }
      if (!problem.broken || ++reconnects > kMaxReconnects) {
        return problem;
      }
      session.drop();
    }
    return {};
  }

  // Throws, once, for the records the collector answered with an error
  // since the last report.
  void reportRejections() {
    std::string first;
    const std::size_t rejected = session.takeRejections(first);
    if (rejected == 0) {
      return;
    }
    throw std::system_error(
        std::make_error_code(std::errc::protocol_error),
        "syslog collector " + session.collector() + " rejected " +
            (rejected == 1 ? std::string("a record")
                           : std::to_string(rejected) + " records") +
            ": " + first);
  }

  std::chrono::milliseconds timeout;
  RelpWindow window;
  RelpSession session;
  SystemTime lastCheck;
  // Within a run (beginRun() to endRun()): records are kept, and sent when
  // the run ends or the window is full.
  bool holding = false;
};

}  // namespace

std::unique_ptr<SyslogTransport> makeRelpTransport(
    const SyslogOptions& options) {
  return std::make_unique<RelpTransport>(options);
}

}  // namespace tavik::sinks::detail
