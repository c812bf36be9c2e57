// Trust roots for libcurl built with OpenSSL: one loaded X509_STORE shared by every TLS
// context, handed to each new connection through CURLOPT_SSL_CTX_FUNCTION.
#include "base/errors.h"
#include "platform/http_client.h"
#include "platform/internal/tls_trust.h"
#include "platform/internal/trust_sources.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace corvane::platform {

struct TrustStore::State {
  std::mutex mu;
  X509_STORE* store = nullptr;
  bool follows_system = false;  // reload when the system sources change
  // What the loaded store was made from, to notice a changed bundle.
  internal::TrustSources sources;
  internal::FileStamp stamp;

  ~State() {
    if (store != nullptr) X509_STORE_free(store);
  }

  // The current store with a reference owned by the caller (X509_STORE_free releases it).
  X509_STORE* Acquire();
};

namespace {

// A store with the host's roots. A bundle that cannot be read leaves the store without its
// roots, so verification fails instead of trusting anything.
// libcurl sets these verification flags on the store of every new TLS context, which is our
// shared store: having them from the start makes those writes change nothing.
X509_STORE* newStore() {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr) {
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  }
  return store;
}

X509_STORE* loadSystemStore(const internal::TrustSources& sources) {
  X509_STORE* store = newStore();
  if (store == nullptr) return nullptr;
  if (!sources.file.empty()) X509_STORE_load_file(store, sources.file.c_str());
  // The directory is looked up lazily, certificate by certificate, so adding it is cheap.
  if (!sources.dir.empty()) X509_STORE_load_path(store, sources.dir.c_str());
  ERR_clear_error();
  return store;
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
  auto state = std::make_unique<State>();
  state->store = with_system_roots ? loadSystemStore(internal::systemTrustSources()) : newStore();
  if (state->store == nullptr) return Unexpected(Error("trust store: out of memory"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(state->store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Unexpected(Error("trust store: no certificate in PEM text"));
  return std::shared_ptr<TrustStore>(new TrustStore(std::move(state)));
}

X509_STORE* TrustStore::State::Acquire() {
  std::lock_guard<std::mutex> lock(mu);
  if (follows_system) {
    internal::TrustSources now = internal::systemTrustSources();
    internal::FileStamp now_stamp = internal::stampOf(now.file);
    if (store == nullptr || now.file != sources.file || now.dir != sources.dir ||
        now_stamp != stamp) {
      if (X509_STORE* fresh = loadSystemStore(now)) {
        if (store != nullptr) X509_STORE_free(store);
        store = fresh;
        sources = std::move(now);
        stamp = now_stamp;
      }
    }
  }
  if (store != nullptr) X509_STORE_up_ref(store);
  return store;
}

namespace internal {
namespace {

CURLcode useSharedStore(CURL*, void* ssl_ctx, void* store) {
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

class SharedStore final : public TrustBinding {
 public:
  explicit SharedStore(X509_STORE* store) : store_(store) {}
  ~SharedStore() override {
    if (store_ != nullptr) X509_STORE_free(store_);
  }
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  void Apply(CURL* easy) const override {
    // Verification uses the shared store set on each new TLS context; naming no bundle
    // here keeps libcurl from loading one per connection.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    // libcurl would otherwise keep the first store it saw in the pooled multi handle and
    // put it back on later connections, hiding a reloaded one.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useSharedStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store_);
  }

 private:
  X509_STORE* store_;
};

}  // namespace

std::unique_ptr<TrustBinding> bindRoots(TrustStore& roots) {
  return std::make_unique<SharedStore>(TrustAccess::state(roots).Acquire());
}

void prepareTls(TrustStore& roots) {
  initCurl();
  if (X509_STORE* store = TrustAccess::state(roots).Acquire()) X509_STORE_free(store);
  // The first context of the process reads the library's configuration and fetches every
  // cipher, group and signature algorithm from its providers, and the first hello seeds
  // the random generator and makes the first key shares; libcurl makes one context per
  // connection, so the first connection would pay for all that. A hello written into
  // memory, never sent, does it here.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl != nullptr && in != nullptr && out != nullptr) {
    SSL_set_bio(ssl, in, out);  // owned by ssl from here
    in = out = nullptr;
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);  // stops when it wants the server's reply
  }
  BIO_free(in);
  BIO_free(out);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
}

}  // namespace internal
}  // namespace corvane::platform
