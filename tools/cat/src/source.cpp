/*
 * Groups lines into records with one record of lookahead, since a record is complete only when the
 * next starting line or the end of input is seen. next() swaps two slots; gatherMore() then
 * collects the current record's further lines while readLine() parses each line into the other
 * slot. readLine() also drops damaged lines and has detect() pick a decoder when none was chosen.
 * In live mode the end of input is only a pause, so the lookahead, the last time and the
 * undetected count carry over between calls.
 */
#include "source.h"

#include <utility>

#include "text.h"

namespace tavik::cat {
namespace {

// Lines a file may start with before its layout is told.
constexpr std::uint64_t kDetectLines = 16;
// Damaged lines reported one by one per file; the rest are counted.
constexpr std::uint64_t kMostReports = 20;

// Auto gives null, which readLine() takes to mean that the layout is still to be detected.
std::unique_ptr<Decoder> decoderFor(const LayoutChoice& choice,
                                    LayoutKind kind) {
  switch (kind) {
    case LayoutKind::Json:
      return makeJsonDecoder();
    case LayoutKind::Text:
      return makeTextDecoder();
    case LayoutKind::Logfmt:
      return makeLogfmtDecoder();
    case LayoutKind::Pattern:
      return makePatternDecoder(choice.pattern);
    case LayoutKind::Auto:
      break;
  }
  return nullptr;
}

bool blank(std::string_view line) noexcept {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// Members are initialized in the order they are declared, and canGrow and reader both use input,
// so input must stay declared before them.
Source::Source(std::string displayName, std::unique_ptr<ByteInput> bytes,
               bool compressed, const LayoutChoice& layout, Report& report)
    : display(std::move(displayName)),
      input(std::move(bytes)),
      canGrow(input->growing() && !compressed),
      reader(*input),
      choice(layout),
      decoder(decoderFor(layout, layout.kind)),
      report(&report) {}

std::unique_ptr<Source> Source::open(const std::filesystem::path& path,
                                     const std::string& displayName,
                                     const LayoutChoice& layout,
                                     Report& report) {
  std::error_code error;
  auto source = open(path, displayName, layout, report, error);
  if (source == nullptr) {
    report.unreadable(displayName, error.message());
  }
  return source;
}

std::unique_ptr<Source> Source::open(const std::filesystem::path& path,
                                     std::string displayName,
                                     const LayoutChoice& layout, Report& report,
                                     std::error_code& error) {
  platform::InputFile handle = platform::InputFile::open(path, error);
  if (error) {
    return nullptr;
  }
  auto file = std::make_unique<FileInput>(std::move(handle));
  // Taken before the move hands the file over; the source keeps this pointer, without owning the
  // file, only when the bytes are not compressed.
  const FileInput* plain = file.get();
  bool compressed = false;
  auto bytes = decompressing(std::move(file), compressed);
  auto source = std::make_unique<Source>(
      std::move(displayName), std::move(bytes), compressed, layout, report);
  if (!compressed) {
    source->plainFile = plain;
  }
  return source;
}

std::unique_ptr<Source> Source::standardInput(const LayoutChoice& layout,
                                              Report& report) {
  bool compressed = false;
  auto bytes = decompressing(
      std::make_unique<FileInput>(platform::InputFile::standardInput()),
      compressed);
  return std::make_unique<Source>("(standard input)", std::move(bytes),
                                  compressed, layout, report);
}

void Source::damaged(std::uint64_t line, std::string_view what) {
  if (reported < kMostReports) {
    ++reported;
    report->damagedLine(display, line, what);
  } else {
    ++unreported;
  }
}

void Source::finish() {
  if (unreported != 0) {
    report->damagedFile(display, std::to_string(unreported) +
                                     " more damaged lines, not reported one "
                                     "by one");
    // Reset so that a second call does not repeat the count. `reported` is not reset, so the limit
    // holds for the whole file.
    unreported = 0;
  }
}

bool Source::detect(std::string_view line) {
  const LayoutKind kind = detectLayout(line);
  if (kind == LayoutKind::Auto) {
    if (!blank(line)) {
      // Blank lines do not count, and only the first counted line sets the number that the report
      // will name.
      firstUndetected =
          undetected++ == 0 ? reader.lineNumber() : firstUndetected;
      if (undetected >= kDetectLines) {
        // Passing false gives up as at a final end, even in live mode, which marks the source
        // dead.
        endOfInput(false);
      }
    }
    return false;
  }
  // The line that told the layout is not used up: readLine() goes on to decode it.
  decoder = decoderFor(choice, kind);
  if (undetected != 0) {
    damaged(firstUndetected,
            std::to_string(undetected) +
                " lines before the first record, in no layout tavik-cat "
                "knows, skipped");
  }
  return true;
}

LineKind Source::classify(std::string_view line, Slot& into) {
  // The record is decoded from the slot's own copy, so its views hold while gatherMore() reads
  // later lines into the other slot.
  into.line.assign(line);
  const Decoded decoded = decoder->decode(into.line, into.record);
  if (decoded.kind == LineKind::Damaged) {
    why.assign(decoded.why);
    return LineKind::Damaged;
  }
  // Only starting lines can skip the scan below; lines that continue a record are scanned whatever
  // the decoder.
  if (decoded.kind == LineKind::Start && decoder->checksBytes()) {
    return LineKind::Start;
  }
  const std::size_t at = findControlByte(line);
  if (at != std::string_view::npos) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    // A byte 0x1B at index 4 is reported as "0x1B, at column 5".
    const auto byte = static_cast<unsigned char>(line[at]);
    why.assign("a control byte, 0x");
    why += kHex[byte >> 4U];
    why += kHex[byte & 0x0FU];
    why += ", at column " + std::to_string(at + 1) +
           " (no layout writes one: binary data?)";
    return LineKind::Damaged;
  }
  return decoded.kind;
}

Source::Read Source::readLine(Slot& into, bool live, std::string_view& line) {
  for (;;) {
    const LineReader::Got got = reader.next(line, live);
    if (got == LineReader::Got::Nothing) {
      endOfInput(live);
      return Read::End;
    }
    if (got == LineReader::Got::TooLong) {
      damaged(reader.lineNumber(), "a line longer than 16 MiB, skipped");
      continue;
    }
    // Tested before detection, so that a line cut short by damage cannot pick the layout.
    if (reader.unterminated() &&
        input->problem() == ByteInput::Problem::Damaged) {
      damaged(reader.lineNumber(), "the line is cut short by the damage");
      continue;
    }
    if (decoder == nullptr && !detect(line)) {
      if (dead) {
        return Read::End;
      }
      continue;
    }
    const LineKind kind = classify(line, into);
    if (kind == LineKind::Damaged) {
      damaged(reader.lineNumber(), why);
      continue;
    }
    if (kind == LineKind::Start) {
      // Noted now because gatherMore() moves the reader past this line before the record is given
      // out.
      into.record.lineNumber = reader.lineNumber();
      return Read::Start;
    }
    return Read::Line;
  }
}

void Source::endOfInput(bool live) {
  // While live, later lines may still tell the layout, so only a final end condemns it.
  if (!live && decoder == nullptr && undetected != 0 && !dead) {
    dead = true;
    report->damagedFile(
        display,
        "unknown layout: its first lines are neither the text layout, JSON "
        "nor logfmt (give --layout or --pattern)");
  }
  // Every read after the end comes here again, so the flag keeps the problem from being reported
  // twice.
  if (input->problem() != ByteInput::Problem::None && !inputReported) {
    inputReported = true;
    if (input->problem() == ByteInput::Problem::Io) {
      report->unreadable(display, input->what());
    } else {
      report->damagedFile(display, input->what());
    }
  }
}

void Source::gatherMore(Slot& slot, bool live) {
  // A starting line read here stays in this slot as the next record, with haveAhead set.
  Slot& ahead = slots[1 - current];
  bool cut = false;
  for (;;) {
    std::string_view line;
    const Read got = readLine(ahead, live, line);
    if (got == Read::End) {
      break;
    }
    if (got == Read::Start) {
      haveAhead = true;
      break;
    }
    // Past the limit, lines are still read and dropped, so that the next call begins at a record's
    // start.
    if (cut) {
      continue;
    }
    if (slot.line.size() + slot.more.size() + line.size() >
        LineReader::kMostLine) {
      cut = true;
      damaged(reader.lineNumber(),
              "a record longer than 16 MiB: the rest of its lines skipped");
      continue;
    }
    slot.more += '\n';
    slot.more.append(line);
  }
  // Set after the last append, since growing the string may move its buffer and leave an earlier
  // view dangling.
  slot.record.more = slot.more;
}

bool Source::next(bool live) {
  if (dead) {
    return false;
  }
  // For a compressed input or one that cannot grow, the end is final even in follow mode.
  live = live && canGrow;
  if (!haveAhead) {
    Slot& ahead = slots[1 - current];
    for (;;) {
      std::string_view line;
      const Read got = readLine(ahead, live, line);
      if (got == Read::End) {
        return false;
      }
      if (got == Read::Start) {
        haveAhead = true;
        break;
      }
      if (havePrevious) {
        // Lines that continue the record given before them.
        Slot& slot = slots[current];
        // The lines given out earlier are replaced, while the record's first line and fields stay
        // as they were.
        slot.more.assign(1, '\n');
        slot.more.append(line);
        slot.record.onlyMore = true;
        gatherMore(slot, live);
        return true;
      }
      damaged(reader.lineNumber(),
              "does not start a record, and no record comes before it");
    }
  }
  // Swapping the index hands over the parsed record without a copy and frees the previous record's
  // slot for the lines ahead.
  current = 1 - current;
  haveAhead = false;
  havePrevious = true;
  Slot& slot = slots[current];
  slot.more.clear();
  Record& record = slot.record;
  // Times of 100, none and 130 come out as 100, 100 and 130; before any time is seen, a record
  // gets kNoTime.
  if (record.hasTime) {
    lastTime = record.time;
  } else {
    record.time = lastTime;
  }
  gatherMore(slot, live);
  return true;
}

}  // namespace tavik::cat
