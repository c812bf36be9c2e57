// Where the host keeps its trusted root certificates; a per-platform answer.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::platform::internal {

struct TrustSources {
  std::string file;  // a PEM bundle; empty when there is none
  std::string dir;   // a directory of hashed certificate links; empty when there is none
};

// SSL_CERT_FILE and SSL_CERT_DIR win, as they do for OpenSSL-based tools; otherwise the
// system's bundle and directory.
TrustSources systemTrustSources();

// Enough of a file's state to notice that it was replaced or rewritten; -1 when it cannot be
// read.
struct FileStamp {
  int64_t size = -1;
  int64_t mtime_ns = -1;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const std::string& path);

}  // namespace corvane::platform::internal
