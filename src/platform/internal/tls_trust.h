// How the HTTP client ties its transfers to a TrustStore; one implementation per TLS
// library libcurl is built with (OpenSSL on Linux, Schannel on Windows).
#pragma once

#include "base/error.h"
#include "platform/http_client.h"
#include "platform/internal/curl_init.h"

#include <curl/curl.h>

#include <memory>

namespace corvane::platform::internal {

struct TrustAccess {
  static TrustStore::State& state(TrustStore& roots) { return *roots.state_; }
};

// The roots as one request uses them, taken once before the request starts so that
// loading them stays out of its timings.
class TrustBinding {
 public:
  virtual ~TrustBinding() = default;
  // Makes `easy` verify servers against the roots; the binding outlives the transfer.
  virtual void Apply(CURL* easy) const = 0;
};

[[nodiscard]] std::unique_ptr<TrustBinding> bindRoots(TrustStore& roots);

// The TLS library's one-time set-up and the loading of `roots`, done ahead of the first
// request (HttpClient::Prepare).
void prepareTls(TrustStore& roots);

}  // namespace corvane::platform::internal
