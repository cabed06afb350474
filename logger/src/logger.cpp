#include "tavik/logger/logger.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "backtrace.h"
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

// The ring a call of this thread holds between keepBegin() and keepEnd().
thread_local detail::Backtrace* keeping = nullptr;

}  // namespace

Logger::Logger(std::string name, SinkList sinks, LoggerOptions options)
    : loggerName(std::move(name)),
      dispatch(std::make_shared<detail::Dispatch>(std::move(sinks))),
      current(options),
      forkLock(std::make_unique<detail::LoggerForkLock>(mutex)) {
  if (options.async) {
    route = std::make_shared<detail::AsyncRoute>(*this, dispatch, options);
    backend::Backend::attach(*route);
    routeSeen.store(route.get(), std::memory_order_release);
    target.store(route.get(), std::memory_order_release);
  }
}

Logger::~Logger() {
  if (route) {
    backend::Backend::detach(*route);
  }
  forkLock.reset();
}

void Logger::applyLevel(common::LogLevel level) noexcept {
  minLevel.store(level, std::memory_order_relaxed);
  const auto value = static_cast<std::int32_t>(level);
  floor.store(
      backtrace.load(std::memory_order_relaxed) != nullptr
          ? std::min(value, static_cast<std::int32_t>(common::LogLevel::Trace))
          : value,
      std::memory_order_relaxed);
}

void Logger::enableBacktrace(std::size_t records, common::LogLevel trigger) {
  std::unique_ptr<detail::Backtrace> ring;
  if (records != 0) {
    ring = std::make_unique<detail::Backtrace>(records);
  }
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  detail::Backtrace* const used = ring.get();
  if (ring) {
    backtraces.push_back(std::move(ring));
  }
  backtrace.store(used, std::memory_order_release);
  triggerLevel.store(used != nullptr ? static_cast<std::int32_t>(trigger)
                                     : std::numeric_limits<std::int32_t>::max(),
                     std::memory_order_relaxed);
  applyLevel(minLevel.load(std::memory_order_relaxed));
}

void Logger::dumpBacktrace() {
  detail::Backtrace* const ring = backtrace.load(std::memory_order_acquire);
  if (ring == nullptr) {
    return;
  }
  ring->drain(loggerName, [this](const Record& record) { deliver(record); });
}

char* Logger::keepBegin(std::size_t bytes, backend::DecodeFunction decode) {
  detail::Backtrace* const ring = backtrace.load(std::memory_order_acquire);
  if (ring == nullptr) {
    return nullptr;
  }
  keeping = ring;
  return ring->claim(bytes, decode);
}

void Logger::keepEnd() noexcept { keeping->publish(); }

void Logger::keepRecord(const Record& record) {
  if (detail::Backtrace* const ring =
          backtrace.load(std::memory_order_acquire)) {
    ring->keepRecord(record);
  }
}

void Logger::setLevel(common::LogLevel level) noexcept {
  applyLevel(level);
  if (registry != nullptr) {
    registry->levelSet(*this, level);
  }
}

void Logger::setSinks(SinkList sinks, LoggerOptions options) {
  applySinks(std::move(sinks), options);
  if (registry != nullptr) {
    registry->sinksSet(*this);
  }
}

void Logger::applySinks(SinkList sinks, LoggerOptions options) {
  auto next = std::make_shared<detail::Dispatch>(std::move(sinks));
  std::shared_ptr<detail::Dispatch> previous;
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  if (options.async) {
    if (!route) {
      route = std::make_shared<detail::AsyncRoute>(*this, next, options);
      backend::Backend::attach(*route);
      routeSeen.store(route.get(), std::memory_order_release);
    } else {
      // Records queued from here on go to the new sinks, once every one
      // queued before has reached the old ones.
      route->use(next);
    }
    target.store(route.get(), std::memory_order_release);
  } else if (route) {
    // Records queued before this may still wait; later synchronous records
    // of their threads take their turn after them.
    target.store(nullptr, std::memory_order_release);
  }
  previous = std::exchange(dispatch, std::move(next));
  current = options;
}

Logger::SinkList Logger::sinks() const {
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  return dispatch->list();
}

LoggerOptions Logger::options() const {
  const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
  return current;
}

void Logger::flush() {
  if (detail::AsyncRoute* const queuedTo =
          routeSeen.load(std::memory_order_acquire);
      queuedTo != nullptr) {
    backend::Backend::flush(*queuedTo);
  }
  if (target.load(std::memory_order_acquire) == nullptr) {
    std::shared_ptr<detail::Dispatch> sinks;
    {
      const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
      sinks = dispatch;
    }
    sinks->flushSinks();
  }
}

std::uint64_t Logger::droppedCount() const noexcept {
  const detail::AsyncRoute* const queuedTo =
      routeSeen.load(std::memory_order_acquire);
  return queuedTo != nullptr ? queuedTo->droppedCount() : 0;
}

std::uint64_t Logger::failureCount() const noexcept {
  const detail::AsyncRoute* const queuedTo =
      routeSeen.load(std::memory_order_acquire);
  return queuedTo != nullptr ? queuedTo->failureCount() : 0;
}

void Logger::attend() {
  if (detail::AsyncRoute* const queuedTo =
          routeSeen.load(std::memory_order_acquire);
      queuedTo != nullptr) {
    backend::Backend::attend(*queuedTo);
  }
}

void Logger::logText(common::LogLevel level, std::string_view message) {
  // The time, the thread and the name are filled in as the record is
  // queued, handed out or kept.
  logRecord(Record{level, {}, message, SourceLocation{}, 0, {}, Fields{}});
}

void Logger::logRecord(const Record& given) {
  if (!enabled(given.level)) {
    deliverComplete(given, true);
    return;
  }
  if (triggersBacktrace(given.level)) {
    dumpBacktrace();
  }
  deliverComplete(given);
}

void Logger::deliver(const Record& given) {
  if (backend::QueueTarget* const queue =
          target.load(std::memory_order_acquire);
      queue != nullptr) {
    auto& destination = static_cast<detail::AsyncRoute&>(*queue);
    backend::Backend::queueRecord(destination, given);
    backend::Backend::attend(destination);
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
  detail::AsyncRoute* const queuedTo =
      routeSeen.load(std::memory_order_acquire);
  if (queuedTo == nullptr) {
    const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
    dispatch->handOut(record);
    return;
  }
  // Once asynchronous: after every record queued before it, which may come
  // from this thread.
  std::exception_ptr failure;
  auto handOut = [&] {
    try {
      const std::lock_guard<common::ErrorCheckingMutex> lock(mutex);
      dispatch->handOut(record);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  backend::Backend::deliverInOrder(*queuedTo, backend::callTicks(), handOut);
  if (failure != nullptr) {
    std::rethrow_exception(failure);
  }
}

void Logger::deliverComplete(const Record& record, bool keep) {
  const ScopedFields* const innermost =
      ScopedFields::anyAlive() ? ScopedFields::innermost() : nullptr;
  if (innermost == nullptr) {
    keep ? keepRecord(record) : deliver(record);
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
  keep ? keepRecord(withScopes) : deliver(withScopes);
}

}  // namespace tavik
