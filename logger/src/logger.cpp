#include "tavik/logger/logger.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "backtrace.h"
#include "dispatch.h"
#include "logger_sinks.h"
#include "platform/per_thread.h"
#include "tavik/backend/backend.h"
#include "tavik/record/scoped_fields.h"

namespace tavik {

namespace {

// Fields merged on the stack; more go to a list of the thread's own.
constexpr std::size_t kInlineFields = 32;

// The ring a call of this thread holds between keepBegin() and keepEnd().
thread_local detail::Backtrace* keeping = nullptr;

}  // namespace

Logger::Logger(std::string name, SinkList sinks, LoggerOptions options)
    : loggerName(std::move(name)),
      sinksInForce(std::make_unique<detail::LoggerSinks>(
          *this, std::move(sinks), options, target)) {}

// The sinks go first: their route delivers what is queued, which may still
// be kept by the backtrace's decoders or name this logger.
Logger::~Logger() { sinksInForce.reset(); }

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
  const auto lock = sinksInForce->exclusive();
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

char* Logger::keepBegin(std::size_t bytes, backend::TypeWord type) {
  detail::Backtrace* const ring = backtrace.load(std::memory_order_acquire);
  if (ring == nullptr) {
    return nullptr;
  }
  keeping = ring;
  return ring->claim(bytes, type);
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
  sinksInForce->apply(std::move(sinks), options);
}

Logger::SinkList Logger::sinks() const { return sinksInForce->list(); }

LoggerOptions Logger::options() const { return sinksInForce->options(); }

void Logger::flush() { sinksInForce->flush(); }

std::uint64_t Logger::droppedCount() const noexcept {
  return sinksInForce->droppedCount();
}

std::uint64_t Logger::failureCount() const noexcept {
  return sinksInForce->failureCount();
}

void Logger::attend() { sinksInForce->attend(); }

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
  if (!ScopedFields::anyAlive()) {
    deliver(given);  // the usual case, one call shorter
    return;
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
  if (!given.loggerName.empty() && given.threadId != 0 &&
      given.time != std::chrono::system_clock::time_point()) {
    // As the front-end makes it: handed out as it is, not copied (a copy
    // reads the record back with wider loads than it was stored with,
    // which stalls until the caller's stores are done).
    sinksInForce->handOut(given);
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
  sinksInForce->handOut(record);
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
