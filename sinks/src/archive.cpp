#include "archive.h"

#include <zlib.h>

#include <memory>
#include <new>
#include <utility>

namespace tavik::sinks::detail {
namespace {

constexpr std::size_t kChunk = std::size_t{128} * 1024;

std::error_code zlibError(int status) noexcept {
  return std::make_error_code(status == Z_MEM_ERROR
                                  ? std::errc::not_enough_memory
                                  : std::errc::io_error);
}

// Ends the stream however the compression ends.
class Deflater {
 public:
  Deflater() noexcept {
    // 15 + 16: a 32 KiB window and the gzip wrapper.
    status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16,
                          8, Z_DEFAULT_STRATEGY);
  }
  ~Deflater() {
    if (status == Z_OK) {
      deflateEnd(&stream);
    }
  }
  Deflater(const Deflater&) = delete;
  Deflater(Deflater&&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  Deflater& operator=(Deflater&&) = delete;

  z_stream stream{};
  int status = Z_OK;
};

std::error_code writeOut(platform::AppendFile& out, const char* data,
                         std::size_t size) noexcept {
  std::size_t written = 0;
  return out.write(data, size, written);
}

}  // namespace

std::filesystem::path withSuffix(const std::filesystem::path& path,
                                 std::string_view suffix) {
  std::filesystem::path result = path;
  result += std::string(suffix);
  return result;
}

std::error_code gzipInto(platform::InputFile& source,
                         const std::filesystem::path& target) noexcept {
  std::error_code error;
  platform::AppendFile out = platform::AppendFile::open(target, true, error);
  if (error) {
    return error;
  }
  const std::unique_ptr<char[]> in(  // NOLINT(modernize-avoid-c-arrays)
      new (std::nothrow) char[kChunk]);
  const std::unique_ptr<char[]> packed(  // NOLINT(modernize-avoid-c-arrays)
      new (std::nothrow) char[kChunk]);
  Deflater deflater;
  if (!in || !packed) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  if (deflater.status != Z_OK) {
    return zlibError(deflater.status);
  }
  z_stream& z = deflater.stream;
  bool end = false;
  while (!end) {
    const std::size_t got = source.read(in.get(), kChunk, error);
    if (error) {
      return error;
    }
    end = got == 0;
    z.next_in = reinterpret_cast<Bytef*>(in.get());
    z.avail_in = static_cast<uInt>(got);
    int status = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(packed.get());
      z.avail_out = static_cast<uInt>(kChunk);
      status = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) {
        return zlibError(status);
      }
      error = writeOut(out, packed.get(), kChunk - z.avail_out);
      if (error) {
        return error;
      }
    } while (z.avail_out == 0 || (end && status != Z_STREAM_END));
  }
  return out.sync();
}

std::error_code gzipFile(const std::filesystem::path& plain,
                         std::filesystem::path& failedPath) noexcept {
  try {
    std::error_code error;
    platform::InputFile source = platform::InputFile::open(plain, error);
    if (error == std::errc::no_such_file_or_directory) {
      return {};
    }
    failedPath = plain;
    if (error) {
      return error;
    }
    const std::filesystem::path temp = withSuffix(plain, ".gz.tmp");
    error = gzipInto(source, temp);
    source.close();
    if (!error) {
      error = platform::renameReplacing(temp, withSuffix(plain, ".gz"));
    }
    if (error) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return error;
    }
    std::filesystem::remove(plain, error);
    return error;
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

BackgroundJobs::BackgroundJobs() { backend::enroll(*this, Stage::Background); }

BackgroundJobs::~BackgroundJobs() {
  backend::withdraw(*this);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

void BackgroundJobs::post(std::function<void()> job) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!running) {
      thread = std::thread([this] { run(); });
      running = true;
    }
    queue.push_back(std::move(job));
    ++posted;
  }
  wake.notify_one();
}

void BackgroundJobs::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex);
  const std::uint64_t target = posted;
  progress.wait(lock, [&] { return done >= target; });
}

void BackgroundJobs::run() noexcept {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || !queue.empty(); });
    if (queue.empty()) {
      return;  // stopping, with every job done
    }
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      fail(std::make_error_code(std::errc::io_error), e.what(), {});
    }
    job = nullptr;
    lock.lock();
    ++done;
    progress.notify_all();
  }
}

void BackgroundJobs::fail(std::error_code error, std::string_view doing,
                          const std::filesystem::path& path) noexcept {
  const std::lock_guard<std::mutex> lock(mutex);
  if (failurePending.load(std::memory_order_relaxed)) {
    ++laterFailures;
    return;
  }
  try {
    firstWhat.assign(doing);
    if (!path.empty()) {
      firstWhat += " \"" + platform::displayPath(path) + '"';
    }
  } catch (const std::bad_alloc&) {
    firstWhat.clear();
  }
  firstError = error;
  failurePending.store(true, std::memory_order_relaxed);
}

void BackgroundJobs::throwFailure() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!failurePending.load(std::memory_order_relaxed)) {
    return;
  }
  std::string what = std::move(firstWhat);
  if (laterFailures != 0) {
    what += " (and " + std::to_string(laterFailures) +
            (laterFailures == 1 ? " more failure)" : " more failures)");
  }
  const std::error_code error = firstError;
  firstWhat.clear();
  laterFailures = 0;
  failurePending.store(false, std::memory_order_relaxed);
  lock.unlock();
  throw std::system_error(error, what);
}

void BackgroundJobs::prepareFork() noexcept {
  files.lock();
  mutex.lock();
}

void BackgroundJobs::parentAfterFork() noexcept {
  mutex.unlock();
  files.unlock();
}

void BackgroundJobs::childAfterFork() noexcept {
  // The parent's thread runs what is queued and reports the parent's
  // failures; the objects that describe it are replaced without being
  // destroyed, as there is nothing to join or wake.
  queue.clear();
  posted = 0;
  done = 0;
  running = false;
  new (&thread) std::thread();
  new (&wake) std::condition_variable();
  new (&progress) std::condition_variable();
  firstWhat.clear();
  laterFailures = 0;
  failurePending.store(false, std::memory_order_relaxed);
  mutex.unlock();
  files.unlock();
}

}  // namespace tavik::sinks::detail
