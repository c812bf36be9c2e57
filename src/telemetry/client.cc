#include "telemetry/client.h"

#include "platform/url.h"
#include "protocol/json_codec.h"
#include "telemetry/internal/gzip.h"
#include "telemetry/internal/reply.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::telemetry {
namespace {

// The serial is the agent's credential: it may only travel encrypted, or not leave the host.
Expected<void> checkServerURL(const std::string& url) {
  if (url.empty()) return Unexpected(Error("server URL is empty"));
  Expected<platform::UrlParts> parts = platform::ParseUrl(url);
  if (!parts) return Unexpected(Wrap(parts.error(), "server URL"));
  const std::string shown = platform::RedactURL(url);
  if (parts->host.empty()) {
    return Unexpected(Error(fmt::format("server URL {} names no host", shown)));
  }
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (platform::IsLoopbackHost(parts->host)) return {};
    return Unexpected(Error(fmt::format(
        "server URL {} is not https: the agent's serial would travel unencrypted (plain http "
        "is accepted only to a loopback address)",
        shown)));
  }
  return Unexpected(Error(
      fmt::format("server URL {}: unsupported scheme \"{}\", want https", shown, parts->scheme)));
}

}  // namespace

Expected<std::unique_ptr<Client>> Client::New(std::string base_url, std::string_view serial,
                                              ClientOptions options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (Expected<void> ok = checkServerURL(base_url); !ok) return Unexpected(ok.error());

  platform::HttpClientOptions http;
  http.trust_roots = std::move(options.trust_roots);
  http.timeout = kRequestLimit;
  http.accept_gzip = true;
  platform::HttpClientFactory factory =
      options.http_factory ? std::move(options.http_factory) : platform::DefaultHttpClientFactory();
  return std::unique_ptr<Client>(
      new Client(std::move(base_url), std::string(serial), factory(std::move(http))));
}

Client::Client(std::string base_url, std::string serial, std::unique_ptr<platform::HttpClient> http)
    : base_url_(std::move(base_url)),
      serial_(std::move(serial)),
      authorization_(fmt::format("{} {}", kAuthScheme, serial_)),
      http_(std::move(http)) {}

Client::~Client() = default;

Expected<platform::HttpRequest> Client::request(std::string_view method,
                                                std::string_view path) const {
  Expected<platform::HttpRequest> r = platform::NewHttpRequest(
      std::string(method), fmt::format("{}{}{}", base_url_, kApiPrefix, path));
  if (!r) return r;
  r->headers.push_back({"Authorization", authorization_});
  return r;
}

template <typename Out, typename Payload>
Expected<Out> Client::post(const Token& token, std::string_view path, const Payload& payload,
                           bool compress) const {
  Expected<std::string> body = protocol::ToJson(payload);
  if (!body) return Unexpected(body.error());
  return postJson<Out>(token, path, std::move(*body), compress);
}

template <typename Out>
Expected<Out> Client::postJson(const Token& token, std::string_view path, std::string body,
                               bool compress) const {
  if (compress) {
    Expected<std::string> packed = internal::gzip(body);
    if (!packed) return Unexpected(packed.error());
    body = std::move(*packed);
  }
  Expected<platform::HttpRequest> r = request("POST", path);
  if (!r) return Unexpected(r.error());
  r->headers.push_back({"Content-Type", "application/json"});
  if (compress) r->headers.push_back({"Content-Encoding", "gzip"});
  r->body = std::move(body);
  return exchange<Out>(token, std::move(*r));
}

template <typename Out>
Expected<Out> Client::exchange(const Token& token, platform::HttpRequest request) const {
  // Bodies are cut while they arrive, counted after gzip decoding.
  request.max_body_bytes = kMaxReplyBytes;
  request.max_body_bytes_unless_200 = kMaxErrorReplyBytes;
  Expected<platform::HttpResponse> reply = http_->Do(token, request);
  if (!reply) return Unexpected(reply.error());
  return internal::readReply<Out>(*reply, serial_);
}

Expected<protocol::HeartbeatResponse> Client::Heartbeat(
    const Token& token, const protocol::HeartbeatRequest& request) const {
  return post<protocol::HeartbeatResponse>(token, kHeartbeatPath, request, false);
}

Expected<protocol::IngestResponse> Client::PostChecks(
    const Token& token, const protocol::ChecksRequest& request) const {
  return post<protocol::IngestResponse>(token, kChecksPath, request, true);
}

Expected<protocol::IngestResponse> Client::PostEvents(
    const Token& token, const protocol::EventsRequest& request) const {
  return post<protocol::IngestResponse>(token, kEventsPath, request, true);
}

Expected<protocol::IngestResponse> Client::PostChecksJson(const Token& token,
                                                          std::string json) const {
  return postJson<protocol::IngestResponse>(token, kChecksPath, std::move(json), true);
}

Expected<protocol::IngestResponse> Client::PostEventsJson(const Token& token,
                                                          std::string json) const {
  return postJson<protocol::IngestResponse>(token, kEventsPath, std::move(json), true);
}

Expected<protocol::ConfigResponse> Client::GetConfig(const Token& token) const {
  Expected<platform::HttpRequest> r = request("GET", kConfigPath);
  if (!r) return Unexpected(r.error());
  return exchange<protocol::ConfigResponse>(token, std::move(*r));
}

}  // namespace corvane::telemetry
