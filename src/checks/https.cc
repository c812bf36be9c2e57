#include "checks/checks.h"
#include "checks/internal/https_rules.h"

#include <fmt/format.h>

namespace corvane::checks {
namespace {

// Whatever a response holds, no more of its body is read.
constexpr size_t kMaxBodyBytes = 4096;

// The latency of a fetch ends when the response head has arrived: reading the body is not
// part of it. The quick check's starts when the request is sent; the detailed check's, like
// its time to first byte, when the check starts, before the request and the client are
// made. The TLS library's one-time set-up and the loading of the roots happen when the
// runner is made (Runner::Runner), so no check measures them.

Result startResult(const Config& cfg, const Token& token) {
  Result r;
  r.type = Type::kHTTPS;
  r.target = cfg.https_target;
  r.occurred_at = token.clock().WallNow();
  return r;
}

void failWith(Result& r, std::string_view category, const Error& err) {
  r.status = Status::kFailed;
  r.error_category = category;
  r.error = err.Text();
  r.latency = Duration(0);
}

}  // namespace

std::unique_ptr<platform::HttpClient> Runner::newHTTPSClient() const {
  platform::HttpClientOptions options;
  // A fresh connection each time: every fetch resolves, connects and shakes hands anew,
  // which is what it measures. The trust roots stay shared (null means the system's).
  options.reuse_connections = false;
  // A redirect is an answer to judge, never a way to somewhere else.
  options.follow_redirects = false;
  // The check's token is the only limit.
  options.timeout = std::nullopt;
  // The host's resolution, as every other program on the host gets it, with the verdicts
  // the DNS check reports (no such name, no answer in time, another failure).
  options.resolve = [make = facilities_.system_resolver](const Token& token,
                                                         std::string_view host) {
    return make()->LookupHost(token, host);
  };
  return facilities_.new_transport(std::move(options));
}

std::optional<platform::HttpResponse> Runner::fetchHTTPSTarget(const Token& token,
                                                               Result& r) const {
  CancelSource limit(token, cfg_.timeout);
  auto request = platform::NewHttpRequest("GET", cfg_.https_target);
  if (!request) {
    failWith(r, kCategoryError, request.error());
    return std::nullopt;
  }
  request->max_body_bytes = kMaxBodyBytes;
  auto response = newHTTPSClient()->Do(limit.token(), *request);
  if (!response) {
    failWith(r, categorize(response.error()), response.error());
    // Whoever answered could not prove to be the target: the mark of an interception,
    // which the error's text says differently with every TLS library.
    if (As<platform::CertificateError>(response.error()) != nullptr) {
      r.detail[std::string(kDetailCertificate)] = "untrusted";
    }
    return std::nullopt;
  }
  return std::move(*response);
}

Result Runner::httpsQuick(const Token& token) const {
  Result r = startResult(cfg_, token);
  auto response = fetchHTTPSTarget(token, r);
  if (!response) return r;
  r.status = Status::kOK;
  r.latency = response->timings.head;
  r.detail["http_status"] = std::to_string(response->status);
  return r;
}

Result Runner::HTTPSDetailed(const Token& token) const {
  Result r = startResult(cfg_, token);
  const MonoTime start = MonoNow();
  auto response = fetchHTTPSTarget(token, r);
  if (!response) return r;
  // A body cut short by the limit or the token is judged on what arrived.
  const size_t body_bytes = response->body.size();
  const int status = response->status;
  const platform::HttpTimings& t = response->timings;
  const Duration before_request = t.start - start;
  const bool captive = captivePortalSuspected(status, cfg_.https_expect_status, body_bytes);

  r.status = Status::kOK;
  r.latency = before_request + t.head;
  r.detail["http_status"] = std::to_string(status);
  r.detail["dns_ms"] = formatMillis(t.dns);
  r.detail["connect_ms"] = formatMillis(t.connect);
  r.detail["tls_ms"] = formatMillis(t.tls);
  r.detail["ttfb_ms"] = formatMillis(before_request + t.ttfb);
  r.detail["total_ms"] = formatMillis(r.latency);
  r.detail["captive_portal"] = captive ? "true" : "false";
  if (captive) {
    r.status = Status::kFailed;
    r.error_category = kCategoryCaptivePortal;
    r.error = fmt::format("expected status {}, got {}", cfg_.https_expect_status, status);
  }
  return r;
}

}  // namespace corvane::checks
