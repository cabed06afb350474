#include "tavik/sinks/record_logger.h"

#include <array>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/per_thread.h"
#include "registry.h"
#include "tavik/sinks/context.h"

namespace tavik::sinks {

namespace detail {
// Holds a logger's lock across fork(). A fork made from inside one of the
// logger's own sinks, whose thread holds the lock already, leaves it be.
class LoggerForkLock final : private Participant {
 public:
  explicit LoggerForkLock(common::ErrorCheckingMutex& loggerMutex)
      : mutex(loggerMutex) {
    enroll(*this, Stage::Logger);
  }
  ~LoggerForkLock() override { withdraw(*this); }
  LoggerForkLock(const LoggerForkLock&) = delete;
  LoggerForkLock(LoggerForkLock&&) = delete;
  LoggerForkLock& operator=(const LoggerForkLock&) = delete;
  LoggerForkLock& operator=(LoggerForkLock&&) = delete;

 private:
  void prepareFork() noexcept override {
    try {
      mutex.lock();
      taken = true;
    } catch (const std::system_error&) {
      taken = false;  // this very thread holds it
    }
  }
  void parentAfterFork() noexcept override { release(); }
  void childAfterFork() noexcept override { release(); }
  void release() noexcept {
    if (taken) {
      taken = false;
      mutex.unlock();
    }
  }

  common::ErrorCheckingMutex& mutex;
  bool taken = false;
};
}  // namespace detail

namespace {

// Fields merged on the stack; more go to a list of the thread's own.
constexpr std::size_t kInlineFields = 32;

}  // namespace

RecordLogger::RecordLogger(std::string name, SinkList sinkList)
    : loggerName(std::move(name)),
      sinks(std::move(sinkList)),
      forkLock(std::make_unique<detail::LoggerForkLock>(mutex)) {
  recordSinks.reserve(sinks.size());
  for (const auto& sink : sinks) {
    recordSinks.push_back(dynamic_cast<IRecordSink*>(sink.get()));
  }
}

RecordLogger::~RecordLogger() {
  forkLock.reset();
  // The vector's own destructor leaves the order of destruction open; sinks
  // go first to last, as a MultiSinkLogger's do.
  for (auto& sink : sinks) {
    sink.reset();
  }
}

void RecordLogger::deliver(const Record& given) {
  if (!given.loggerName.empty() &&
      given.time != std::chrono::system_clock::time_point() &&
      given.threadId != 0) {
    deliverComplete(given);
    return;
  }
  Record record = given;
  if (record.loggerName.empty()) {
    record.loggerName = loggerName;
  }
  if (record.time == std::chrono::system_clock::time_point()) {
    record.time = std::chrono::system_clock::now();
  }
  if (record.threadId == 0) {
    record.threadId = currentThreadId();
  }
  deliverComplete(record);
}

void RecordLogger::deliverComplete(const Record& record) {
  const ScopedFields* const innermost =
      ScopedFields::anyAlive() ? ScopedFields::innermost() : nullptr;
  if (innermost == nullptr) {
    handOut(record);
    return;
  }
  std::size_t count = record.fields.size();
  for (const ScopedFields* scope = innermost; scope != nullptr;
       scope = scope->outer()) {
    count += scope->fields().size();
  }
  std::array<Field, kInlineFields> onStack;
  Field* merged = onStack.data();
  if (count > onStack.size()) {
    static platform::PerThread<std::vector<Field>> perThread;
    std::vector<Field>& many = perThread.get();
    if (many.size() < count) {
      many.resize(count);
    }
    merged = many.data();
  }
  Field* out = merged;
  for (const Field& field : record.fields) {
    *out++ = field;
  }
  for (const ScopedFields* scope = innermost; scope != nullptr;
       scope = scope->outer()) {
    for (const Field& field : scope->fields()) {
      *out++ = field;
    }
  }
  Record withScopes = record;
  withScopes.fields = Fields(merged, count);
  handOut(withScopes);
}

void RecordLogger::handOut(const Record& record) {
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    if (recordSinks[i] != nullptr) {
      recordSinks[i]->write(record);
    } else if (sinks[i] != nullptr) {
      sinks[i]->write(record.level, record.message);
    }
  }
}

}  // namespace tavik::sinks
