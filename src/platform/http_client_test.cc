#include "platform/http_client.h"

#include "base/errors.h"
#include "platform/socket.h"
#include "testing/error_matchers.h"
#include "testing/host_quirks.h"
#include "testing/http_test_server.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace corvane::platform {
namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::ScopedEnv;
using ::corvane::testing::Succeeds;
using ::corvane::testing::TestCertificates;
using ::corvane::testing::TestHttpServer;
using ::corvane::testing::TestRequest;
using ::corvane::testing::TestResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TestResponse reply(int status, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TestResponse redirect(int status, std::string location) {
  return reply(status, "", {{"Location", std::move(location)}});
}

HttpRequest get(std::string url) {
  auto r = NewHttpRequest("GET", std::move(url));
  EXPECT_THAT(r, Succeeds());
  return *r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Tests talk to loopback only, whatever the environment says about proxies.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      corvane::testing::SetEnv(v, std::nullopt);
    }
    auto certs = TestCertificates::Create();
    ASSERT_THAT(certs, Succeeds());
    certs_ = new TestCertificates(std::move(*certs));
    auto roots = TrustStore::FromPem(certs_->ca_pem, false);
    ASSERT_THAT(roots, Succeeds());
    roots_ = new std::shared_ptr<TrustStore>(*roots);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete roots_;
  }

  std::unique_ptr<TestHttpServer> serve(testing::TestHandler handler, bool tls = false) {
    auto server = TestHttpServer::Start(std::move(handler), tls ? certs_ : nullptr);
    EXPECT_THAT(server, Succeeds());
    return std::move(*server);
  }

  template <typename Tweak>
  HttpClient client(Tweak tweak) {
    HttpClientOptions options;
    options.trust_roots = *roots_;
    tweak(options);
    return HttpClient(std::move(options));
  }
  HttpClient client() {
    return client([](HttpClientOptions&) {});
  }

  static TestCertificates* certs_;
  static std::shared_ptr<TrustStore>* roots_;
};

TestCertificates* HttpClientTest::certs_ = nullptr;
std::shared_ptr<TrustStore>* HttpClientTest::roots_ = nullptr;

TEST_F(HttpClientTest, SendsRequestAndReadsResponse) {
  auto server = serve([](const TestRequest& r) {
    return reply(r.method == "POST" ? 201 : 404, "reply to " + r.body, {{"X-Reply", "yes"}});
  });
  HttpRequest post = *NewHttpRequest("POST", server->Url("/api?x=1"));
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Serial abc"}};
  post.body = R"({"a":1})";
  HttpClient c = client();
  auto resp = c.Do(Token::Background(), post);
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(reply to {"a":1})");
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_FALSE(resp->body_truncated);
  EXPECT_FALSE(resp->body_error.has_value());

  TestRequest seen = server->Requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api?x=1");
  EXPECT_EQ(seen.Header("content-type"), "application/json");
  EXPECT_EQ(seen.Header("authorization"), "Serial abc");
  EXPECT_EQ(seen.Header("expect"), std::nullopt);

  // A body without a type goes without one, not as a form.
  HttpRequest untyped = *NewHttpRequest("PUT", server->Url("/"));
  untyped.body = "x";
  ASSERT_THAT(c.Do(Token::Background(), untyped), Succeeds());
  EXPECT_EQ(server->Requests().at(1).method, "PUT");
  EXPECT_EQ(server->Requests().at(1).Header("content-type"), std::nullopt);
}

TEST_F(HttpClientTest, BodyLimitCutsAndReports) {
  const std::string body(10000, 'b');
  auto server = serve([&](const TestRequest&) { return reply(200, body); });
  HttpClient c = client();
  struct Case {
    std::string_view name;
    std::optional<size_t> limit;
    size_t want_size;
    bool want_truncated;
  };
  const Case cases[] = {
      {"below", 4096, 4096, true},
      {"exact", 10000, 10000, false},
      {"none", std::nullopt, 10000, false},
      {"zero", 0, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpRequest req = get(server->Url());
    req.max_body_bytes = tc.limit;
    auto resp = c.Do(Token::Background(), req);
    ASSERT_THAT(resp, Succeeds());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), tc.want_size);
    EXPECT_EQ(resp->body_truncated, tc.want_truncated);
    EXPECT_FALSE(resp->body_error.has_value());
  }
}

TEST_F(HttpClientTest, DecodesGzipWithinTheLimit) {
  const std::string text(50000, 'z');
  auto server = serve([&](const TestRequest& r) {
    if (r.Header("Accept-Encoding").value_or("").find("gzip") == std::string::npos) {
      return reply(200, "plain");
    }
    return reply(200, gzip(text), {{"Content-Encoding", "gzip"}});
  });
  auto resp = client().Do(Token::Background(), get(server->Url()));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, text);

  // The limit counts decoded bytes, so a small compressed reply cannot grow without bound.
  HttpRequest limited = get(server->Url());
  limited.max_body_bytes = 1000;
  resp = client().Do(Token::Background(), limited);
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, text.substr(0, 1000));
  EXPECT_TRUE(resp->body_truncated);

  resp = client([](auto& o) { o.accept_gzip = false; }).Do(Token::Background(), get(server->Url()));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, "plain");
}

TEST_F(HttpClientTest, RedirectsFollowedOrReturned) {
  std::string base;
  auto server = serve([&](const TestRequest& r) {
    if (r.target == "/found") return redirect(302, "/end");
    if (r.target == "/see-other") {
      return redirect(303, "/end");
    }
    if (r.target == "/temporary") {
      return redirect(307, "/end");
    }
    if (r.target == "/loop") return redirect(302, "/loop");
    if (r.target == "/to-localhost") {
      return redirect(302, base + "/end");
    }
    return reply(200,
                 r.method + " " + r.body + " auth=" + r.Header("Authorization").value_or("none"));
  });
  base = "http://localhost:" + std::to_string(server->Port());

  struct Case {
    std::string_view name;
    std::string method;
    std::string target;
    std::string want_body;
  };
  const Case cases[] = {
      {"same host keeps credentials", "GET", "/found", "GET  auth=secret"},
      {"303 turns POST into GET without body", "POST", "/see-other", "GET  auth=secret"},
      {"307 keeps method and body", "POST", "/temporary", "POST data auth=secret"},
      {"another host gets no credentials", "GET", "/to-localhost", "GET  auth=none"},
  };
  HttpClient c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpRequest req = *NewHttpRequest(tc.method, server->Url(tc.target));
    req.headers = {{"Authorization", "secret"}};
    if (tc.method == "POST") req.body = "data";
    auto resp = c.Do(Token::Background(), req);
    ASSERT_THAT(resp, Succeeds());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, tc.want_body);
  }

  auto resp = client([](auto& o) {
                o.follow_redirects = false;
              }).Do(Token::Background(), get(server->Url("/found")));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/end");

  auto refused = client([](auto& o) {
                   o.allow_redirect = [](const std::string& url) {
                     return url.find("/end") == std::string::npos;
                   };
                 }).Do(Token::Background(), get(server->Url("/found")));
  ASSERT_THAT(refused, Succeeds());
  EXPECT_EQ(refused->status, 302);

  EXPECT_THAT(
      client([](auto& o) {
        o.max_redirects = 3;
      }).Do(Token::Background(), get(server->Url("/loop"))),
      FailsWithText(fmt::format("GET {}: stopped after 3 redirects", server->Url("/loop"))));
}

TEST_F(HttpClientTest, RedirectToSubdomainKeepsCredentials) {
  // Names under "localhost" reach loopback without a resolver.
  std::string sub;
  auto server = serve([&](const TestRequest& r) {
    if (r.target == "/go") return redirect(301, sub);
    return reply(200, r.Header("Authorization").value_or("none"));
  });
  sub = "http://api.localhost:" + std::to_string(server->Port()) + "/end";
  HttpRequest req = get("http://localhost:" + std::to_string(server->Port()) + "/go");
  req.headers = {{"Authorization", "secret"}};
  auto resp = client().Do(Token::Background(), req);
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, "secret");
}

TEST_F(HttpClientTest, TimingsOfPhases) {
  auto server = serve([](const TestRequest&) { return reply(200, "ok"); }, true);
  auto resp = client([](auto& o) {
                o.reuse_connections = false;
              }).Do(Token::Background(), get(server->HostUrl()));
  ASSERT_THAT(resp, Succeeds());
  const HttpTimings& t = resp->timings;
  EXPECT_GT(t.connect, Duration::zero());
  EXPECT_GT(t.tls, Duration::zero());
  EXPECT_GT(t.ttfb, t.tls);
  EXPECT_GE(t.total, t.ttfb);

  auto plain = serve([](const TestRequest&) { return reply(200, "ok"); });
  resp = client().Do(Token::Background(), get(plain->Url()));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->timings.dns, Duration::zero()) << "an IP literal is not resolved";
  EXPECT_EQ(resp->timings.tls, Duration::zero());
  EXPECT_GT(resp->timings.connect, Duration::zero());
}

TEST_F(HttpClientTest, VerifiesAgainstTheGivenRoots) {
  auto server = serve([](const TestRequest&) { return reply(204); }, true);
  const std::string url = server->HostUrl();
  auto trusted = client().Do(Token::Background(), get(url));
  ASSERT_THAT(trusted, Succeeds());
  EXPECT_EQ(trusted->status, 204);

  // Roots added on top of the system's still trust the test CA.
  auto both = TrustStore::FromPem(certs_->ca_pem, true);
  ASSERT_THAT(both, Succeeds());
  EXPECT_THAT(client([&](auto& o) { o.trust_roots = *both; }).Do(Token::Background(), get(url)),
              Succeeds());

  // Other roots do not know the test CA.
  auto other = TestCertificates::Create();
  ASSERT_THAT(other, Succeeds());
  auto other_roots = TrustStore::FromPem(other->ca_pem, false);
  ASSERT_THAT(other_roots, Succeeds());
  auto refused =
      client([&](auto& o) { o.trust_roots = *other_roots; }).Do(Token::Background(), get(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(As<CertificateError>(refused.error()), nullptr) << refused.error().Text();
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("GET " + url + ": "));
  EXPECT_FALSE(IsTimeout(refused.error()));

  EXPECT_THAT(TrustStore::FromPem("no PEM here", false),
              FailsWithText("trust store: no certificate in PEM text"));

  // Neither do the system's roots.
  if (corvane::testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's TLS accepts unknown CAs when verifying against the system store";
  }
  HttpClient system;
  auto untrusted = system.Do(Token::Background(), get(url));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(As<CertificateError>(untrusted.error()), nullptr) << untrusted.error().Text();
}

TEST_F(HttpClientTest, SystemRootsFollowSslCertFileAndItsChanges) {
  auto server = serve([](const TestRequest&) { return reply(204); }, true);
  // A directory of this test's own: test programs running side by side must not trust
  // each other's CA through a file they share.
  corvane::testing::ScratchDir dir;
  const std::string path = dir / "roots.pem";
  auto write = [&](const std::string& pem) { std::ofstream(path, std::ios::trunc) << pem; };
  write(certs_->ca_pem);
  {
    ScopedEnv cert_file("SSL_CERT_FILE", path);
    HttpClientOptions fresh;
    fresh.reuse_connections = false;  // a reused connection would skip verification
    HttpClient system(fresh);
    EXPECT_THAT(system.Do(Token::Background(), get(server->HostUrl())), Succeeds());

    // Another CA in the same file: the roots are read again and no longer trust the server.
    auto other = TestCertificates::Create();
    ASSERT_THAT(other, Succeeds());
    write(other->ca_pem + "\n");
    auto refused = system.Do(Token::Background(), get(server->HostUrl()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(As<CertificateError>(refused.error()), nullptr) << refused.error().Text();
  }
}

TEST_F(HttpClientTest, ConnectionReuseFollowsTheOption) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    for (bool reuse : {true, false}) {
      auto server = serve([](const TestRequest&) { return reply(200, "ok"); }, tls);
      HttpClient c = client([&](auto& o) { o.reuse_connections = reuse; });
      for (int i = 0; i < 3; ++i)
        ASSERT_THAT(c.Do(Token::Background(), get(server->HostUrl())), Succeeds());
      EXPECT_EQ(server->Connections(), reuse ? 1 : 3);
    }
  }
}

TEST_F(HttpClientTest, CancellationAndLimitsEndHangingRequests) {
  auto server = serve([](const TestRequest& r) {
    TestResponse resp = reply(200, "partial");
    resp.hang = r.target == "/hang";
    resp.hang_after_head = r.target == "/slow-body";
    return resp;
  });
  const std::string hang = server->Url("/hang");

  CancelSource cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Cancel();
  });
  auto cancelled = client().Do(cancel.token(), get(hang));
  EXPECT_THAT(cancelled, FailsWithText("GET " + hang + ": operation cancelled"));
  EXPECT_THAT(cancelled, FailsWith(ErrCancelled));
  EXPECT_FALSE(IsTimeout(cancelled.error()));

  CancelSource expiring(Token::Background(), milliseconds(100));
  auto expired = client().Do(expiring.token(), get(hang));
  EXPECT_THAT(expired, FailsWith(ErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(expired.error()));

  auto limited =
      client([](auto& o) { o.timeout = milliseconds(100); }).Do(Token::Background(), get(hang));
  EXPECT_THAT(limited, FailsWith(std::errc::timed_out));
  EXPECT_TRUE(IsTimeout(limited.error()));
  EXPECT_THAT(limited.error().Text(), ::testing::StartsWith("GET " + hang + ": "));

  // Once the head is in, a limit only shortens the body and the response still arrives.
  auto slow = client([](auto& o) {
                o.timeout = milliseconds(200);
              }).Do(Token::Background(), get(server->Url("/slow-body")));
  ASSERT_THAT(slow, Succeeds());
  EXPECT_EQ(slow->status, 200);
  ASSERT_TRUE(slow->body_error.has_value());
  EXPECT_TRUE(IsTimeout(*slow->body_error));
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  // The proxy answers for the origin itself; the origin, a closed loopback port, is only
  // reached when no_proxy exempts it.
  auto proxy = serve([](const TestRequest& r) { return reply(200, "via proxy " + r.target); });
  const std::string origin = "http://127.0.0.2:1/x";
  ScopedEnv http_proxy("http_proxy", proxy->Url(""));
  auto resp = client().Do(Token::Background(), get(origin));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, "via proxy " + origin);

  ScopedEnv no_proxy("no_proxy", "127.0.0.2");
  EXPECT_THAT(client().Do(Token::Background(), get(origin)),
              FailsWith(std::errc::connection_refused));
}

TEST_F(HttpClientTest, ConnectFailuresCarrySystemCodes) {
  AddrPort closed;
  {
    auto s = Socket::Open(AddressFamily::kIPv4, SocketType::kStream, Protocol::kTCP);
    ASSERT_THAT(s, Succeeds());
    ASSERT_THAT(s->Bind({IpAddr::V4(127, 0, 0, 1), 0}), Succeeds());
    closed = *s->LocalAddr();
  }
  std::string url = "http://" + closed.ToString() + "/";
  auto resp = client().Do(Token::Background(), get(url));
  EXPECT_THAT(resp, FailsWith(std::errc::connection_refused));
  EXPECT_THAT(resp, FailsWithText("GET " + url + ": connection refused"));
}

TEST_F(HttpClientTest, MappedIPv4AddressIsDialledAsIPv4) {
  // The server listens on IPv4 only; Windows' IPv6 sockets would not reach it.
  auto server = serve([](const TestRequest&) { return reply(200, "ok"); });
  auto resp = client().Do(Token::Background(),
                          get(fmt::format("http://[::ffff:127.0.0.1]:{}/", server->Port())));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, "ok");
}

TEST_F(HttpClientTest, RefusesRequestsItCannotSendSafely) {
  struct Case {
    std::string_view name;
    std::string method;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"other scheme", "GET", "ftp://192.0.2.1/x",
       R"(GET ftp://192.0.2.1/x: unsupported protocol scheme "ftp")"},
      {"not a URL", "GET", "::", "parse URL ::: Bad scheme"},
      {"bad method", "GE T", "http://192.0.2.1/", "invalid method GE T"},
      {"password hidden", "GET", "gopher://user:pw@192.0.2.1/",
       R"(GET gopher://user:xxxxx@192.0.2.1/: unsupported protocol scheme "gopher")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_THAT(NewHttpRequest(tc.method, tc.url), FailsWithText(tc.want));
  }

  HttpRequest injected = get("http://192.0.2.1/");
  injected.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  EXPECT_THAT(client().Do(Token::Background(), injected),
              FailsWithText("GET http://192.0.2.1/: invalid header field X-A"));
}

TEST_F(HttpClientTest, ConcurrentRequestsShareOneClient) {
  auto server = serve([](const TestRequest& r) { return reply(200, r.target); }, true);
  HttpClient c = client();
  std::vector<std::jthread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string path = fmt::format("/{}/{}", i, j);
        auto resp = c.Do(Token::Background(), get(server->HostUrl(path)));
        if (resp && resp->body == path) ++ok;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_LE(server->Connections(), 5);
}

TEST(ParseUrlTest, Parts) {
  struct Case {
    std::string_view url;
    std::string scheme, host, zone;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "http", "192.168.1.1", "", 5000},
      {"HTTPS://Router.lan/x", "https", "Router.lan", "", std::nullopt},
      {"http://[fe80::1%25eth0]:80/d.xml", "http", "fe80::1", "eth0", 80},
      {"ftp://10.0.0.1/d.xml", "ftp", "10.0.0.1", "", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto parts = ParseUrl(tc.url);
    ASSERT_THAT(parts, Succeeds());
    EXPECT_EQ(parts->scheme, tc.scheme);
    EXPECT_EQ(parts->host, tc.host);
    EXPECT_EQ(parts->zone, tc.zone);
    EXPECT_EQ(parts->port, tc.port);
  }
}

}  // namespace
}  // namespace corvane::platform
