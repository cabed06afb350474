#include "tavik/logger/logger.h"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "platform/per_thread.h"
#include "tavik/backend/backend.h"
#include "tavik/backend/lifecycle.h"
#include "tavik/record/scoped_fields.h"

namespace tavik {

namespace detail {
// Holds a synchronous logger's lock across fork(), before any sink's.
class LoggerForkLock final {
 public:
  explicit LoggerForkLock(common::ErrorCheckingMutex& mutex)
      : lock(mutex, backend::Participant::Stage::Logger) {}

 private:
  backend::ForkLock<common::ErrorCheckingMutex> lock;
};
}  // namespace detail

namespace {

// Fields merged on the stack; more go to a list of the thread's own.
constexpr std::size_t kInlineFields = 32;

}  // namespace

Logger::Logger(std::string name, SinkList sinks, LoggerOptions options)
    : loggerName(std::move(name)),
      dispatch(std::make_shared<detail::Dispatch>(std::move(sinks))) {
  if (options.async) {
    route = std::make_unique<detail::AsyncRoute>(*this, dispatch, options);
    target = route.get();
    backend::Backend::attach(*route);
  } else {
    forkLock = std::make_unique<detail::LoggerForkLock>(dispatch->mutex);
  }
}

Logger::~Logger() {
  if (route) {
    backend::Backend::detach(*route);
  }
  forkLock.reset();
}

void Logger::flush() {
  if (route) {
    backend::Backend::flush(*route);
    return;
  }
  dispatch->flushSinks();
}

std::uint64_t Logger::droppedCount() const noexcept {
  return route ? route->droppedCount() : 0;
}

std::uint64_t Logger::failureCount() const noexcept {
  return route ? route->failureCount() : 0;
}

void Logger::attend() {
  if (route) {
    backend::Backend::attend(*route);
  }
}

void Logger::logText(common::LogLevel level, std::string_view message) {
  if (route) {
    // The time, the thread and the name are the call's, read as it is
    // queued.
    deliverComplete(
        Record{level, {}, message, SourceLocation{}, 0, {}, Fields{}});
    return;
  }
  Record record = recordNow(level, message);
  record.loggerName = loggerName;
  deliverComplete(record);
}

void Logger::logRecord(const Record& given) {
  if (route || (!given.loggerName.empty() &&
                given.time != std::chrono::system_clock::time_point() &&
                given.threadId != 0)) {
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

void Logger::deliver(const Record& record) {
  if (route) {
    backend::Backend::queueRecord(*route, record);
    backend::Backend::attend(*route);
    return;
  }
  dispatch->handOut(record);
}

void Logger::deliverComplete(const Record& record) {
  const ScopedFields* const innermost =
      ScopedFields::anyAlive() ? ScopedFields::innermost() : nullptr;
  if (innermost == nullptr) {
    deliver(record);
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
  deliver(withScopes);
}

}  // namespace tavik
