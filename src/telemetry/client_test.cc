#include "telemetry/client.h"

#include "base/errors.h"
#include "telemetry/internal/gzip.h"
#include "telemetry/internal/gzip_test_util.h"
#include "testing/error_matchers.h"
#include "testing/http_test_server.h"
#include "testing/loopback_env.h"
#include "testing/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::telemetry {
namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::Succeeds;
using ::corvane::testing::TestCertificates;
using ::corvane::testing::TestHttpServer;
using ::corvane::testing::TestRequest;
using ::corvane::testing::TestResponse;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kSerial = "ABCD-2345-EFGH";

TestResponse reply(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// How often a header appears in a request.
size_t headerCount(const TestRequest& r, std::string_view name) {
  return static_cast<size_t>(std::ranges::count_if(r.headers, [&](const auto& h) {
    TestRequest one;
    one.headers = {h};
    return one.Header(name).has_value();
  }));
}

protocol::HeartbeatRequest heartbeatRequest() {
  protocol::HeartbeatRequest r;
  r.version = "1.2.3";
  r.platform = "windows";
  r.architecture = "amd64";
  r.run_id = "run-1";
  r.config_revision = 4;
  r.health.uptime_seconds = 12;
  return r;
}

protocol::ChecksRequest checksRequest() {
  protocol::CheckRecord c;
  c.check_type = "gateway";
  c.target = "192.168.1.1";
  c.status = "ok";
  c.latency_ms = 1.5;
  c.occurred_at = Timestamp::FromUnix(1765800000, 120000000);
  return {.batch_id = "checks-1", .records = std::vector<protocol::CheckRecord>{c, c}};
}

protocol::EventsRequest eventsRequest() {
  protocol::EventRecord e;
  e.event_type = "agent_started";
  e.occurred_at = Timestamp::FromUnix(1765800000, 0);
  e.metadata = protocol::StringMap{{"version", "1.2.3"}};
  return {.batch_id = "events-1", .records = std::vector<protocol::EventRecord>{e}};
}

class ClientTest : public ::testing::Test {
 protected:
  // Tests talk to loopback only, whatever the environment says about proxies.
  static void SetUpTestSuite() {
    auto env = testing::LoopbackEnv::Create();
    ASSERT_THAT(env, Succeeds());
    env_ = env->release();
    certs_ = env_->Certs();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    certs_ = nullptr;
  }

  // A server over TLS with the test CA; `handler` answers every request.
  void serve(testing::TestHandler handler) {
    auto server = TestHttpServer::Start(std::move(handler), certs_);
    ASSERT_THAT(server, Succeeds());
    server_ = std::move(*server);
  }

  ClientOptions options() const {
    auto roots = platform::TrustStore::FromPem(certs_->ca_pem, false);
    EXPECT_THAT(roots, Succeeds());
    return {.trust_roots = *roots, .http_factory = nullptr};
  }

  // A client of the server, its base URL given with `suffix` after the host and port.
  std::unique_ptr<Client> client(std::string_view suffix = "") const {
    auto c =
        Client::New(server_->HostUrl("") + std::string(suffix), std::string(kSerial), options());
    EXPECT_THAT(c, Succeeds());
    return c ? std::move(*c) : nullptr;
  }

  static testing::LoopbackEnv* env_;
  static const TestCertificates* certs_;
  std::unique_ptr<TestHttpServer> server_;
};

testing::LoopbackEnv* ClientTest::env_ = nullptr;
const TestCertificates* ClientTest::certs_ = nullptr;

TEST_F(ClientTest, EachOperationOnTheWire) {
  serve([](const TestRequest& r) {
    if (r.target.ends_with("/heartbeat")) {
      return reply(200,
                   R"({"request_id":"h","claim_status":"claimed","poll_interval_seconds":60})");
    }
    if (r.target.ends_with("/config")) {
      return reply(200, R"({"request_id":"c","config":{"revision":7,"dns_interval_seconds":45}})");
    }
    return reply(200, R"({"request_id":"i","accepted":2,"duplicate":true})");
  });
  // Trailing slashes of the base URL, two here, are not part of the paths.
  std::unique_ptr<Client> c = client("//");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->BaseURL(), server_->HostUrl(""));

  auto heartbeat = c->Heartbeat(Token::Background(), heartbeatRequest());
  ASSERT_THAT(heartbeat, Succeeds());
  EXPECT_TRUE(heartbeat->Claimed());
  EXPECT_EQ(heartbeat->poll_interval_seconds, 60);
  auto checks = c->PostChecks(Token::Background(), checksRequest());
  ASSERT_THAT(checks, Succeeds());
  EXPECT_EQ(checks->accepted, 2);
  EXPECT_TRUE(checks->duplicate);
  auto events = c->PostEvents(Token::Background(), eventsRequest());
  ASSERT_THAT(events, Succeeds());
  EXPECT_EQ(events->meta.request_id, "i");
  auto config = c->GetConfig(Token::Background());
  ASSERT_THAT(config, Succeeds());
  EXPECT_EQ(config->config.revision, 7);
  EXPECT_EQ(config->config.dns_interval_seconds, 45);

  struct Want {
    std::string_view method;
    std::string_view target;
    std::optional<std::string> json;  // the body after decompression; nullopt for none
    bool gzip;
  };
  const Want wants[] = {
      {"POST", "/api/agent/v1/heartbeat", *protocol::ToJson(heartbeatRequest()), false},
      {"POST", "/api/agent/v1/checks", *protocol::ToJson(checksRequest()), true},
      {"POST", "/api/agent/v1/events", *protocol::ToJson(eventsRequest()), true},
      {"GET", "/api/agent/v1/config", std::nullopt, false},
  };
  const std::vector<TestRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), std::size(wants));
  for (size_t i = 0; i < seen.size(); ++i) {
    const TestRequest& r = seen[i];
    const Want& w = wants[i];
    SCOPED_TRACE(w.target);
    EXPECT_EQ(r.method, w.method);
    EXPECT_EQ(r.target, w.target);
    EXPECT_EQ(r.Header("Authorization"), "CorvaneSerial " + std::string(kSerial));
    EXPECT_THAT(r.Header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
    for (std::string_view name : {"Authorization", "Content-Type", "Content-Encoding"}) {
      EXPECT_LE(headerCount(r, name), 1u) << name;
    }
    if (!w.json) {
      EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
      EXPECT_EQ(r.body, "");
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    if (w.gzip) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      EXPECT_EQ(internal::gunzip(r.body), *w.json);
    } else {
      EXPECT_EQ(r.Header("Content-Encoding"), std::nullopt);
      EXPECT_EQ(r.body, *w.json);
    }
  }
}

TEST_F(ClientTest, RepliesAndTheirOutcomes) {
  const std::string kValid = R"({"claim_status":"claimed","poll_interval_seconds":30})";
  const std::string kMiB(kMaxReplyBytes, ' ');
  // What the JSON reader says when the body ends inside a string.
  const std::string kCut =
      "json: parse error at line 1, column 1048577: syntax error while parsing value - invalid "
      "string: missing closing quote; last read: '\"" +
      std::string(63, ' ') + "...'";
  struct Case {
    std::string_view name;
    TestResponse response;
    std::string want_error;  // empty: the heartbeat succeeds and reads kValid
  };
  const Case cases[] = {
      {"record", reply(200, kValid), ""},
      {"record and more text", reply(200, kValid + "\n<html>trailing</html>"), ""},
      {"gzip-encoded record", reply(200, *internal::gzip(kValid), {{"Content-Encoding", "gzip"}}),
       ""},
      {"record complete within the limit of a longer body", reply(200, kValid + kMiB), ""},
      {"record cut by the limit", reply(200, R"({"claim_status":")" + kMiB + R"("})"), kCut},
      // The limit counts decoded bytes: a small compressed body cannot deliver more.
      {"gzip record cut by the limit",
       reply(200, *internal::gzip(R"({"site_id":")" + kMiB + kValid.substr(1)),
             {{"Content-Encoding", "gzip"}}),
       kCut},
      {"empty 200", reply(200, ""),
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"interval as a string", reply(200, R"({"poll_interval_seconds":"30"})"),
       R"(json: field "poll_interval_seconds": expected integer, got string)"},
      {"204", reply(204, ""), "server returned status 204"},
      {"201 with a record", reply(201, kValid), "server returned status 201"},
      {"201 with a code", reply(201, R"({"code":"created","message":"later"})"),
       "server returned 201 created: later"},
      {"500 with an error record",
       reply(500, R"({"request_id":"r","code":"internal","message":"database down"})"),
       "server returned 500 internal: database down"},
      // The log sees these words: a serial quoted back is shortened there.
      {"error record quoting the serial",
       reply(
           401,
           R"({"code":"unauthorized","message":"unknown agent ABCD-2345-EFGH, serial ABCD-2345-EFGH"})"),
       "server returned 401 unauthorized: unknown agent KVR-\u2026, serial KVR-\u2026"},
      // The JSON reader's error quotes the text around the fault.
      {"200 whose broken JSON quotes the serial", reply(200, R"({"site_id":"ABCD-2345-EFGH"x})"),
       "json: parse error at line 1, column 28: syntax error while parsing object - invalid "
       "literal; last read: '\"KVR-\u2026\"x'; expected '}'"},
      {"502 with HTML", reply(502, "<html><body>Bad Gateway</body></html>"),
       "server returned status 502"},
      {"error record cut at 4096 bytes",
       reply(500, R"({"code":"x","message":")" + std::string(5000, 'm') + R"("})"),
       "server returned status 500"},
      {"gzip error record cut at 4096 decoded bytes",
       reply(500, *internal::gzip(R"({"code":"x","message":")" + std::string(5000, 'm') + R"("})"),
             {{"Content-Encoding", "gzip"}}),
       "server returned status 500"},
      {"error record complete within 4096 bytes",
       reply(503, R"({"code":"busy","message":"retry"})" + std::string(5000, ' ')),
       "server returned 503 busy: retry"},
      {"error record of the wrong shape", reply(400, R"({"code":5,"message":"m"})"),
       "server returned status 400"},
  };
  const Case* current = nullptr;
  serve([&](const TestRequest&) { return current->response; });
  std::unique_ptr<Client> c = client();
  ASSERT_NE(c, nullptr);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    current = &tc;
    auto got = c->Heartbeat(Token::Background(), heartbeatRequest());
    if (!tc.want_error.empty()) {
      EXPECT_THAT(got, FailsWithText(tc.want_error));
      continue;
    }
    ASSERT_THAT(got, Succeeds());
    EXPECT_TRUE(got->Claimed());
    EXPECT_EQ(got->poll_interval_seconds, 30);
  }
}

TEST_F(ClientTest, CancellationEndsARequestAtOnce) {
  serve([](const TestRequest&) {
    TestResponse r;
    r.hang = true;
    return r;
  });
  std::unique_ptr<Client> c = client();
  ASSERT_NE(c, nullptr);
  const std::string url = server_->HostUrl("/api/agent/v1/checks");

  CancelSource cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Cancel();
  });
  auto cancelled = c->PostChecks(cancel.token(), checksRequest());
  EXPECT_THAT(cancelled, FailsWith(ErrCancelled));
  EXPECT_THAT(cancelled, FailsWithText("POST " + url + ": operation cancelled"));

  CancelSource expiring(Token::Background(), milliseconds(100));
  auto expired = c->PostChecks(expiring.token(), checksRequest());
  EXPECT_THAT(expired, FailsWith(ErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(expired.error()));

  // A token that has ended sends nothing, and nothing is tried twice (a slow handshake may
  // even have been cut before a request was sent).
  EXPECT_THAT(c->GetConfig(cancel.token()), FailsWith(ErrCancelled));
  server_->Stop();
  std::vector<TestRequest> seen = server_->Requests();
  EXPECT_LE(seen.size(), 2u);
  for (const TestRequest& r : seen) EXPECT_EQ(r.target, "/api/agent/v1/checks");
}

// A service (or whatever answers in its place) that never finishes its reply holds a call
// no longer than the caller's token allows, and of a reply without end no more than the
// limit is read.
TEST_F(ClientTest, RepliesWithoutEndAreCutOff) {
  TestResponse current;
  std::mutex mu;
  serve([&](const TestRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    return current;
  });
  auto answer = [&](TestResponse r) {
    std::lock_guard<std::mutex> lock(mu);
    current = std::move(r);
  };
  std::unique_ptr<Client> c = client();
  ASSERT_NE(c, nullptr);

  TestResponse slow_head;
  slow_head.raw = "HTTP/1.1 200 OK\r\n";
  slow_head.trickle = "X-Slow: y\r\n";
  TestResponse slow_body = reply(200, "", {{"Content-Length", "1000000000"}});
  slow_body.trickle = " ";
  for (const TestResponse& r : {slow_head, slow_body}) {
    answer(r);
    CancelSource expiring(Token::Background(), milliseconds(500));
    auto got = c->Heartbeat(expiring.token(), heartbeatRequest());
    EXPECT_THAT(got, FailsWith(ErrDeadlineExceeded));
  }

  // Spaces without end: nothing of a record within the limit, and no more was read.
  TestResponse flood = reply(200, "", {{"Content-Length", "1000000000000"}});
  flood.trickle = std::string(16384, ' ');
  flood.trickle_every = milliseconds(0);
  answer(flood);
  const size_t sent_before = server_->BytesSent();
  CancelSource guard(Token::Background(), std::chrono::seconds(20));
  auto got = c->Heartbeat(guard.token(), heartbeatRequest());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("unexpected end of input"));
  server_->Stop();
  EXPECT_LT(server_->BytesSent() - sent_before, size_t{64} << 20);
}

TEST_F(ClientTest, SequentialCallsReuseOneConnection) {
  serve([](const TestRequest&) { return reply(200, R"({"accepted":1})"); });
  std::unique_ptr<Client> c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_THAT(c->PostChecks(Token::Background(), checksRequest()), Succeeds());
  ASSERT_THAT(c->PostEvents(Token::Background(), eventsRequest()), Succeeds());
  EXPECT_EQ(server_->Connections(), 1);
}

TEST_F(ClientTest, TwoThreadsShareOneClient) {
  // Each reply names the request it answers, so crossed replies would show.
  serve([](const TestRequest& r) {
    if (r.target.ends_with("/heartbeat")) {
      auto req = protocol::ParseJson<protocol::HeartbeatRequest>(r.body);
      return reply(200, fmt::format(R"({{"site_id":"{}"}})", req ? req->run_id : "?"));
    }
    auto batch =
        protocol::ParseJson<protocol::ChecksRequest>(internal::gunzip(r.body).value_or(""));
    return reply(200, fmt::format(R"({{"request_id":"{}"}})", batch ? batch->batch_id : "?"));
  });
  std::unique_ptr<Client> c = client();
  ASSERT_NE(c, nullptr);
  constexpr int kCalls = 10;
  std::atomic<int> ok = 0;
  {
    std::jthread heartbeats([&] {
      for (int i = 0; i < kCalls; ++i) {
        protocol::HeartbeatRequest req = heartbeatRequest();
        req.run_id = fmt::format("run-{}", i);
        auto got = c->Heartbeat(Token::Background(), req);
        if (got && got->site_id == req.run_id) ++ok;
      }
    });
    std::jthread uploads([&] {
      for (int i = 0; i < kCalls; ++i) {
        protocol::ChecksRequest req = checksRequest();
        req.batch_id = fmt::format("batch-{}", i);
        auto got = c->PostChecks(Token::Background(), req);
        if (got && got->meta.request_id == req.batch_id) ++ok;
      }
    });
  }
  EXPECT_EQ(ok.load(), 2 * kCalls);
  EXPECT_LE(server_->Connections(), 2 * kCalls);
}

// The serial is the agent's credential: a plain-http server, which the client accepts on
// loopback only, is reached directly whatever http_proxy says, so the serial never travels
// to a proxy in clear text.
TEST_F(ClientTest, APlainHttpLoopbackServerIsNeverReachedThroughAProxy) {
  std::atomic<int> proxied = 0;
  auto proxy = TestHttpServer::Start([&](const TestRequest&) {
    proxied.fetch_add(1);
    return reply(200, R"({"request_id":"p","claim_status":"unclaimed"})");
  });
  ASSERT_THAT(proxy, Succeeds());
  auto server = TestHttpServer::Start([](const TestRequest&) {
    return reply(200, R"({"request_id":"s","claim_status":"claimed"})");
  });
  ASSERT_THAT(server, Succeeds());
  testing::ScopedEnv http_proxy("http_proxy", (*proxy)->Url(""));
  for (const std::string& url : {(*server)->Url(""), (*server)->HostUrl("")}) {
    SCOPED_TRACE(url);
    auto c = Client::New(url, std::string(kSerial));
    ASSERT_THAT(c, Succeeds());
    auto beat = (*c)->Heartbeat(Token::Background(), heartbeatRequest());
    ASSERT_THAT(beat, Succeeds());
    EXPECT_TRUE(beat->Claimed());
  }
  EXPECT_EQ(proxied.load(), 0);
  EXPECT_EQ((*server)->Requests().size(), 2u);
}

TEST(ClientNewTest, ServerURLs) {
  struct Case {
    std::string url;
    std::string want;  // the base URL, or the error
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com", true},
      {"https://api.example.com/base///", "https://api.example.com/base", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://127.3.2.1", "http://127.3.2.1", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]", true},
      {"http://LocalHost:80", "http://LocalHost:80", true},
      {"http://api.example.com",
       "server URL http://api.example.com is not https: the agent's serial would travel "
       "unencrypted (plain http is accepted only to a loopback address)",
       false},
      {"http://192.168.1.10", "", false},
      {"http://localhost.example.com", "", false},
      {"http://[::2]", "", false},
      {"http://user:secret@api.example.com/",
       "server URL http://user:xxxxx@api.example.com/ is not https: the agent's serial would "
       "travel unencrypted (plain http is accepted only to a loopback address)",
       false},
      {"ftp://api.example.com",
       R"(server URL ftp://api.example.com: unsupported scheme "ftp", want https)", false},
      {"https://user:se/cret@api.example.com:99999",
       "server URL: parse URL https://user:xxxxx@api.example.com:99999: Port number was not a "
       "decimal number between 0 and 65535",
       false},
      {"", "server URL is empty", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto c = Client::New(tc.url, std::string(kSerial));
    if (tc.ok) {
      ASSERT_THAT(c, Succeeds());
      EXPECT_EQ((*c)->BaseURL(), tc.want);
      continue;
    }
    ASSERT_FALSE(c.has_value());
    if (!tc.want.empty()) {
      EXPECT_EQ(c.error().Text(), tc.want);
    }
    EXPECT_THAT(c.error().Text(), Not(HasSubstr("secret")));
    EXPECT_THAT(c.error().Text(), Not(HasSubstr("cret")));
  }
}

TEST(ClientNewTest, HttpClientSettings) {
  std::optional<platform::HttpClientOptions> made;
  ClientOptions options;
  options.http_factory = [&](platform::HttpClientOptions o) {
    made = o;
    return platform::DefaultHttpClientFactory()(std::move(o));
  };
  ASSERT_THAT(Client::New("https://api.example.com", std::string(kSerial), options), Succeeds());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->timeout, kRequestLimit);
  EXPECT_TRUE(made->accept_gzip);
  EXPECT_TRUE(made->reuse_connections);
  EXPECT_TRUE(made->follow_redirects);
}

}  // namespace
}  // namespace corvane::telemetry
