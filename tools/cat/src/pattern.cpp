/*
 * Compiles a layout pattern into the list of segments that a decoder matches lines against.
 * CompiledPattern::parse walks the text once, gathers literal text and hands what stands between
 * braces to placeholder, which finds the name and passes the spec to parseSpec. The helpers report
 * a problem by their return value, and parse alone turns it into an exception with the offset.
 * Segments stand in pattern order, and neighbouring literal text is merged into one segment that
 * is never empty.
 */
#include "pattern.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace tavik::cat {
namespace {

using Part = CompiledPattern::Part;

struct Name {
  std::string_view text;
  Part part;
};
// Literal is left out on purpose of the lookup: placeholder takes it to mean that no name matched.
// TimeText has no name of its own either, being chosen by the spec of {time}.
constexpr std::array<Name, 9> kNames{{
    {"time", Part::Time},
    {"level", Part::Level},
    {"logger", Part::Logger},
    {"thread", Part::Thread},
    {"file", Part::File},
    {"line", Part::Line},
    {"function", Part::Function},
    {"message", Part::Message},
    {"fields", Part::Fields},
}};

bool isAlign(char c) noexcept { return c == '<' || c == '>' || c == '^'; }

// The bytes of the UTF-8 character that text starts with.
std::size_t characterSize(std::string_view text) noexcept {
  // The text must not be empty. Only the lead byte is looked at, and a character cut off by the
  // end of the text counts as the bytes that are left.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t size = lead >= 0xF0   ? 4
                           : lead >= 0xE0 ? 3
                           : lead >= 0xC0 ? 2
                                          : 1;
  return size <= text.size() ? size : text.size();
}

// Takes digits off the front of spec and tells whether there were any. Six at most are taken, so
// the value cannot overflow; a seventh stays in spec and makes parseSpec refuse it.
bool takeDigits(std::string_view& spec, std::size_t& value) noexcept {
  std::size_t count = 0;
  value = 0;
  while (count < spec.size() && count < 6 && spec[count] >= '0' &&
         spec[count] <= '9') {
    value = value * 10 + static_cast<std::size_t>(spec[count] - '0');
    ++count;
  }
  spec.remove_prefix(count);
  return count != 0;
}

// {fmt}'s "[[fill]align][0][width][.precision][type]", as the library's
// patterns take it; false for anything else.
bool parseSpec(std::string_view spec, CompiledPattern::Pad& pad) {
  if (!spec.empty()) {
    const std::size_t fill = characterSize(spec);
    // A fill is tried before a bare alignment, so "<<8" means fill '<', align left, width 8. For
    // "*^20.20" the fill is '*', the alignment '^', the width 20, and the precision sets cut.
    if (spec.size() > fill && isAlign(spec[fill])) {
      pad.fill = std::string(spec.substr(0, fill));
      pad.align = spec[fill];
      spec.remove_prefix(fill + 1);
    } else if (isAlign(spec[0])) {
      pad.align = spec[0];
      spec.remove_prefix(1);
    }
  }
  // "08" gives fill "0", align right, width 8. In "<08" the zero is taken but changes nothing, as
  // an alignment is already set.
  if (!spec.empty() && spec[0] == '0') {
    // Zeros pad a number that no alignment is given for, as in {fmt}.
    if (pad.align == 0) {
      pad.fill = "0";
      pad.align = '>';
    }
    spec.remove_prefix(1);
  }
  // The width may be missing, so the result is not checked and the width is then 0.
  takeDigits(spec, pad.width);
  if (!spec.empty() && spec[0] == '.') {
    spec.remove_prefix(1);
    std::size_t precision = 0;
    if (!takeDigits(spec, precision)) {
      return false;
    }
    // Only the fact that text may be cut is kept; the precision itself must be there but is not
    // stored.
    pad.cut = true;
  }
  return spec.empty() || spec == "l" || spec == "s" || spec == "d";
}

// What is between a placeholder's braces: its name and spec; the problem,
// or empty.
std::string placeholder(std::string_view inside,
                        CompiledPattern::Segment& segment) {
  // Split at the first colon only, so that a time format may hold more of them: "time:local:%F %T"
  // has the spec "local:%F %T".
  const std::size_t colon = inside.find(':');
  const std::string_view name = inside.substr(0, colon);
  const std::string_view spec = colon == std::string_view::npos
                                    ? std::string_view()
                                    : inside.substr(colon + 1);
  for (const Name& known : kNames) {
    if (known.text == name) {
      segment.part = known.part;
    }
  }
  // The caller passes the segment in as Literal, so it is still that only when no name matched.
  if (segment.part == Part::Literal) {
    return "unknown placeholder {" + std::string(inside) + "}";
  }
  // A '%' marks a time format and has to be looked for before parseSpec, which would refuse it. A
  // {time} spec without one, other than "local", is read as padding.
  if (segment.part == Part::Time && spec.find('%') != std::string_view::npos) {
    segment.part = Part::TimeText;
    segment.localTime = spec.rfind("local:", 0) == 0;
  } else if (segment.part == Part::Time && spec == "local") {
    segment.localTime = true;
  } else if (!parseSpec(spec, segment.pad)) {
    return "{" + std::string(inside) + "}: a spec tavik-cat cannot read back";
  }
  return {};
}

}  // namespace

std::shared_ptr<const CompiledPattern> CompiledPattern::parse(
    std::string_view text) {
  auto compiled = std::make_shared<CompiledPattern>();
  std::string literal;
  const auto flushLiteral = [&] {
    if (!literal.empty()) {
      compiled->parts.push_back({Part::Literal, std::move(literal), {}});
      // A moved-from string has no specified content, so it is cleared before more text is
      // gathered.
      literal.clear();
    }
  };
  const auto fail = [&](const std::string& what, std::size_t at) {
    throw std::invalid_argument("pattern \"" + std::string(text) + "\": " +
                                what + " at offset " + std::to_string(at));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A doubled brace stands for one, so "{{x}}" gives the literal "{x}". A '}' met here never
    // closes a placeholder, because those are consumed whole further down; a single one is an
    // error.
    if (c == '}' || (c == '{' && i + 1 < text.size() && text[i + 1] == '{')) {
      if (i + 1 >= text.size() || text[i + 1] != c) {
        fail("unbalanced '}' (write \"}}\" for a brace)", i);
      }
      literal += c;
      ++i;
      continue;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    // Stopping at either brace catches a '{' inside a placeholder, so "{time{level}" fails at its
    // first brace.
    const std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || text[close] != '}') {
      fail("unbalanced '{' (write \"{{\" for a brace)", i);
    }
    const std::string_view inside = text.substr(i + 1, close - i - 1);
    Segment segment{Part::Literal, {}, {}};
    const std::string problem = placeholder(inside, segment);
    if (!problem.empty()) {
      fail(problem, i);
    }
    // The literal text before the placeholder must go in first, or the segments would be out of
    // order.
    flushLiteral();
    compiled->parts.push_back(std::move(segment));
    // The loop's own step then moves past the closing brace.
    i = close;
  }
  // Adds the text after the last placeholder; an empty pattern ends up with no segments at all.
  flushLiteral();
  return compiled;
}

}  // namespace tavik::cat
