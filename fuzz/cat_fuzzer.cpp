// Feeds arbitrary bytes to tavik-cat's reader as the content of a file
// (plain or, when they start as gzip does, compressed), in each layout, and
// checks what comes out: every record printed as JSON is one line of strict
// JSON, and a record printed raw is made of the input's own lines.
//
// Input: one byte choosing the layout (bits 0-2), the output (bits 3-4) and
// whether the file is read live, as in follow mode (bit 5); then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/filter.h"
#include "src/input.h"
#include "src/output.h"
#include "src/pattern.h"
#include "src/report.h"
#include "src/source.h"
#include "strict_json.h"

namespace {

using tavik::cat::LayoutChoice;
using tavik::cat::LayoutKind;

LayoutChoice layoutOf(unsigned choice) {
  static const auto plain = tavik::cat::CompiledPattern::parse(
      "{time:local} {level:<5} [{logger}/{thread}] {message} {fields}");
  static const auto padded = tavik::cat::CompiledPattern::parse(
      "{{{level:*^9}}} {time:%H:%M:%S} {file}:{line} "
      "{function}{message}|{fields}");
  switch (choice % 6) {
    case 1:
      return {LayoutKind::Text, nullptr};
    case 2:
      return {LayoutKind::Json, nullptr};
    case 3:
      return {LayoutKind::Logfmt, nullptr};
    case 4:
      return {LayoutKind::Pattern, plain};
    case 5:
      return {LayoutKind::Pattern, padded};
    default:
      return {LayoutKind::Auto, nullptr};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const unsigned control = data[0];
  const std::string_view file(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  const auto output = static_cast<tavik::cat::OutputKind>((control >> 3U) % 3);
  const bool live = (control & 0x20U) != 0;

  tavik::cat::Report report([](std::string_view) {}, {});
  bool compressed = false;
  auto input = tavik::cat::decompressing(
      std::make_unique<tavik::cat::MemoryInput>(file), compressed);
  tavik::cat::Source source("fuzz.log", std::move(input), compressed,
                            layoutOf(control & 7U), report);
  tavik::cat::FilterOptions options;
  options.fields.emplace_back("user", "ann");
  tavik::cat::Filter filter(options);
  const auto writer = tavik::cat::makeWriter(output);
  std::string out;
  for (int pass = 0; pass < 2; ++pass) {
    while (source.next(live && pass == 0)) {
      const tavik::cat::Record& record = source.record();
      static_cast<void>(filter.accepts(record));
      out.clear();
      writer->write(record, out);
      if (output == tavik::cat::OutputKind::Json) {
        if (out.empty() || out.back() != '\n' ||
            out.find('\n') != out.size() - 1) {
          std::abort();
        }
        tavik::testing::StrictJson::parse(
            std::string_view(out).substr(0, out.size() - 1));
      } else if (output == tavik::cat::OutputKind::Raw && !compressed &&
                 file.find('\r') == std::string_view::npos) {
        // Each line printed is one of the input's (a damaged line in a
        // record is left out of it).
        std::string_view rest(out);
        while (!rest.empty()) {
          const std::size_t end = rest.find('\n');
          if (file.find(rest.substr(0, end)) == std::string_view::npos) {
            std::abort();
          }
          rest.remove_prefix(end + 1);
        }
      }
    }
  }
  source.finish();
  return 0;
}
