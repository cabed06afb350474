/*
 * Packs a log record into one flat run of bytes and reads it back without copying its texts. An
 * entry is a Head, then one FieldHead for each field, then the texts with nothing between them:
 * message, logger name, file, function, and each field's key followed by its text value.
 * encodedSize() or messageSize() gives the room needed, and encode() or encodeMessage() then fills
 * it. decodeEntry(), reached through kType, walks the same order, so a change to the layout must
 * be made on all sides at once.
 */
#include "tavik/backend/record_codec.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

namespace tavik::backend {
namespace {

struct Head {
  std::int64_t time;
  std::uint64_t threadId;
  std::int32_t level;
  std::uint32_t line;
  std::uint32_t messageSize;
  std::uint32_t loggerSize;
  std::uint32_t fileSize;
  std::uint32_t functionSize;
  std::uint32_t fieldCount;
  // Fills what would otherwise be padding, so that putHead() gives a value to every byte of the
  // 48.
  std::uint32_t unused;
};

struct FieldHead {
  std::uint32_t keySize;
  std::uint32_t type;
  // A text's size has 64 bits here, which is why encodedSize() holds keys to kMaxText but not text
  // values.
  std::uint64_t value;  // the number's bits, or the text's size
};

constexpr std::uint64_t kMaxText = std::numeric_limits<std::uint32_t>::max();

// Writes a Head one field at a time (see storeAt).
void putHead(char* out, const Head& head) noexcept {
  // decodeEntry() copies the whole Head back, so a member added to Head needs its own line here.
  storeAt(out, offsetof(Head, time), head.time);
  storeAt(out, offsetof(Head, threadId), head.threadId);
  storeAt(out, offsetof(Head, level), head.level);
  storeAt(out, offsetof(Head, line), head.line);
  storeAt(out, offsetof(Head, messageSize), head.messageSize);
  storeAt(out, offsetof(Head, loggerSize), head.loggerSize);
  storeAt(out, offsetof(Head, fileSize), head.fileSize);
  storeAt(out, offsetof(Head, functionSize), head.functionSize);
  storeAt(out, offsetof(Head, fieldCount), head.fieldCount);
  storeAt(out, offsetof(Head, unused), head.unused);
}

// Numbers and bools take no text room: their bits travel in FieldHead::value.
std::size_t textSize(const Field& field) noexcept {
  return field.value.type() == FieldValue::Type::String
             ? field.value.asString().size()
             : 0;
}

char* put(char* out, std::string_view text) noexcept {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) {
    std::memcpy(out, text.data(), text.size());
  }
  return out + text.size();
}

// Returns a view into the payload and moves `in` past it; the calls must come in the order the
// texts were put.
std::string_view take(const char*& in, std::size_t size) noexcept {
  const std::string_view text(in, size);
  in += size;
  return text;
}

}  // namespace

// Returns 0 when a size or the field count does not fit its 32 bits; a real entry is never 0, as
// the Head alone counts. Message "hi", logger "net" and one Int field "id" give 48 + 2 + 3 + 16 +
// 2 = 71.
std::size_t RecordCodec::encodedSize(const Record& record) noexcept {
  const std::size_t texts[] = {record.message.size(), record.loggerName.size(),
                               record.source.file.size(),
                               record.source.function.size()};
  std::size_t size = sizeof(Head);
  for (const std::size_t text : texts) {
    if (text > kMaxText) {
      return 0;
    }
    size += text;
  }
  if (record.fields.size() > kMaxText) {
    return 0;
  }
  for (const Field& field : record.fields) {
    if (field.key.size() > kMaxText) {
      return 0;
    }
    size += sizeof(FieldHead) + field.key.size() + textSize(field);
  }
  return size;
}

// Needs encodedSize() bytes at `out` and a result other than 0 from it: the casts below would
// otherwise cut sizes short.
void RecordCodec::encode(const Record& record, char* out) noexcept {
  const Head head{
      static_cast<std::int64_t>(record.time.time_since_epoch().count()),
      record.threadId,
      static_cast<std::int32_t>(record.level),
      record.source.line,
      static_cast<std::uint32_t>(record.message.size()),
      static_cast<std::uint32_t>(record.loggerName.size()),
      static_cast<std::uint32_t>(record.source.file.size()),
      static_cast<std::uint32_t>(record.source.function.size()),
      static_cast<std::uint32_t>(record.fields.size()),
      0};
  putHead(out, head);
  out += sizeof head;
  for (const Field& field : record.fields) {
    FieldHead fieldHead{static_cast<std::uint32_t>(field.key.size()),
                        static_cast<std::uint32_t>(field.value.type()), 0};
    switch (field.value.type()) {
      case FieldValue::Type::Bool:
        fieldHead.value = field.value.asBool() ? 1 : 0;
        break;
      case FieldValue::Type::Int:
        // Wraps modulo 2^64, and the cast in decodeEntry() undoes it: -1 travels as all ones and
        // comes back as -1.
        fieldHead.value = static_cast<std::uint64_t>(field.value.asInt());
        break;
      case FieldValue::Type::UInt:
        fieldHead.value = field.value.asUInt();
        break;
      case FieldValue::Type::Double: {
        const double real = field.value.asDouble();
        // Copies the bits rather than converting, so NaN and -0.0 survive.
        std::memcpy(&fieldHead.value, &real, sizeof real);
        break;
      }
      case FieldValue::Type::String:
        fieldHead.value = field.value.asString().size();
        break;
    }
    std::memcpy(out, &fieldHead, sizeof fieldHead);
    out += sizeof fieldHead;
  }
  out = put(out, record.message);
  out = put(out, record.loggerName);
  out = put(out, record.source.file);
  out = put(out, record.source.function);
  for (const Field& field : record.fields) {
    out = put(out, field.key);
    if (field.value.type() == FieldValue::Type::String) {
      out = put(out, field.value.asString());
    }
  }
}

std::size_t RecordCodec::messageSize(std::string_view message) noexcept {
  return message.size() > kMaxText ? 0 : sizeof(Head) + message.size();
}

void RecordCodec::encodeMessage(common::LogLevel level,
                                std::string_view message, char* out) noexcept {
  // Time, thread id and logger size of 0 tell decodeEntry() to keep what the record already holds.
  putHead(out, Head{0, 0, static_cast<std::int32_t>(level), 0,
                    static_cast<std::uint32_t>(message.size()), 0, 0, 0, 0, 0});
  put(out + sizeof(Head), message);
}

// Writes each member of the record on its own: a record built elsewhere and
// copied in is read back with wider loads than the stores that just wrote
// it, which the store buffer cannot forward, and the background thread
// stalled on that copy once per record.
const EntryType RecordCodec::kType{
    [](const EntryType&, std::uint32_t, const char* payload, Decoded& out) {
      decodeEntry(payload, out);
    }};

// The texts in `out` point into the payload, so they last only as long as it does: for an entry
// read through Merge, until handBack().
void RecordCodec::decodeEntry(const char* payload, Decoded& out) {
  const char* in = payload;
  std::vector<Field>& fields = out.fields;
  Record& record = out.record;
  Head head{};
  std::memcpy(&head, in, sizeof head);
  in += sizeof head;
  // Only ever grows, so that later records reuse the room. After a record with 5 fields, one with
  // 2 leaves 5 here, and the view set at the end covers just the first 2.
  if (fields.size() < head.fieldCount) {
    fields.resize(head.fieldCount);
  }
  // Two positions from here on: the field heads stay put while `in` jumps over them to the texts.
  // With 2 fields the texts start at byte 48 + 32 = 80.
  const char* const fieldHeads = in;
  in += std::size_t{head.fieldCount} * sizeof(FieldHead);
  record.level = static_cast<common::LogLevel>(head.level);
  if (head.time != 0) {
    record.time = std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(head.time));
  }
  if (head.threadId != 0) {
    record.threadId = head.threadId;
  }
  // Line, file and function are set without a test, so an entry from encodeMessage() clears them.
  record.source.line = head.line;
  record.message = take(in, head.messageSize);
  const std::string_view loggerName = take(in, head.loggerSize);
  if (!loggerName.empty()) {
    record.loggerName = loggerName;
  }
  record.source.file = take(in, head.fileSize);
  record.source.function = take(in, head.functionSize);
  for (std::uint32_t i = 0; i < head.fieldCount; ++i) {
    FieldHead fieldHead{};
    std::memcpy(&fieldHead, fieldHeads + std::size_t{i} * sizeof fieldHead,
                sizeof fieldHead);
    Field& field = fields[i];
    field.key = take(in, fieldHead.keySize);
    switch (static_cast<FieldValue::Type>(fieldHead.type)) {
      case FieldValue::Type::Bool:
        field.value = fieldHead.value != 0;
        break;
      case FieldValue::Type::Int:
        field.value = static_cast<std::int64_t>(fieldHead.value);
        break;
      case FieldValue::Type::UInt:
        field.value = fieldHead.value;
        break;
      case FieldValue::Type::Double: {
        double real = 0;
        std::memcpy(&real, &fieldHead.value, sizeof real);
        field.value = real;
        break;
      }
      case FieldValue::Type::String:
        field.value = take(in, static_cast<std::size_t>(fieldHead.value));
        break;
    }
  }
  // Set last, as the resize above may have moved the fields that an earlier view pointed to.
  record.fields = Fields(fields.data(), head.fieldCount);
}

}  // namespace tavik::backend
