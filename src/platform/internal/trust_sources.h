// Where the host keeps its trusted root certificates; a per-platform answer.
#pragma once

#include <string>

namespace corvane::platform::internal {

struct TrustSources {
  std::string file;  // a PEM bundle; empty when there is none
  std::string dir;   // a directory of hashed certificate links; empty when there is none
};

// SSL_CERT_FILE and SSL_CERT_DIR win, as they do for OpenSSL-based tools; otherwise the
// system's bundle and directory.
TrustSources systemTrustSources();

}  // namespace corvane::platform::internal
