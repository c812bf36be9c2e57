/*
 * Writes a whole record to standard error with raw write calls and tells whether that descriptor
 * is a character device.
 */
#include "base/internal/log_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::internal {

void WriteStderr(std::string_view record) {
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      // A signal can interrupt the call before any byte is taken, so it is retried; other errors
      // drop the rest.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

bool StderrIsConsole() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// Terminals take ANSI sequences as they are.
bool EnableStderrColor() { return true; }

}  // namespace corvane::internal
