#ifndef TAVIK_CAT_OPTIONS_H
#define TAVIK_CAT_OPTIONS_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "filter.h"
#include "source.h"

namespace tavik::cat {

enum class OutputChoice { Auto, Raw, Color, Json };
enum class ColorChoice { Auto, Always, Never };

// The command line of tavik-cat, parsed.
struct Options {
  std::vector<std::string> files;  // "-" or none: standard input
  bool wholeSet = true;            // a base name brings its rotated files
  LayoutChoice layout;
  FilterOptions filter;
  OutputChoice output = OutputChoice::Auto;
  ColorChoice color = ColorChoice::Auto;
  bool follow = false;
  std::chrono::milliseconds poll{200};
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program's name; false with `error` set
// (naming the option) when they are wrong.
bool parseOptions(const std::vector<std::string>& args, Options& options,
                  std::string& error);

// What --help prints.
std::string_view usage() noexcept;

}  // namespace tavik::cat

#endif  // TAVIK_CAT_OPTIONS_H
