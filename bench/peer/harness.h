#ifndef TAVIK_BENCH_PEER_HARNESS_H
#define TAVIK_BENCH_PEER_HARNESS_H

// The timing method shared by the programs that run tavik and its peers
// (Quill, spdlog) beside each other, one library per process: the same
// message with three numbers, the same thread counts, the same batches, the
// same drains and the same file destination for every library, so that the
// programs differ only in the few lines that set up a logger and make the
// call. bench/peer_bench.py runs the programs in turn and prints a table.
//
// A program hands run() its call (which logs
// "Logging iteration: {}, message: {}, double: {}" with an int64, an int64
// and a double) and its drain (which returns once everything logged before
// it is in the file). run() then, on each of --threads threads:
//
// - warms up: two bursts of calls, each followed by a drain, untimed, so
//   that each thread's queue exists and has grown to what a burst needs;
// - times --calls calls in batches of kBatch with steady_clock (timing one
//   call would cost more than the call), with a drain every kBurst calls
//   outside the timed batches, so that what is measured is a call while the
//   queue has room; p50, p99 and p99.9 are those of the batches' per-call
//   averages, each thread's own, averaged over the threads (as
//   bench/measure.h's measureBatches does);
// - throughput: --records calls in all, shared among the threads, from the
//   first call until the drain after the last has returned.
//
// It then prints one JSON line with the results, and checks that the file
// holds exactly one line for every call made: a run whose file does not
// fails with exit status 1, so that a library that dropped records is never
// reported as fast.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>  // also mkdtemp, from POSIX
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace peer {

using Clock = std::chrono::steady_clock;

// Calls timed together, and calls between two untimed drains (a multiple of
// kBatch), as in async_logger_bench.
constexpr std::size_t kBatch = 20;
constexpr std::size_t kBurst = 2000;
constexpr std::size_t kWarmUpBursts = 2;

struct Options {
  std::size_t threads = 1;
  // Timed calls per thread.
  std::size_t calls = 200000;
  // Calls for the throughput, over all threads.
  std::size_t records = 1000000;
  // Which of the program's ways of logging (its first, when not given).
  std::string variant;
};

// Parses --threads N, --calls N, --records N and --variant NAME, where NAME
// is one of `variants`; prints the usage and exits 2 on anything else.
inline Options parseOptions(int argc, char** argv,
                            const std::vector<std::string>& variants) {
  Options options;
  options.variant = variants.front();
  auto usage = [&](const std::string& problem) {
    std::string names;
    for (const std::string& name : variants) {
      names += (names.empty() ? "" : "|") + name;
    }
    std::fprintf(stderr,
                 "%s: %s\nusage: %s [--threads N] [--calls N per thread] "
                 "[--records N] [--variant %s]\n",
                 argv[0], problem.c_str(), argv[0], names.c_str());
    std::exit(2);
  };
  auto count = [&](const std::string& flag, const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || text[0] == '-') {
      usage(flag + " needs a positive number, not '" + text + "'");
    }
    return static_cast<std::size_t>(value);
  };
  for (int k = 1; k < argc; ++k) {
    const std::string flag = argv[k];
    if (k + 1 == argc) {
      usage("missing value after " + flag);
    }
    const char* value = argv[++k];
    if (flag == "--threads") {
      options.threads = count(flag, value);
    } else if (flag == "--calls") {
      options.calls = count(flag, value);
    } else if (flag == "--records") {
      options.records = count(flag, value);
    } else if (flag == "--variant") {
      if (std::find(variants.begin(), variants.end(), value) ==
          variants.end()) {
        usage(std::string("unknown variant '") + value + "'");
      }
      options.variant = value;
    } else {
      usage("unknown option " + flag);
    }
  }
  if (options.threads > 64) {
    usage("at most 64 threads");
  }
  // Whole batches and bursts, so that every thread times the same calls.
  options.calls = std::max(kBurst, options.calls / kBurst * kBurst);
  return options;
}

// A directory of its own under the system's temporary directory, removed
// with what it holds at destruction. Throws std::system_error naming the
// path when it cannot be made.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "peer_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot make a directory like " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Lets a fixed number of threads wait for each other, any number of times;
// waiters sleep rather than spin, so that they take no core from the
// threads being timed.
class Barrier {
 public:
  explicit Barrier(std::size_t count) : count_(count) {}

  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t generation = generation_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++generation_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_;
  std::size_t arrived_ = 0;
  std::size_t generation_ = 0;
};

// The value at `fraction` (0.5 for the median) of `values`, which it
// reorders; `values` must not be empty.
inline double percentile(std::vector<double>& values, double fraction) {
  const auto at = static_cast<std::ptrdiff_t>(
      fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), std::next(values.begin(), at), values.end());
  return values[static_cast<std::size_t>(at)];
}

// Newlines in the file, and its size.
inline std::pair<std::uint64_t, std::uint64_t> countLines(
    const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return {0, 0};
  }
  std::vector<char> buffer(std::size_t{1} << 16U);
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    bytes += got;
    lines += static_cast<std::uint64_t>(
        std::count(buffer.data(), buffer.data() + got, '\n'));
  }
  return {lines, bytes};
}

struct Result {
  double p50Ns = 0;
  double p99Ns = 0;
  double p999Ns = 0;
  std::uint64_t records = 0;  // of the throughput run
  double seconds = 0;
  std::uint64_t expectedLines = 0;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

namespace detail {

template <typename Call>
void callBurst(Call& call, std::int64_t& k, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j, ++k) {
    call(k, k * 3, static_cast<double>(k) * 0.5);
  }
}

}  // namespace detail

// Measures `call(std::int64_t, std::int64_t, double)` as the first lines of
// this file describe; `drain()` must return once every call made before it,
// on any thread, is in `file`. Any exception from a call or a drain ends the
// program with a message and exit status 1.
template <typename Call, typename Drain>
Result run(const Options& options, const std::filesystem::path& file, Call call,
           Drain drain) {
  const std::size_t threads = options.threads;
  const std::size_t share = (options.records + threads - 1) / threads;
  Barrier barrier(threads + 1);
  std::vector<std::vector<double>> batchNs(threads);
  std::vector<Clock::time_point> starts(threads);
  Clock::time_point stop;
  std::atomic<bool> failed{false};

  auto worker = [&](std::size_t id) {
    std::int64_t k = 0;
    auto guarded = [&](auto&& body) {
      try {
        body();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "thread %zu: %s\n", id, error.what());
        failed.store(true);
      }
    };
    guarded([&] {
      for (std::size_t b = 0; b < kWarmUpBursts; ++b) {
        detail::callBurst(call, k, kBurst);
        drain();
      }
    });
    barrier.arriveAndWait();

    std::vector<double>& mine = batchNs[id];
    mine.reserve(options.calls / kBatch);
    guarded([&] {
      std::size_t inBurst = 0;
      for (std::size_t b = 0; b < options.calls / kBatch; ++b) {
        const Clock::time_point start = Clock::now();
        detail::callBurst(call, k, kBatch);
        const Clock::time_point end = Clock::now();
        mine.push_back(
            std::chrono::duration<double, std::nano>(end - start).count() /
            static_cast<double>(kBatch));
        if (++inBurst == kBurst / kBatch) {
          drain();
          inBurst = 0;
        }
      }
      drain();
    });
    barrier.arriveAndWait();

    barrier.arriveAndWait();  // all start the throughput run together
    starts[id] = Clock::now();
    guarded([&] { detail::callBurst(call, k, share); });
    barrier.arriveAndWait();
    if (id == 0) {
      guarded([&] { drain(); });
      stop = Clock::now();
    }
    barrier.arriveAndWait();
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t id = 0; id < threads; ++id) {
    pool.emplace_back(worker, id);
  }
  for (int phase = 0; phase < 5; ++phase) {
    barrier.arriveAndWait();
  }
  for (std::thread& thread : pool) {
    thread.join();
  }
  if (failed.load()) {
    std::exit(1);
  }

  Result result;
  for (std::vector<double>& values : batchNs) {
    result.p50Ns += percentile(values, 0.50) / static_cast<double>(threads);
    result.p99Ns += percentile(values, 0.99) / static_cast<double>(threads);
    result.p999Ns += percentile(values, 0.999) / static_cast<double>(threads);
  }
  result.seconds = std::chrono::duration<double>(
                       stop - *std::min_element(starts.begin(), starts.end()))
                       .count();
  result.records = threads * share;
  result.expectedLines =
      threads * (kWarmUpBursts * kBurst + options.calls) + result.records;
  // A drain returns once the library has handed its last record to the
  // file; give a library whose own flush does not wait for the write a
  // moment more before the count.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::tie(result.lines, result.bytes) = countLines(file);
    if (result.lines >= result.expectedLines || Clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Prints the result as one JSON line on standard output; returns the exit
// status: 1 (with a message) when the file does not hold one line per call.
inline int report(std::string_view library, const Options& options,
                  const Result& result) {
  const auto records = static_cast<double>(result.records);
  std::printf(
      "{\"library\": \"%.*s\", \"variant\": \"%s\", \"threads\": %zu, "
      "\"calls_per_thread\": %zu, \"batch\": %zu, \"burst\": %zu, "
      "\"p50_ns\": %.2f, \"p99_ns\": %.2f, \"p999_ns\": %.2f, "
      "\"records\": %.0f, \"seconds\": %.6f, \"records_per_s\": %.0f, "
      "\"lines\": %llu, \"expected_lines\": %llu, \"bytes_per_line\": "
      "%.1f}\n",
      static_cast<int>(library.size()), library.data(), options.variant.c_str(),
      options.threads, options.calls, kBatch, kBurst, result.p50Ns,
      result.p99Ns, result.p999Ns, records, result.seconds,
      records / result.seconds, static_cast<unsigned long long>(result.lines),
      static_cast<unsigned long long>(result.expectedLines),
      result.lines == 0 ? 0.0
                        : static_cast<double>(result.bytes) /
                              static_cast<double>(result.lines));
  std::fflush(stdout);
  if (result.lines != result.expectedLines) {
    std::fprintf(stderr, "%.*s: the file holds %llu lines, expected %llu\n",
                 static_cast<int>(library.size()), library.data(),
                 static_cast<unsigned long long>(result.lines),
                 static_cast<unsigned long long>(result.expectedLines));
    return 1;
  }
  return 0;
}

}  // namespace peer

#endif  // TAVIK_BENCH_PEER_HARNESS_H
