// Where the running agent keeps its files; the agent runtime sees the data directory only
// through this view.
#pragma once

#include <string>

namespace corvane::platform {

class DataDirectory {
 public:
  virtual ~DataDirectory() = default;
  // The absolute path of the directory.
  virtual std::string Path() const = 0;
};

}  // namespace corvane::platform
