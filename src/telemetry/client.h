// The agent's only door to the service: the agent API's records sent over HTTPS,
// authenticated with the agent serial, uploaded batches gzip-compressed, and replies turned
// back into records or into errors with fixed wording. No retrying, logging or scheduling:
// the agent runtime decides when to call and what a failure means.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "base/token.h"
#include "platform/http_client.h"
#include "protocol/records.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::telemetry {

// Appended to the base URL, before each operation's path.
inline constexpr std::string_view kApiPrefix = "/api/agent/v1";
inline constexpr std::string_view kHeartbeatPath = "/heartbeat";
inline constexpr std::string_view kChecksPath = "/checks";
inline constexpr std::string_view kEventsPath = "/events";
inline constexpr std::string_view kConfigPath = "/config";

// "Authorization: CorvaneSerial <serial>".
inline constexpr std::string_view kAuthScheme = "CorvaneSerial";

// Limit on one whole exchange (connect, send, wait, read the body), on top of the caller's
// token.
inline constexpr Duration kRequestLimit = std::chrono::seconds(30);
// The most of a reply body that is read: of a 200 reply, and of any other.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
inline constexpr size_t kMaxErrorReplyBytes = 4096;

struct ClientOptions {
  // Roots the service is verified against; null means the host's.
  std::shared_ptr<platform::TrustStore> trust_roots;
  // Makes the client's HTTP client; null means platform::DefaultHttpClientFactory().
  platform::HttpClientFactory http_factory;
};

// Immutable after New, and safe to use from several threads at once: the heartbeat and the
// upload can be in flight together, sharing open connections and TLS sessions.
//
// A call returns a record or an error, never both. An error is the HTTP client's own
// (naming the method and the URL; time limit, token, connection, certificate), the JSON
// reader's for a 200 reply that does not read as the record, or for any other status
// "server returned <status> <code>: <message>" when the reply is an error record with a
// code, else "server returned status <status>".
class Client {
 public:
  // `base_url` with every trailing '/' removed is what the API prefix is appended to. It
  // must be https, or http to a loopback address ("localhost", 127.0.0.0/8, ::1): the serial
  // never travels in clear text over a network.
  [[nodiscard]] static Expected<std::unique_ptr<Client>> New(std::string base_url,
                                                             std::string_view serial,
                                                             ClientOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST of the request as plain JSON.
  [[nodiscard]] Expected<protocol::HeartbeatResponse> Heartbeat(
      const Token& token, const protocol::HeartbeatRequest& request) const;
  // POST of the batch as gzip-compressed JSON.
  [[nodiscard]] Expected<protocol::IngestResponse> PostChecks(
      const Token& token, const protocol::ChecksRequest& request) const;
  [[nodiscard]] Expected<protocol::IngestResponse> PostEvents(
      const Token& token, const protocol::EventsRequest& request) const;
  // The same batches given as their JSON text (protocol::SpliceBatch), sent as they are.
  [[nodiscard]] Expected<protocol::IngestResponse> PostChecksJson(const Token& token,
                                                                  std::string json) const;
  [[nodiscard]] Expected<protocol::IngestResponse> PostEventsJson(const Token& token,
                                                                  std::string json) const;
  // GET, without a body or a content type.
  [[nodiscard]] Expected<protocol::ConfigResponse> GetConfig(const Token& token) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  Client(std::string base_url, std::string serial, std::unique_ptr<platform::HttpClient> http);

  // A request to `path` under the API prefix with the authorization header set.
  [[nodiscard]] Expected<platform::HttpRequest> request(std::string_view method,
                                                        std::string_view path) const;
  // One POST exchange: `payload` as compact JSON, gzip-compressed when `compress`.
  template <typename Out, typename Payload>
  [[nodiscard]] Expected<Out> post(const Token& token, std::string_view path,
                                   const Payload& payload, bool compress) const;
  // The same with the JSON text already made.
  template <typename Out>
  [[nodiscard]] Expected<Out> postJson(const Token& token, std::string_view path, std::string body,
                                       bool compress) const;
  // Sends `request` and reads a 200 reply as an Out.
  template <typename Out>
  [[nodiscard]] Expected<Out> exchange(const Token& token, platform::HttpRequest request) const;

  std::string base_url_;
  std::string serial_;
  std::string authorization_;  // the header's value, which holds the serial
  std::unique_ptr<platform::HttpClient> http_;
};

}  // namespace corvane::telemetry
