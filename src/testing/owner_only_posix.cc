/*
 * Compares the mode exactly, special bits included: a directory needs 0700, anything else 0600; a
 * missing path gives false.
 */
#include "testing/owner_only.h"

#include <filesystem>

namespace corvane::testing {

namespace fs = std::filesystem;

bool IsOwnerOnly(const std::string& path) {
  fs::perms mode = fs::status(path).permissions();
  return fs::is_directory(path) ? mode == fs::perms::owner_all
                                : mode == (fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace corvane::testing
