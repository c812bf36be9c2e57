/*
 * Works out which certificate bundle and directory the host uses, and stamps a file so that a
 * caller can tell when it changed. The environment is read again on each systemTrustSources call,
 * while the built-in bundle path is found once per process and then reused.
 */
#include "base/env.h"
#include "platform/internal/trust_sources.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <string_view>

namespace corvane::platform::internal {
namespace {

std::string envOr(const char* name, std::string_view fallback) {
  std::string value = GetEnv(name).value_or("");
  // A variable set to nothing counts as unset.
  return value.empty() ? std::string(fallback) : value;
}

// The bundle libcurl was built to use (the distribution's), falling back to OpenSSL's
// compiled-in location.
std::string defaultBundle() {
  static const std::string bundle = [] {
    std::string path;
    if (CURL* h = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr) {
        path = info;
      }
      curl_easy_cleanup(h);
    }
    return path.empty() ? std::string(X509_get_default_cert_file()) : path;
  }();
  return bundle;
}

}  // namespace

TrustSources systemTrustSources() {
  return TrustSources{envOr("SSL_CERT_FILE", defaultBundle()),
                      envOr("SSL_CERT_DIR", X509_get_default_cert_dir())};
}

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  // Two failed reads compare equal, so a file that stays unreadable does not look changed.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  return {static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace corvane::platform::internal
