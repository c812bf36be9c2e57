// Trust roots for libcurl built with Schannel. Without a CA file Schannel verifies against
// the system's certificate store. Given roots (a file named by SSL_CERT_FILE, or PEM text)
// make libcurl check the chain against them alone, so "on top of the system's" copies the
// system's roots into the PEM text once.
#include "base/errors.h"
#include "platform/http_client.h"
#include "platform/internal/tls_trust.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdlib>
#include <string>

namespace corvane::platform {

struct TrustStore::State {
  bool follows_system = false;
  std::string pem;  // the roots, when they are given
};

namespace {

// The certificates of PEM text, counted by decoding each block.
int countCertificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    std::string block(pem.substr(pos, end - pos));
    DWORD size = 0;
    if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      std::string der(size, '\0');
      if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                 &size, nullptr, nullptr)) {
        PCCERT_CONTEXT cert = ::CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size);
        if (cert != nullptr) {
          ++count;
          ::CertFreeCertificateContext(cert);
        }
      }
    }
    pos = end;
  }
  return count;
}

// The system's trusted roots as PEM text.
std::string systemRootsPem() {
  std::string out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD size = 0;
    if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                                nullptr, &size)) {
      continue;
    }
    std::string text(size, '\0');
    if (::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                               text.data(), &size)) {
      text.resize(size);
      out += text;
    }
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace

TrustStore::TrustStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrustStore::~TrustStore() = default;

std::shared_ptr<TrustStore> TrustStore::System() {
  static const std::shared_ptr<TrustStore> system = [] {
    auto state = std::make_unique<State>();
    state->follows_system = true;
    return std::shared_ptr<TrustStore>(new TrustStore(std::move(state)));
  }();
  return system;
}

Expected<std::shared_ptr<TrustStore>> TrustStore::FromPem(std::string_view pem,
                                                          bool with_system_roots) {
  internal::initCurl();
  if (countCertificates(pem) == 0) {
    return Unexpected(Error("trust store: no certificate in PEM text"));
  }
  auto state = std::make_unique<State>();
  if (with_system_roots) state->pem = systemRootsPem();
  state->pem.append(pem);
  return std::shared_ptr<TrustStore>(new TrustStore(std::move(state)));
}

namespace internal {
namespace {

class SchannelRoots final : public TrustBinding {
 public:
  explicit SchannelRoots(const TrustStore::State& state) : state_(state) {
    if (state.follows_system) {
      // The one variable read past GetEnv: libcurl (built without its Unicode option) opens
      // the file with the ANSI functions, so the name must stay in the ANSI code page.
      const char* file = std::getenv("SSL_CERT_FILE");
      if (file != nullptr && *file != '\0') file_ = file;
    }
  }

  void Apply(CURL* easy) const override {
    if (!state_.follows_system) {
      curl_blob blob{const_cast<char*>(state_.pem.data()), state_.pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else if (!file_.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, file_.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file_.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    // Schannel also asks whether the certificates were revoked. Where the revocation lists
    // cannot be reached (networks without a way out, captive portals: what the checks look
    // at) that answer is "unknown", which must not fail the exchange; a certificate known
    // to be revoked still does.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_REVOKE_BEST_EFFORT});
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, long{CURLSSLOPT_REVOKE_BEST_EFFORT});
  }

 private:
  const TrustStore::State& state_;  // kept alive by the client's shared_ptr
  std::string file_;
};

}  // namespace

std::unique_ptr<TrustBinding> bindRoots(TrustStore& roots) {
  return std::make_unique<SchannelRoots>(TrustAccess::state(roots));
}

// Schannel is part of the system and loaded with it; the system's store is opened by
// Schannel itself, and given roots are already in memory.
void prepareTls(TrustStore&) { initCurl(); }

}  // namespace internal
}  // namespace corvane::platform
