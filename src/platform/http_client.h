// HTTP and HTTPS requests for the checks, the telemetry client and gateway identification:
// one request per call, bound to a token, with the settings those callers need (redirect
// policy, keep-alive, an overall limit, gzip, a body limit) and per-phase timings.
// Certificates are verified against the host's roots or given ones (TrustStore). Names are
// resolved by the host's resolver (or a given one), never by libcurl's own. Proxies come
// from HTTPS_PROXY or https_proxy for https, http_proxy for http, with the exclusions of
// NO_PROXY or no_proxy; no other variable (ALL_PROXY and the like) is read.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

namespace internal {
struct TrustAccess;
}

// Root certificates that servers are verified against. How they are held depends on the
// host's TLS library:
//  - OpenSSL (Linux): loading a bundle of ~145 roots costs about 22 ms of CPU against about
//    1.3 ms for a whole TLS exchange, so a store is loaded once and shared by every request
//    and every new connection; each handshake is still full.
//  - Schannel (Windows): the system's certificate store, or a CA file or PEM text that
//    libcurl checks the chain against instead (then those roots alone are trusted).
class TrustStore {
 public:
  // The host's roots. Linux: the file named by SSL_CERT_FILE and the hashed directory named
  // by SSL_CERT_DIR, each defaulting to the system's; one per process, loaded on first use
  // and again whenever the file's size or modification time changes. Windows: the file
  // named by SSL_CERT_FILE when it is set, read for each new connection, otherwise the
  // system's certificate store.
  static std::shared_ptr<TrustStore> System();

  // Roots from PEM text, optionally on top of the system's (loaded now, not shared).
  [[nodiscard]] static Expected<std::shared_ptr<TrustStore>> FromPem(std::string_view pem,
                                                                     bool with_system_roots);

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Defined by the file of the TLS library in use.
  struct State;

 private:
  friend struct internal::TrustAccess;
  explicit TrustStore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The detail of a failure to verify the server's certificate, whatever the TLS library
// said about it: found with As<CertificateError>(err).
struct CertificateError {};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// The most a response head may hold, counted over every line of one exchange, interim
// (1xx) heads included; more fails the request. Real heads take a few KiB (proxies in front
// of servers commonly refuse more than 4 or 8 KiB); the limits are there so that a peer
// sending header lines without end cannot make the client hold them.
inline constexpr size_t kMaxResponseHeadBytes = 64 * 1024;
inline constexpr size_t kMaxResponseHeadLines = 256;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // At most this many body bytes (after gzip decoding) are read; the transfer then stops and
  // its connection is closed. No limit when unset.
  std::optional<size_t> max_body_bytes;
  // When set, the limit for a reply whose status is not 200, in place of max_body_bytes: a
  // caller that reads such a reply only for its explanation needs little of it.
  std::optional<size_t> max_body_bytes_unless_200;
};

// Durations of the phases of the exchange that produced the response. A phase that did not
// happen stays 0: no resolution for an IP-literal host or a reused connection, no TLS for
// http. After redirects, each phase holds its last occurrence. `dns` is the lookup of the
// name the client connects to: the server's, or the proxy's when one is used.
struct HttpTimings {
  MonoTime start{};  // when the request started, on the host's monotonic clock
  Duration dns{};
  Duration connect{};
  Duration tls{};
  Duration ttfb{};   // from `start` to the first byte of the response
  Duration head{};   // from `start` to the end of the final response head
  Duration total{};  // from `start` to the end of the body
};

struct HttpResponse {
  int status = 0;
  std::string url;                  // the URL that gave this response (after redirects)
  std::vector<HttpHeader> headers;  // of this response, in the order received
  std::string body;
  bool body_truncated = false;  // max_body_bytes cut the body
  // The head arrived but reading the body failed (time limit, token, connection lost);
  // `body` holds what was read before. Callers that need the whole body must check it.
  std::optional<Error> body_error;
  HttpTimings timings;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Resolves a server's or a proxy's name to its addresses; a failure carries a DnsError
// detail (platform/dns_error.h) that says why.
using HostResolver =
    std::function<Expected<std::vector<IpAddr>>(const Token& token, std::string_view host)>;

struct HttpClientOptions {
  // Roots to verify servers against; null means TrustStore::System().
  std::shared_ptr<TrustStore> trust_roots;
  // Null means the host's resolver (LookupHost, platform/host_lookup.h).
  HostResolver resolve;
  // Keep connections open and reuse them. When false, every request resolves the name,
  // connects and does a full TLS handshake (no session resumption), and closes after.
  bool reuse_connections = true;
  // When false a 3xx response is returned to the caller as it is. A redirect that is
  // followed takes the caller's "Authorization" and cookie headers along only when it keeps
  // the first URL's scheme and port and goes to its host or a host below it in the domain
  // tree; a redirect from https to http fails the request.
  bool follow_redirects = true;
  // More redirects than this fail the request ("stopped after 5 redirects").
  int max_redirects = 5;
  // When set, a redirect is followed only if this accepts its target URL; a refused one is
  // returned to the caller as the response.
  std::function<bool(const std::string& url)> allow_redirect;
  // Limit on the whole exchange, redirects and body included.
  std::optional<Duration> timeout;
  // Announce gzip and decode gzip replies before they are read.
  bool accept_gzip = true;
};

// A request whose method, URL (http or https, with a host) and headers can be sent; the
// checks use it to tell a target they cannot read from a failed exchange. Do() applies the
// same rules to a request built by hand. Error texts never show a URL's password.
[[nodiscard]] Expected<HttpRequest> NewHttpRequest(std::string method, std::string url);

// Safe to use from several threads at once: each request in flight has its own connection
// cache, which idle requests hand on to the next one; TLS sessions and resolved names are
// shared by all of them, so a new connection to a server seen before resumes its session.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& Options() const { return options_; }

  // Does now the one-time work that the first request would otherwise do inside its
  // timings: the TLS library's set-up and the loading of the roots.
  void Prepare() const;

  // Sends `request` and reads the reply. Failures name the method and the URL
  // ("GET https://example.com/: connection refused") and carry what callers classify on:
  // the resolver's error, with its DnsError detail, for a server name that did not resolve
  // (a proxy's that did not resolve carries none: the server's name was never looked up,
  // though it is still a timeout when the lookup was one), the system code for a refused or
  // unreachable connect, IsTimeout for the time limit, the token's Err() when it ended, a
  // CertificateError detail for a server that could not be verified. A response head over
  // kMaxResponseHeadBytes or kMaxResponseHeadLines fails the request ("response head too
  // large").
  [[nodiscard]] Expected<HttpResponse> Do(const Token& token, const HttpRequest& request) const;

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Makes the clients of a component, so tests can substitute roots or settings.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>(HttpClientOptions)>;
HttpClientFactory DefaultHttpClientFactory();
}  // namespace corvane::platform
