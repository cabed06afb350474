#ifndef TAVIK_CAT_OUTPUT_H
#define TAVIK_CAT_OUTPUT_H

#include <memory>
#include <string>

#include "record.h"

namespace tavik::cat {

enum class OutputKind {
  Raw,    // each record as written
  Color,  // as coloured text for a terminal
  Json,   // JSON Lines
};

// Writes records in one form. Keeps scratch space; not thread-safe.
class RecordWriter {
 public:
  RecordWriter() = default;
  virtual ~RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  RecordWriter(RecordWriter&&) = delete;
  RecordWriter& operator=(RecordWriter&&) = delete;

  // Appends the record's lines, each with its newline.
  virtual void write(const Record& record, std::string& out) = 0;
};

// - Raw: the record's lines byte for byte (a missing last newline added).
// - Color: "TIME [LEVEL] logger: message key=value ...", the time dim, the
//   level in the library's colours, the logger bold, every value escaped as
//   the text layout does, so that no byte of a file can steer the terminal.
// - Json: one object per record: time (UTC, as the library writes it),
//   level, logger, thread, file, line, function (each when known), message
//   (with any continuation lines after a newline), then the fields, each of
//   its JSON type where the layout tells it (logfmt's bare numbers and
//   bools), with "_" before a key that is one of those names and only the
//   first of several fields with one key. Always valid JSON: text that is
//   not UTF-8 becomes U+FFFD.
std::unique_ptr<RecordWriter> makeWriter(OutputKind kind);

}  // namespace tavik::cat

#endif  // TAVIK_CAT_OUTPUT_H
