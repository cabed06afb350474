// How far a record's time lies from the system clock read at its call: for
// a run of the given seconds (60 by default), once a millisecond, the call
// clock is read between two reads of the system clock, converted as the
// background thread converts it, and its distance from the middle of the
// two reads is kept. Prints the clock used and the p50, p99 and largest
// distance in microseconds; exits 1 when p99 is 10 us or more.
//
//   clock_accuracy [SECONDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tavik/backend/clock.h"

int main(int argc, char** argv) {
  using std::chrono::duration;
  using std::chrono::system_clock;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  std::vector<double> errors;
  const auto end = system_clock::now() + duration<double>(seconds);
  while (system_clock::now() < end) {
    const auto before = system_clock::now();
    const tavik::backend::Ticks ticks = tavik::backend::callTicks();
    const auto after = system_clock::now();
    const auto time = tavik::backend::systemTimeOf(ticks);
    const auto middle = before + (after - before) / 2;
    errors.push_back(std::abs(
        std::chrono::duration<double, std::micro>(time - middle).count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::sort(errors.begin(), errors.end());
  const auto at = [&](double fraction) {
    return errors[static_cast<std::size_t>(
        fraction * static_cast<double>(errors.size() - 1))];
  };
  const double p99 = at(0.99);
  std::printf(
      "clock: %s; %zu samples over %.0f s; error p50 %.2f us, p99 %.2f "
      "us, max %.2f us (budget: p99 under 10 us)\n",
      tavik::backend::callClock() == tavik::backend::CallClock::Tsc
          ? "time stamp counter"
          : "system clock",
      errors.size(), seconds, at(0.5), p99, errors.back());
  return p99 < 10.0 ? 0 : 1;
}
