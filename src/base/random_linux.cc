/*
 * Fills the buffer through getrandom, asking again for what is left because one call may deliver
 * fewer bytes than requested.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace corvane {

Expected<void> SecureRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // Interrupted before delivering anything: `filled` still holds, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "getrandom"));
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace corvane
