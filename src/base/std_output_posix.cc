/*
 * Writes to the standard descriptors with write(2) directly, without stdio buffering, and uses
 * fstat to tell what kind of file a descriptor is.
 */
#include "base/std_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {
namespace {

int descriptor(StdStream stream) {
  return stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

void WriteStd(StdStream stream, std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(descriptor(stream), data, left);
    if (n < 0) {
      // A signal came before any byte was taken, so nothing has moved and the same write is
      // retried.
      if (errno == EINTR) continue;
      return;
    }
    // A short write is normal on pipes; the loop goes on with the rest.
    data += n;
    left -= static_cast<size_t>(n);
  }
}

bool IsConsole(StdStream stream) {
  struct stat st {};
  if (::fstat(descriptor(stream), &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

// Terminals take ANSI sequences as they are.
bool EnableColor(StdStream) { return true; }

}  // namespace corvane
