// The clock calls read: a record's time against the system clock read just
// before and after its call, on both paths (CTest runs this program with
// TAVIK_CLOCK=system as well as without), across the calibration's
// refreshes, and in a child after fork().
#include "tavik/backend/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record_journal.h"
#include "tavik/logger/logger.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

// The child after fork() starts a background thread of its own, which
// ThreadSanitizer supports only when told not to stop it.
extern "C" const char* __tsan_default_options() {  // NOLINT
  return "die_after_fork=0";
}

namespace tavik {
namespace {

using common::LogLevel;
using std::chrono::microseconds;
using std::chrono::system_clock;

// Far above the calibration's error (microseconds), far below a wrong
// rate's or offset's over the run.
constexpr microseconds kTolerance{2000};

TEST(CallClockTest, TheClockIsTheOneAskedForOrTheCpuOffers) {
  const char* wanted = std::getenv("TAVIK_CLOCK");
  const backend::CallClock clock = backend::callClock();
  std::printf("calls read the %s\n", clock == backend::CallClock::Tsc
                                         ? "time stamp counter"
                                         : "system clock");
  if (wanted != nullptr && std::strcmp(wanted, "system") == 0) {
    EXPECT_EQ(clock, backend::CallClock::System);
    return;
  }
#ifdef __linux__
  // The kernel's reading of the same CPUID bit.
  std::ifstream cpuinfo("/proc/cpuinfo");
  const std::string text{std::istreambuf_iterator<char>(cpuinfo),
                         std::istreambuf_iterator<char>()};
  const bool invariant = text.find(" constant_tsc") != std::string::npos &&
                         text.find(" nonstop_tsc") != std::string::npos;
  EXPECT_EQ(clock,
            invariant ? backend::CallClock::Tsc : backend::CallClock::System);
#endif
}

struct Window {
  system_clock::time_point before;
  system_clock::time_point after;
};

// Logs `count` records `pause` apart through a logger, each between two
// reads of the system clock, and checks each record's time against them
// and against the one before. Returns how many were out of place.
int checkTimes(bool async, int count, std::chrono::milliseconds pause) {
  auto journal = std::make_shared<testing::RecordJournal>();
  LoggerOptions options;
  options.async = async;
  std::vector<Window> windows;
  {
    Logger logger("clock", {journal}, options);
    for (int i = 0; i < count; ++i) {
      Window window{system_clock::now(), {}};
      logger.log(LogLevel::Info, std::to_string(i));
      window.after = system_clock::now();
      windows.push_back(window);
      std::this_thread::sleep_for(pause);
    }
    logger.flush();
  }
  const auto records = journal->records();
  if (records.size() != windows.size()) {
    ADD_FAILURE() << records.size() << " records of " << windows.size();
    return count;
  }
  int wrong = 0;
  microseconds worst{0};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto time = records[i].time;
    const auto early =
        std::chrono::duration_cast<microseconds>(windows[i].before - time);
    const auto late =
        std::chrono::duration_cast<microseconds>(time - windows[i].after);
    worst = std::max({worst, early, late});
    if (early > kTolerance || late > kTolerance) {
      ADD_FAILURE() << "record " << i << " is " << early.count()
                    << " us before its call or " << late.count()
                    << " us after it";
      ++wrong;
    }
    if (i != 0 && time < records[i - 1].time) {
      ADD_FAILURE() << "record " << i << " is earlier than the one before";
      ++wrong;
    }
  }
  std::printf("%s: at most %lld us outside its call\n",
              async ? "async" : "sync", static_cast<long long>(worst.count()));
  return wrong;
}

// Over more than a second, so that the calibration is refreshed a few
// times in between.
TEST(CallClockTest, RecordTimesLieWithinTheirCallsAndNeverRunBackwards) {
  EXPECT_EQ(checkTimes(true, 300, std::chrono::milliseconds(4)), 0);
  EXPECT_EQ(checkTimes(false, 50, std::chrono::milliseconds(1)), 0);
}

TEST(CallClockTest, ManyRecordsFromOneThreadKeepTheirOrderInTime) {
  EXPECT_EQ(checkTimes(true, 20000, std::chrono::milliseconds(0)), 0);
}

#ifndef _WIN32
TEST(CallClockTest, AChildAfterForkHasTheRightTimes) {
  EXPECT_EQ(checkTimes(true, 10, std::chrono::milliseconds(1)), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int wrong = checkTimes(true, 100, std::chrono::milliseconds(2));
    ::_exit(wrong == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#else
TEST(CallClockTest, AChildAfterForkHasTheRightTimes) {
  GTEST_SKIP() << "Windows has no fork()";
}
#endif

}  // namespace
}  // namespace tavik
