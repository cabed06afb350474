#ifndef TAVIK_COMMON_TESTS_TEMP_DIR_H
#define TAVIK_COMMON_TESTS_TEMP_DIR_H

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace tavik::common::testing {

// A fresh, empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp =
        std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      dir = base / ("tavik-test-" + std::to_string(stamp) + "-" +
                    std::to_string(counter++));
      if (std::filesystem::create_directory(dir)) {
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return dir; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return dir / name;
  }

 private:
  std::filesystem::path dir;
};

// The whole content of a file, or "" when it does not exist.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tavik::common::testing

#endif  // TAVIK_COMMON_TESTS_TEMP_DIR_H
