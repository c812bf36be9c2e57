// The agent's data directory: where the serial, config.json and the spool live. It is
// named by the --data-dir flag, else CORVANE_DATA_DIR, else ".corvane" in the working
// directory, and always held as an absolute, lexically cleaned path.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>
#include <utility>

namespace corvane::config {

inline constexpr std::string_view kDataDirEnv = "CORVANE_DATA_DIR";
inline constexpr std::string_view kDefaultDataDir = ".corvane";

class DataDir {
 public:
  explicit DataDir(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// `explicit_path` is the --data-dir value, empty when none was given. The directory is not
// created here: the first write into it does that.
[[nodiscard]] Expected<DataDir> ResolveDataDir(std::string_view explicit_path);

// Refuses an existing data directory that another user owns or may write (POSIX): whoever
// can write it can plant a config.json that sends the serial to a server of their choice.
// A directory that does not exist yet passes; it is made owner-only when first written.
[[nodiscard]] Expected<void> CheckDataDir(const DataDir& dir);

}  // namespace corvane::config
