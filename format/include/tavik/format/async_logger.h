#ifndef TAVIK_FORMAT_ASYNC_LOGGER_H
#define TAVIK_FORMAT_ASYNC_LOGGER_H

// A logger whose callers only copy their arguments: format::info(logger,
// "...", args...) and the macros, given an AsyncLogger, check the level and
// copy the time of the call, the place, the format string's identity and the
// arguments into the calling thread's own queue; one background thread
// formats them with {fmt} and hands the records to the sinks.
//
//   tavik::format::AsyncLogger logger("app", {fileSink});
//   tavik::format::info(logger, "took {} ms for {}", ms, user);

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavik/common/log_level.h"
#include "tavik/common/log_sink.h"
#include "tavik/common/logger.h"
#include "tavik/format/log.h"
#include "tavik/sinks/context.h"
#include "tavik/sinks/flushable_sink.h"
#include "tavik/sinks/overflow.h"
#include "tavik/sinks/record.h"
#include "tavik/sinks/record_codec.h"
#include "tavik/sinks/record_sink.h"
#include "tavik/sinks/thread_queues.h"

namespace tavik::format {

// Declares that a user type may be copied into the queue and formatted
// later, on the background thread, with the same result as now: its
// formatter reads nothing but the copy (no pointer to state that the caller
// may change or free, no thread-local or global state). Without it, an
// argument of the type is formatted on the caller's thread, with the whole
// message:
//
//   template <> struct tavik::format::format_later<Money> : std::true_type {};
//
// The type must be copy-constructible; the copy is destroyed once formatted.
template <typename T>
struct format_later : std::false_type {};

struct AsyncLoggerOptions {
  // Each calling thread's queue, allocated at the thread's first call.
  std::size_t queueBytes = std::size_t{1} << 20U;
  // What a call does when its thread's queue is full.
  sinks::Overflow overflow = sinks::Overflow::Block;
};

namespace detail {

// --- How an argument travels: as its bytes, as text, as a copy of the
// object, or (none of these) not at all, the call formatting on its own
// thread instead.

template <typename T>
inline constexpr bool kAsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    (std::is_array_v<T> &&
     std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <typename T>
inline constexpr bool kAsBytes = (std::is_arithmetic_v<T> ||
                                  std::is_enum_v<T> || std::is_pointer_v<T> ||
                                  std::is_null_pointer_v<T>)&&!kAsText<T>;

template <typename T>
inline constexpr bool kAsCopy =
    format_later<T>::value && !kAsText<T> && !kAsBytes<T>;

// The value a named argument wraps.
template <typename T, bool = fmt::detail::is_named_arg<T>::value>
struct NamedValue {
  using type = T;
};
template <typename T>
struct NamedValue<T, true> {
  using type = std::remove_cvref_t<decltype(std::declval<const T&>().value)>;
};

template <typename Arg>
using ValueOf = typename NamedValue<std::remove_cvref_t<Arg>>::type;

template <typename Arg>
inline constexpr bool kDeferrable =
    kAsText<ValueOf<Arg>> || kAsBytes<ValueOf<Arg>> || kAsCopy<ValueOf<Arg>>;

template <typename Arg>
inline constexpr bool kNamedAtRunTime =
    kIsNamed<Arg> &&
    !fmt::detail::is_statically_named_arg<std::remove_cvref_t<Arg>>::value;

constexpr std::size_t align8(std::size_t bytes) noexcept {
  return (bytes + 7) & ~std::size_t{7};
}

template <typename T>
const auto& valueOf(const T& argument) noexcept {
  if constexpr (kIsNamed<T>) {
    return argument.value;
  } else {
    return argument;
  }
}

template <typename T>
std::string_view textOf(const T& value) noexcept {
  if constexpr (std::is_pointer_v<T>) {
    return value == nullptr ? std::string_view() : std::string_view(value);
  } else {
    return std::string_view(value);
  }
}

// Text in the queue: its size, or kNullText for a null C string (which
// {fmt} rejects when it formats it, as it would have here), then the bytes
// and a NUL.
inline constexpr std::uint64_t kNullText = ~std::uint64_t{0};

inline std::size_t textBytes(std::string_view text) noexcept {
  return 8 + align8(text.size() + 1);
}

inline char* putText(char* out, std::string_view text, bool null) noexcept {
  const std::uint64_t size = null ? kNullText : text.size();
  std::memcpy(out, &size, 8);
  if (!text.empty()) {
    std::memcpy(out + 8, text.data(), text.size());
  }
  out[8 + text.size()] = '\0';
  return out + textBytes(text);
}

// A text argument read back, formatted as the text it was.
struct QueuedText {
  const char* data;
  std::size_t size;
  bool null;
};

inline QueuedText takeText(const char*& in) noexcept {
  std::uint64_t size = 0;
  std::memcpy(&size, in, 8);
  const bool null = size == kNullText;
  const std::size_t bytes = null ? 0 : static_cast<std::size_t>(size);
  QueuedText text{in + 8, bytes, null};
  in += 8 + align8(bytes + 1);
  return text;
}

// The room an argument takes in the queue; a copied object may need up to
// its alignment less 8 in front of it.
template <typename Arg>
std::size_t argumentBytes(const Arg& argument) noexcept {
  using V = ValueOf<Arg>;
  std::size_t bytes = 0;
  if constexpr (kNamedAtRunTime<Arg>) {
    bytes += textBytes(std::string_view(argument.name));
  }
  const auto& value = valueOf(argument);
  if constexpr (kAsText<V>) {
    bytes += textBytes(textOf(value));
  } else if constexpr (kAsBytes<V>) {
    bytes += align8(sizeof(V));
  } else {
    bytes += align8(sizeof(V)) + (alignof(V) > 8 ? alignof(V) - 8 : 0);
  }
  return bytes;
}

inline char* alignUp(char* at, std::size_t alignment) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  return at + ((alignment - address % alignment) % alignment);
}

template <typename Arg>
char* putArgument(char* out, const Arg& argument) {
  using V = ValueOf<Arg>;
  if constexpr (kNamedAtRunTime<Arg>) {
    out = putText(out, std::string_view(argument.name), false);
  }
  const auto& value = valueOf(argument);
  if constexpr (kAsText<V>) {
    bool null = false;
    if constexpr (std::is_pointer_v<V>) {
      null = value == nullptr;
    }
    return putText(out, textOf(value), null);
  } else if constexpr (kAsBytes<V>) {
    std::memcpy(out, &value, sizeof(V));
    return out + align8(sizeof(V));
  } else {
    char* at = alignof(V) > 8 ? alignUp(out, alignof(V)) : out;
    ::new (static_cast<void*>(at)) V(value);
    return at + align8(sizeof(V));
  }
}

// An argument read back: the value (bytes), the text, or a reference to the
// copy, with its name when it had one.
template <typename Arg>
struct Taken {
  using V = ValueOf<Arg>;
  using Value = std::conditional_t<
      kAsText<V>, QueuedText,
      std::conditional_t<kAsBytes<V>, V, std::reference_wrapper<const V>>>;
  const char* name = nullptr;
  Value value;
};

template <typename Arg>
Taken<Arg> takeArgument(const char*& in) {
  using V = ValueOf<Arg>;
  const char* name = nullptr;
  if constexpr (kNamedAtRunTime<Arg>) {
    name = takeText(in).data;
  } else if constexpr (kIsNamed<Arg>) {
    name = std::remove_cvref_t<Arg>::name;
  }
  if constexpr (kAsText<V>) {
    return {name, takeText(in)};
  } else if constexpr (kAsBytes<V>) {
    V value;
    std::memcpy(&value, in, sizeof(V));
    in += align8(sizeof(V));
    return {name, value};
  } else {
    const char* at =
        alignof(V) > 8 ? alignUp(const_cast<char*>(in), alignof(V)) : in;
    in = at + align8(sizeof(V));
    return {name, std::cref(*std::launder(reinterpret_cast<const V*>(at)))};
  }
}

}  // namespace detail
}  // namespace tavik::format

// A text argument read back formats exactly as the string it was; a null C
// string fails as it would have.
template <>
struct fmt::formatter<tavik::format::detail::QueuedText>
    : fmt::formatter<fmt::string_view> {
  template <typename Context>
  auto format(const tavik::format::detail::QueuedText& text,
              Context& context) const {
    if (text.null) {
      throw fmt::format_error("string pointer is null");
    }
    return fmt::formatter<fmt::string_view>::format(
        fmt::string_view(text.data, text.size), context);
  }
};

namespace tavik::format {
namespace detail {

template <typename T>
struct IsReferenceWrapper : std::false_type {};
template <typename T>
struct IsReferenceWrapper<std::reference_wrapper<T>> : std::true_type {};

template <typename Value>
const auto& plain(const Value& value) noexcept {
  if constexpr (IsReferenceWrapper<Value>::value) {
    return value.get();
  } else {
    return value;
  }
}

// The background thread's buffers, where a queued call becomes a message
// and fields.
struct DecodeTarget {
  fmt::memory_buffer message;
  fmt::memory_buffer fieldText;
  std::vector<sinks::Field> fields;
  // Fields whose values are text in fieldText, as offsets until it stops
  // growing.
  std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>>
      formattedFields;
};

// A field from a named argument read back: bools, numbers and text as they
// are, anything else formatted.
template <typename Arg, typename Value>
void addField(DecodeTarget& target, const char* name, const Value& value) {
  using V = ValueOf<Arg>;
  sinks::Field field;
  field.key = name;
  if constexpr (std::is_same_v<Value, QueuedText>) {
    field.value = std::string_view(value.data, value.size);
  } else if constexpr (kAsBytes<V> && kFieldAsIs<V>) {
    field.value = value;
  } else {
    const std::size_t start = target.fieldText.size();
    fmt::memory_buffer text;
    formatOrDescribe(text, {}, [&] {
      fmt::format_to(fmt::appender(text), "{}", plain(value));
    });
    target.fieldText.append(text);
    target.formattedFields.push_back(
        {target.fields.size(), {start, target.fieldText.size() - start}});
  }
  target.fields.push_back(field);
}

template <typename Arg>
decltype(auto) formatArgument(const Taken<Arg>& taken) {
  if constexpr (kIsNamed<Arg>) {
    return fmt::arg(taken.name, plain(taken.value));
  } else {
    return plain(taken.value);
  }
}

template <typename Arg>
void addNamedField(DecodeTarget& target, const Taken<Arg>& taken) {
  if constexpr (kIsNamed<Arg>) {
    addField<Arg>(target, taken.name, taken.value);
  }
}

template <typename Arg>
void destroyCopy(Taken<Arg>& taken) noexcept {
  if constexpr (kAsCopy<ValueOf<Arg>>) {
    using V = ValueOf<Arg>;
    taken.value.get().~V();
  }
}

// What a call's text becomes when formatting it threw on the background
// thread, where nobody can catch it: the format string, then what went
// wrong, so that the record still says what was logged. A field's text has
// no format string, only what went wrong.
inline void replaceByFailure(fmt::memory_buffer& text, fmt::string_view format,
                             std::string_view kind, std::string_view reason) {
  text.clear();
  if (format.size() != 0) {
    text.append(format.data(), format.data() + format.size());
    text.push_back(' ');
  }
  text.push_back('[');
  text.append(kind);
  text.append(std::string_view(": "));
  text.append(reason);
  text.push_back(']');
}

// Runs `formatting`; an exception from it (a formatter of the caller's, or a
// format_error) becomes the text of `text` as replaceByFailure() says.
template <typename Formatting>
void formatOrDescribe(fmt::memory_buffer& text, fmt::string_view format,
                      Formatting&& formatting) {
  try {
    formatting();
  } catch (const fmt::format_error& error) {
    replaceByFailure(text, format, "format error", error.what());
  } catch (const std::exception& error) {
    replaceByFailure(text, format, "formatting failed", error.what());
  } catch (...) {
    replaceByFailure(text, format, "formatting failed",
                     "an exception that is no std::exception");
  }
}

template <typename... Args, std::size_t... I>
void formatTaken(std::tuple<Taken<Args>...>& taken, fmt::string_view format,
                 DecodeTarget& target, std::index_sequence<I...> /*order*/) {
  formatOrDescribe(target.message, format, [&] {
    fmt::vformat_to(
        fmt::appender(target.message), format,
        fmt::make_format_args(formatArgument<Args>(std::get<I>(taken))...));
  });
  (addNamedField<Args>(target, std::get<I>(taken)), ...);
}

// Formats a call read back from the queue into the message and fields of
// `target`: the function that each list of argument types instantiates
// once. Destroys the objects copied for it, whatever happens.
template <typename... Args>
void decodeCall([[maybe_unused]] const char* in, fmt::string_view format,
                DecodeTarget& target) {
  target.message.clear();
  target.fieldText.clear();
  target.fields.clear();
  target.formattedFields.clear();
  // A braced list takes the arguments in order.
  std::tuple<Taken<Args>...> taken{takeArgument<Args>(in)...};
  struct Destroy {
    explicit Destroy(std::tuple<Taken<Args>...>& all) : taken(all) {}
    std::tuple<Taken<Args>...>& taken;
    Destroy(const Destroy&) = delete;
    Destroy& operator=(const Destroy&) = delete;
    Destroy(Destroy&&) = delete;
    Destroy& operator=(Destroy&&) = delete;
    ~Destroy() {
      std::apply([](auto&... each) { (destroyCopy(each), ...); }, taken);
    }
  } destroy(taken);
  formatTaken<Args...>(taken, format, target,
                       std::index_sequence_for<Args...>{});
  for (const auto& [index, span] : target.formattedFields) {
    target.fields[index].value =
        std::string_view(target.fieldText.data() + span.first, span.second);
  }
}

using DecodeFunction = void (*)(const char*, fmt::string_view, DecodeTarget&);

// What a queued call holds after the EntryHead, before its arguments.
struct CallHead {
  DecodeFunction decode;
  const char* format;
  const char* file;
  const char* function;
  std::uint32_t formatSize;
  std::int32_t level;
  std::uint32_t line;
  std::uint32_t unused;
};

// The kinds of queue entry (EntryHead::kind).
inline constexpr std::uint32_t kQueuedCall = 0;
inline constexpr std::uint32_t kQueuedRecord = 1;

}  // namespace detail

// A logger whose callers only copy their arguments; a background thread
// formats them and hands the records to the sinks. Each calling thread has a
// queue of its own (AsyncLoggerOptions::queueBytes, allocated at its first
// call); the background thread takes the records of all threads in the order
// of their call times, each thread's own in order, formats each with {fmt},
// and gives every sink the record (an IRecordSink: the time, the source, the
// thread, this logger's name and the named arguments as fields) or the level
// and the message (any other sink), in the sinks' order. The level check,
// setLevel() and getLevel() take no lock; a call takes no lock and makes no
// system call while its queue has room, and allocates nothing after the
// thread's first. When a queue is full, Block waits for room and DropNewest
// drops the record, counted and announced by a Warn record. An exception
// from a sink is rethrown once, as it was thrown, from the next call or
// flush() on a caller's thread, as AsyncSink does. Arguments that are neither numbers, text nor
// declared format_later are formatted on the caller's thread (the whole
// message, as now). Thread-safe; the destructor delivers everything queued.
// Neither copyable nor movable.
class AsyncLogger final : public common::ILogger {
 public:
  using SinkList = std::vector<std::shared_ptr<common::ILogSink>>;

  AsyncLogger(std::string name, SinkList sinks, AsyncLoggerOptions options = {})
      : loggerName(std::move(name)),
        backend(std::make_unique<Backend>(*this, std::move(sinks), options)) {}

  // Delivers everything queued, flushes the sinks that can be flushed and
  // stops the background thread; never throws (a failure not yet reported
  // goes to standard error). Must not run inside one of its sinks.
  ~AsyncLogger() override { backend->queues.stop(); }

  AsyncLogger(const AsyncLogger&) = delete;
  AsyncLogger(AsyncLogger&&) = delete;
  AsyncLogger& operator=(const AsyncLogger&) = delete;
  AsyncLogger& operator=(AsyncLogger&&) = delete;

  // Queues a record of this message, made now, through the same queue.
  void log(common::LogLevel level, std::string_view message) override {
    if (!enabled(level)) {
      return;
    }
    sinks::Record record;
    record.level = level;
    record.message = message;
    queueRecord(record);
    attend();
  }

  void setLevel(common::LogLevel level) noexcept override {
    minLevel.store(level, std::memory_order_relaxed);
  }
  [[nodiscard]] common::LogLevel getLevel() const noexcept override {
    return minLevel.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool enabled(common::LogLevel level) const noexcept {
    return static_cast<std::int32_t>(level) >=
           static_cast<std::int32_t>(minLevel.load(std::memory_order_relaxed));
  }

  // Returns once every record logged before the call is at the sinks, drops
  // not yet announced have been, and every sink that is an IFlushableSink
  // has been flushed; then rethrows a pending failure.
  void flush() { backend->queues.flush(); }

  // Records dropped so far because a thread's queue was full.
  [[nodiscard]] std::uint64_t droppedCount() const noexcept {
    return backend->queues.droppedCount();
  }

  // Every exception a sink has thrown so far, whether rethrown on a
  // caller's thread or not.
  [[nodiscard]] std::uint64_t failureCount() const noexcept {
    return backend->queues.failureCount();
  }

  [[nodiscard]] const std::string& name() const noexcept { return loggerName; }

  // The front-end's way in, once the level is known to be on: copies the
  // call into the calling thread's queue, or formats it here when an
  // argument cannot wait (see format_later), the format string was given at
  // run time, the message has a TAVIK_LOG_SOURCE prefix, or the thread has
  // ScopedFields.
  template <typename... Args>
  void logCall(common::LogLevel level, detail::Prefix prefix,
               detail::CallSite site, fmt::string_view format,
               const Args&... args) {
    if constexpr ((detail::kDeferrable<Args> && ...)) {
      if (!site.runtimeFormat && prefix.file.empty() &&
          (!sinks::ScopedFields::anyAlive() ||
           sinks::ScopedFields::innermost() == nullptr)) {
        queueCall(level, site, format, args...);
        attend();
        return;
      }
    }
    logNow(level, prefix, site, format, args...);
    attend();
  }

 private:
  using Clock = std::chrono::system_clock;

  // The background thread's side: reads the queues, formats, delivers.
  struct Backend final : sinks::ThreadQueues::Handler {
    Backend(AsyncLogger& owner, SinkList sinkList, AsyncLoggerOptions options)
        : logger(owner),
          sinks(std::move(sinkList)),
          queues(*this, options.queueBytes, options.overflow, "AsyncLogger") {
      for (const auto& sink : sinks) {
        recordSinks.push_back(dynamic_cast<sinks::IRecordSink*>(sink.get()));
        flushable.push_back(dynamic_cast<sinks::IFlushableSink*>(sink.get()));
      }
    }
    ~Backend() override { queues.stop(); }
    Backend(const Backend&) = delete;
    Backend(Backend&&) = delete;
    Backend& operator=(const Backend&) = delete;
    Backend& operator=(Backend&&) = delete;

    void deliver(const char* payload, std::size_t /*bytes*/,
                 std::uint64_t threadId) override {
      sinks::EntryHead head{};
      std::memcpy(&head, payload, sizeof head);
      const char* body = payload + sizeof head;
      if (head.kind == detail::kQueuedRecord) {
        sinks::Record record =
            sinks::detail::RecordCodec::decode(body, decodedFields);
        record.loggerName = logger.loggerName;
        handOut(record);
        return;
      }
      detail::CallHead call{};
      std::memcpy(&call, body, sizeof call);
      call.decode(body + sizeof call,
                  fmt::string_view(call.format, call.formatSize), target);
      sinks::Record record;
      record.level = static_cast<common::LogLevel>(call.level);
      record.time = Clock::time_point(Clock::duration(head.time));
      record.message =
          std::string_view(target.message.data(), target.message.size());
      record.source = {call.file, call.function, call.line};
      record.threadId = threadId;
      record.loggerName = logger.loggerName;
      record.fields = sinks::Fields(target.fields.data(), target.fields.size());
      handOut(record);
    }

    void announceDrops(std::uint64_t count, Clock::time_point time,
                       std::uint64_t threadId) override {
      fmt::memory_buffer text;
      fmt::format_to(fmt::appender(text),
                     "AsyncLogger dropped {} {} (queue full)", count,
                     count == 1 ? "record" : "records");
      sinks::Record record;
      record.level = common::LogLevel::Warn;
      record.time = time;
      record.message = std::string_view(text.data(), text.size());
      record.threadId = threadId;
      record.loggerName = logger.loggerName;
      handOut(record);
    }

    void flushTargets() override {
      for (sinks::IFlushableSink* sink : flushable) {
        if (sink != nullptr) {
          try {
            sink->flush();
          } catch (...) {
            queues.recordFailure(std::current_exception());
          }
        }
      }
    }

    void deliverNow(const sinks::Record& record) override { handOut(record); }

    // Every sink in order; a sink's exception leaves the later ones out.
    void handOut(const sinks::Record& record) {
      for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (recordSinks[i] != nullptr) {
          recordSinks[i]->write(record);
        } else if (sinks[i] != nullptr) {
          sinks[i]->write(record.level, record.message);
        }
      }
    }

    AsyncLogger& logger;
    SinkList sinks;
    std::vector<sinks::IRecordSink*> recordSinks;
    std::vector<sinks::IFlushableSink*> flushable;
    detail::DecodeTarget target;              // the background thread's
    std::vector<sinks::Field> decodedFields;  // the background thread's
    sinks::ThreadQueues queues;               // last: its thread uses the above
  };

  void attend() {
    sinks::ThreadQueues& queues = backend->queues;
    if (queues.attentionNeeded() && !queues.onWorkerThread()) {
      queues.attend();
    }
  }

  template <typename... Args>
  void queueCall(common::LogLevel level, detail::CallSite site,
                 fmt::string_view format, const Args&... args) {
    sinks::ThreadQueues& queues = backend->queues;
    sinks::ThreadQueues::Producer& producer = queues.producer();
    const std::size_t size =
        sizeof(sinks::EntryHead) + sizeof(detail::CallHead) +
        (std::size_t{0} + ... + detail::argumentBytes(args));
    if (size > producer.ring.maxPayload()) {
      logNow(level, detail::Prefix{}, site, format, args...);
      return;
    }
    std::uint32_t drops = 0;
    char* const at = queues.claim(producer, size, drops);
    if (at == nullptr) {
      return;  // dropped and counted
    }
    const sinks::EntryHead head{Clock::now().time_since_epoch().count(), drops,
                                detail::kQueuedCall};
    const fmt::string_view text = format;
    const detail::CallHead call{
        &detail::decodeCall<std::remove_cvref_t<Args>...>,
        text.data(),
        site.file,
        site.function,
        static_cast<std::uint32_t>(text.size()),
        static_cast<std::int32_t>(level),
        site.line,
        0};
    std::memcpy(at, &head, sizeof head);
    std::memcpy(at + sizeof head, &call, sizeof call);
    [[maybe_unused]] char* out = at + sizeof head + sizeof call;
    ((out = detail::putArgument(out, args)), ...);
    producer.ring.publish();
  }

  // Formats the call on this thread (as the front-end does for any logger)
  // and queues the finished record, with the thread's scope fields.
  template <typename... Args>
  TAVIK_DETAIL_NOINLINE void logNow(common::LogLevel level,
                                    detail::Prefix prefix,
                                    detail::CallSite site,
                                    fmt::string_view format,
                                    const Args&... args) {
    detail::Buffer message;
    detail::formatMessage(message, prefix, format,
                          fmt::make_format_args(args...));
    detail::NamedFields<(std::size_t{0} + ... +
                         (detail::kIsNamed<Args> ? 1 : 0)),
                        (false || ... || detail::kFormattedField<Args>)>
        named;
    (named.add(args), ...);
    sinks::Record record;
    record.level = level;
    record.message = std::string_view(message.data(), message.size());
    record.source = {site.fileName(), site.functionName(), site.line};
    record.fields = named.view();
    queueRecord(record);
  }

  // Queues a whole record, stamped with the time now, with the fields of the
  // calling thread's scopes after its own.
  void queueRecord(sinks::Record& record) {
    const sinks::ScopedFields* const innermost =
        sinks::ScopedFields::innermost();
    if (innermost == nullptr) {
      queueComplete(record);
      return;
    }
    std::size_t count = record.fields.size();
    for (const sinks::ScopedFields* scope = innermost; scope != nullptr;
         scope = scope->outer()) {
      count += scope->fields().size();
    }
    std::array<sinks::Field, 32> onStack;
    std::vector<sinks::Field> many;
    sinks::Field* merged = onStack.data();
    if (count > onStack.size()) {
      many.resize(count);
      merged = many.data();
    }
    sinks::Field* out = merged;
    for (const sinks::Field& field : record.fields) {
      *out++ = field;
    }
    for (const sinks::ScopedFields* scope = innermost; scope != nullptr;
         scope = scope->outer()) {
      for (const sinks::Field& field : scope->fields()) {
        *out++ = field;
      }
    }
    record.fields = sinks::Fields(merged, count);
    queueComplete(record);
  }

  void queueComplete(sinks::Record& record) {
    sinks::ThreadQueues& queues = backend->queues;
    sinks::ThreadQueues::Producer& producer = queues.producer();
    record.threadId = producer.threadId;
    const std::size_t encoded = sinks::detail::RecordCodec::encodedSize(record);
    const std::size_t size = sizeof(sinks::EntryHead) + encoded;
    if (encoded == 0 || size > producer.ring.maxPayload()) {
      queueOversized(producer, record);
      return;
    }
    std::uint32_t drops = 0;
    char* const at = queues.claim(producer, size, drops);
    if (at == nullptr) {
      return;  // dropped and counted
    }
    record.time = Clock::now();
    const sinks::EntryHead head{record.time.time_since_epoch().count(), drops,
                                detail::kQueuedRecord};
    std::memcpy(at, &head, sizeof head);
    sinks::detail::RecordCodec::encode(record, at + sizeof head);
    producer.ring.publish();
  }

  // A record no queue can hold: Block hands it to the sinks from this thread
  // in its turn; DropNewest, or a call from inside a sink, drops it.
  void queueOversized(sinks::ThreadQueues::Producer& producer,
                      sinks::Record& record) {
    sinks::ThreadQueues& queues = backend->queues;
    if (queues.overflow() == sinks::Overflow::DropNewest ||
        queues.onWorkerThread()) {
      queues.countDrop(producer);
      return;
    }
    record.time = Clock::now();
    record.loggerName = loggerName;
    struct Turn {
      Backend* backend;
      sinks::ThreadQueues::Producer* producer;
      const sinks::Record* record;
    } turn{backend.get(), &producer, &record};
    queues.deliverInOrder(
        record.time,
        [](void* context) {
          const auto& t = *static_cast<Turn*>(context);
          if (const std::uint64_t drops =
                  sinks::ThreadQueues::takeDrops(*t.producer)) {
            t.backend->announceDrops(drops, t.record->time, t.record->threadId);
          }
          t.backend->handOut(*t.record);
        },
        &turn);
  }

  std::string loggerName;
  std::atomic<common::LogLevel> minLevel{common::LogLevel::Info};
  std::unique_ptr<Backend> backend;
};

}  // namespace tavik::format

#endif  // TAVIK_FORMAT_ASYNC_LOGGER_H
