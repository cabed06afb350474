/*
 * Turns the argument list into an Options value, or into a single error message. parseOptions
 * walks the arguments once and sorts them into files and options; parseOne finds an option's row
 * in kSpecs, works out its value and calls the row's apply function, which checks and stores it.
 * Options take effect in the order given, so a repeated one replaces or adds to the earlier.
 * Checks across options wait for the end of the loop, except that --layout and --pattern each look
 * at what the other stored. The first failure ends parsing and leaves what was applied before it
 * in place.
 */
#include "options.h"

#include <array>
#include <charconv>
#include <stdexcept>

#include "pattern.h"
#include "text.h"
#include "time_text.h"

namespace tavik::cat {
namespace {

// Written by hand, not built from kSpecs, so a new or changed option has to be edited in both. The
// 200 given for --poll repeats the default in Options.
constexpr std::string_view kUsage =
    R"(Usage: tavik-cat [OPTION]... [FILE]...
Prints the records of log files written by tavik, merged in time order. A
FILE stands for its whole set: FILE.N and FILE.DATE[.N] as the rotating and
timed file sinks name them, plain or gzipped, oldest first. With no FILE, or
with -, reads standard input.

Filters (each one given must hold):
  -l, --level LEVEL     at least LEVEL (trace, debug, info, warn, error, fatal)
      --logger NAME     logger NAME or one below it (NAME.x); repeatable: any
      --field KEY=VALUE a field (or thread, file, line, function) with that
                        value; repeatable: all
      --since TIME      records at or after TIME (ISO 8601, e.g. 2026-12-11,
                        2026-12-11T15:00, 2026-12-11T15:00:00+01:00; without
                        an offset, local time)
      --until TIME      records before TIME
  -g, --grep TEXT       TEXT in the message; repeatable: all

Reading:
      --layout KIND     text, json or logfmt for every file (default: told
                        from each file's first lines)
      --pattern PATTERN the files were written with Layout::pattern(PATTERN)
      --no-set          read only the files named, not their rotated files
  -F, -f, --follow      then print new records of each FILE as they come,
                        across rotation and reopening, until interrupted
      --poll MS         how often --follow looks, in milliseconds (200)

Output:
  -o, --output FORM     raw (as written; the default unless on a terminal),
                        color (on a terminal by default), or json (JSON Lines)
      --color[=WHEN]    auto (colour on a terminal unless NO_COLOR is set),
                        always or never
  -h, --help            this text
      --version         the version

Exit status: 0 all was read; 1 damaged input was reported (damaged lines,
truncated or damaged gzip data, an unknown layout), the rest was read; 2 the
command line is wrong; 3 a file is missing or cannot be read, the others were
read.
)";

// One option: its names, whether it takes a value, and what it does with it.
struct Spec {
  char shortName;
  std::string_view longName;
  bool takesValue;
  // Returns false with error set when the value is refused. Functions for options without a value
  // share the signature and ignore the argument.
  bool (*apply)(std::string_view value, Options& options, std::string& error);
};

// Returns false so that a caller can set the message and give up in one return statement.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

bool applyLevel(std::string_view value, Options& options, std::string& error) {
  const Level level = levelOf(value);
  // levelOf gives a level below Trace for a name it does not know, so this one comparison catches
  // every unknown name.
  if (level < Level::Trace) {
    return fail(error, "--level: unknown level \"" + std::string(value) +
                           "\" (trace, debug, info, warn, error or fatal)");
  }
  options.filter.level = level;
  return true;
}

bool applyLogger(std::string_view value, Options& options,
                 std::string& /*error*/) {
  options.filter.loggers.emplace_back(value);
  return true;
}

// Splits at the first '=', so "url=a=b" asks for key "url" with value "a=b". "user=" is accepted
// with an empty value, while "=x" and "user" are refused.
bool applyField(std::string_view value, Options& options, std::string& error) {
  const std::size_t equals = value.find('=');
  if (equals == 0 || equals == std::string_view::npos) {
    return fail(error, "--field: expected KEY=VALUE, not \"" +
                           std::string(value) + "\"");
  }
  options.filter.fields.emplace_back(value.substr(0, equals),
                                     value.substr(equals + 1));
  return true;
}

// Shared by --since and --until. parseTime returns how much it read, and that must be the entire
// value, so trailing text after a good time is an error too.
bool parseWhen(std::string_view option, std::string_view value,
               std::int64_t& micros, std::string& error) {
  const std::size_t size = parseTime(value, micros, true);
  if (size == 0 || size != value.size()) {
    return fail(error, std::string(option) + ": not an ISO 8601 time: \"" +
                           std::string(value) + "\"");
  }
  return true;
}

// Parses into a local first, so a bad time leaves the filter's bound unset or at its earlier
// value.
bool applySince(std::string_view value, Options& options, std::string& error) {
  std::int64_t micros = 0;
  if (!parseWhen("--since", value, micros, error)) {
    return false;
  }
  options.filter.since = micros;
  return true;
}

bool applyUntil(std::string_view value, Options& options, std::string& error) {
  std::int64_t micros = 0;
  if (!parseWhen("--until", value, micros, error)) {
    return false;
  }
  options.filter.until = micros;
  return true;
}

bool applyGrep(std::string_view value, Options& options,
               std::string& /*error*/) {
  options.filter.texts.emplace_back(value);
  return true;
}

bool applyLayout(std::string_view value, Options& options, std::string& error) {
  // applyPattern makes the opposite check, so the two options are refused together in either
  // order. Repeating --layout alone is allowed, and the last one wins.
  if (options.layout.kind == LayoutKind::Pattern) {
    return fail(error, "--layout and --pattern exclude each other");
  }
  if (value == "text") {
    options.layout.kind = LayoutKind::Text;
  } else if (value == "json") {
    options.layout.kind = LayoutKind::Json;
  } else if (value == "logfmt") {
    options.layout.kind = LayoutKind::Logfmt;
  } else {
    return fail(error, "--layout: expected text, json or logfmt, not \"" +
                           std::string(value) + "\"");
  }
  return true;
}

bool applyPattern(std::string_view value, Options& options,
                  std::string& error) {
  // Auto here means that no layout was chosen yet, and Pattern that this option was given before;
  // any other kind came from --layout.
  if (options.layout.kind != LayoutKind::Auto &&
      options.layout.kind != LayoutKind::Pattern) {
    return fail(error, "--layout and --pattern exclude each other");
  }
  // The parser reports a malformed pattern by throwing. It is caught here because the functions in
  // this table report failure by returning false.
  try {
    options.layout.pattern = CompiledPattern::parse(value);
  } catch (const std::invalid_argument& problem) {
    return fail(error, std::string("--pattern: ") + problem.what());
  }
  if (options.layout.pattern->segments().empty()) {
    return fail(error, "--pattern: the pattern is empty");
  }
  // Set last, so that the kind says Pattern only once a pattern with at least one segment is
  // stored.
  options.layout.kind = LayoutKind::Pattern;
  return true;
}

bool applyNoSet(std::string_view /*value*/, Options& options,
                std::string& /*error*/) {
  options.wholeSet = false;
  return true;
}

bool applyFollow(std::string_view /*value*/, Options& options,
                 std::string& /*error*/) {
  options.follow = true;
  return true;
}

bool applyPoll(std::string_view value, Options& options, std::string& error) {
  unsigned milliseconds = 0;
  const auto result =
      std::from_chars(value.data(), value.data() + value.size(), milliseconds);
  // from_chars stops at the first character that is no digit, so "200ms" gives 200 with ptr short
  // of the end and is refused. An empty value, a sign or a number too large for unsigned fails as
  // well. Both limits, 10 and 60000, are allowed.
  if (result.ec != std::errc() || result.ptr != value.data() + value.size() ||
      milliseconds < 10 || milliseconds > 60000) {
    return fail(error,
                "--poll: expected milliseconds from 10 to 60000, not \"" +
                    std::string(value) + "\"");
  }
  options.poll = std::chrono::milliseconds(milliseconds);
  return true;
}

// OutputChoice::Auto cannot be asked for by name; it remains only when the option is not given.
bool applyOutput(std::string_view value, Options& options, std::string& error) {
  if (value == "raw") {
    options.output = OutputChoice::Raw;
  } else if (value == "color" || value == "colour") {
    options.output = OutputChoice::Color;
  } else if (value == "json") {
    options.output = OutputChoice::Json;
  } else {
    return fail(error, "--output: expected raw, color or json, not \"" +
                           std::string(value) + "\"");
  }
  return true;
}

bool applyColor(std::string_view value, Options& options, std::string& error) {
  if (value == "auto") {
    // A bare --color arrives with an empty value and means always, not auto.
    options.color = ColorChoice::Auto;
  } else if (value == "always" || value.empty()) {
    options.color = ColorChoice::Always;
  } else if (value == "never") {
    options.color = ColorChoice::Never;
  } else {
    return fail(error, "--color: expected auto, always or never, not \"" +
                           std::string(value) + "\"");
  }
  return true;
}

// Only sets a flag. Parsing goes on, so a wrong option further along still makes parseOptions
// fail.
bool applyHelp(std::string_view /*value*/, Options& options,
               std::string& /*error*/) {
  options.help = true;
  return true;
}

bool applyVersion(std::string_view /*value*/, Options& options,
                  std::string& /*error*/) {
  options.version = true;
  return true;
}

// A shortName of 0 or an empty longName means that the row has no such name. The colour rows say
// false for takesValue because their value is optional; parseOne recognises them by their apply
// function, so that pointer must stay the same in both.
constexpr std::array<Spec, 17> kSpecs{{
    {'l', "level", true, applyLevel},
    {0, "logger", true, applyLogger},
    {0, "field", true, applyField},
    {0, "since", true, applySince},
    {0, "until", true, applyUntil},
    {'g', "grep", true, applyGrep},
    {0, "layout", true, applyLayout},
    {0, "pattern", true, applyPattern},
    {0, "no-set", false, applyNoSet},
    {'F', "follow", false, applyFollow},
    {'f', "", false, applyFollow},
    {0, "poll", true, applyPoll},
    {'o', "output", true, applyOutput},
    {0, "colour", false, applyColor},
    {0, "color", false, applyColor},
    {'h', "help", false, applyHelp},
    {0, "version", false, applyVersion},
}};

const Spec* findLong(std::string_view name) noexcept {
  for (const Spec& spec : kSpecs) {
    // The test for an empty name matters for an argument like "--=x", whose name part is empty:
    // without it the 'f' row would match.
    if (!spec.longName.empty() && spec.longName == name) {
      return &spec;
    }
  }
  return nullptr;
}

const Spec* findShort(char name) noexcept {
  for (const Spec& spec : kSpecs) {
    if (spec.shortName != 0 && spec.shortName == name) {
      return &spec;
    }
  }
  return nullptr;
}

// One option at args[i]; moves i past its value.
bool parseOne(const std::vector<std::string>& args, std::size_t& i,
              Options& options, std::string& error) {
  // Relies on parseOptions having passed on only arguments of two or more characters that start
  // with '-' and are not "--", so arg[1] exists.
  const std::string_view arg = args[i];
  const bool isLong = arg.size() > 2 && arg[1] == '-';
  const std::string_view body = arg.substr(isLong ? 2 : 1);
  const std::size_t equals = isLong ? body.find('=') : std::string_view::npos;
  // Short options stand alone: "-l warn" works, but "-lwarn" and "-l=warn" are longer than two
  // characters and end up as unknown. Without an '=' in a long option, equals is npos and substr
  // takes the whole body.
  const Spec* spec = isLong ? findLong(body.substr(0, equals))
                            : (arg.size() == 2 ? findShort(arg[1]) : nullptr);
  if (spec == nullptr) {
    return fail(error, "unknown option " + std::string(arg) +
                           " (see tavik-cat --help)");
  }
  std::string_view value;
  const bool optionalValue = spec->apply == applyColor;
  if (equals != std::string_view::npos) {
    if (!spec->takesValue && !optionalValue) {
      return fail(error,
                  "--" + std::string(spec->longName) + " takes no value");
    }
    // Only the first '=' ends the name, so "--field=user=ann" hands "user=ann" to applyField.
    value = body.substr(equals + 1);
  } else if (spec->takesValue) {
    // The next argument is taken whatever it looks like, so "--grep -x" searches for "-x". An
    // option with an optional value never gets here: in "--color never" the second word is a file.
    if (i + 1 >= args.size()) {
      return fail(error, std::string(arg) + " needs a value");
    }
    value = args[++i];
  }
  return spec->apply(value, options, error);
}

}  // namespace

bool parseOptions(const std::vector<std::string>& args, Options& options,
                  std::string& error) {
  bool onlyFiles = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as a file, as does an empty
    // argument. Files and options may be mixed until "--" is seen.
    if (onlyFiles || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (!parseOne(args, i, options, error)) {
      return false;
    }
  }
  // Checked after the loop because the files may come after --follow on the command line.
  if (options.follow && options.files.empty()) {
    return fail(error, "--follow needs a FILE to follow");
  }
  // since is inclusive and until is not, so equal times would select nothing and are refused along
  // with reversed ones.
  if (options.filter.since && options.filter.until &&
      *options.filter.until <= *options.filter.since) {
    return fail(error, "--until is not after --since");
  }
  return true;
}

std::string_view usage() noexcept { return kUsage; }

}  // namespace tavik::cat
