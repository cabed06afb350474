#ifndef TAVIK_BACKEND_RECORD_CODEC_H
#define TAVIK_BACKEND_RECORD_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tavik/backend/export.h"
#include "tavik/backend/producer.h"
#include "tavik/record/record.h"

namespace tavik::backend {

// Copies a whole record, with every text and field, into flat bytes and
// reads it back, for queues that keep records beyond the call that made
// them. The bytes are for this process only (native byte order and sizes).
// Neither side allocates, but decodeEntry() grows its field vector when a
// record has more fields than any before it.
class TAVIK_BACKEND_EXPORT RecordCodec {
 public:
  // The bytes encode() writes for the record; 0 when a text of it is too
  // long to encode (4 GiB or more).
  static std::size_t encodedSize(const Record& record) noexcept;

  // Writes encodedSize(record) bytes at out, which needs no alignment.
  static void encode(const Record& record, char* out) noexcept;

  // The same for a record of a level and a message and nothing else: what
  // encode() writes for it, without a Record to read on the caller's path.
  static std::size_t messageSize(std::string_view message) noexcept;
  static void encodeMessage(common::LogLevel level, std::string_view message,
                            char* out) noexcept;

  // A DecodeFunction for entries whose payload is an encoded record: reads
  // it into `out` (its texts point into the payload, its fields into
  // out.fields), keeping out's time, thread and logger name where the
  // record had none (a zero time, a zero thread, an empty name).
  static void decodeEntry(const char* payload, Decoded& out);

  // The type of entries that hold an encoded record.
  static const EntryType kType;
};

}  // namespace tavik::backend

#endif  // TAVIK_BACKEND_RECORD_CODEC_H
