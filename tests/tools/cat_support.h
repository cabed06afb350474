#ifndef TAVIK_TESTS_TOOLS_CAT_SUPPORT_H
#define TAVIK_TESTS_TOOLS_CAT_SUPPORT_H

// Running tavik-cat as a real process, and records with chosen times for
// the sinks to write.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tavik/record/record.h"
#include "temp_dir.h"

namespace tavik::testing {

// What one run of tavik-cat printed, and its exit status.
struct CatRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::filesystem::path catProgram() { return TAVIK_CAT_PROGRAM; }

// Runs tavik-cat with the arguments, its output in files of `dir`.
inline CatRun runCat(const std::vector<std::string>& args,
                     const std::filesystem::path& dir) {
  CatRun run;
  {
    ChildProcess child(catProgram(), args, dir / "cat.out", dir / "cat.err");
    run.status = child.wait();
  }
  run.out = common::testing::readFile(dir / "cat.out");
  run.err = common::testing::readFile(dir / "cat.err");
  return run;
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// 2026-03-01T00:00:00Z, and that plus a number of seconds.
inline std::chrono::system_clock::time_point at(std::int64_t seconds) {
  constexpr std::int64_t kStart = 1772323200;  // 2026-03-01T00:00:00Z
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(kStart + seconds));
}

// Waits until `done` holds, checking every few milliseconds, for at most a
// generous deadline; returns whether it came to hold.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavik::testing

#endif  // TAVIK_TESTS_TOOLS_CAT_SUPPORT_H
