// A fresh directory for one test, removed with everything in it when the test is done, and
// the small file helpers that tests of files use with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = (base / ("corvane-test-" + std::to_string(random()))).string();
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) {
        // The agent refuses a data directory others may write, whatever the umask.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        break;
      }
      if (ec) ADD_FAILURE() << "create " << path_ << ": " << ec.message();
      if (ec) break;
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Replaces the file's content with exactly these bytes (no newline translation).
inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names of the directory's entries, sorted.
inline std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvane::testing
