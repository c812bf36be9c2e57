#include "platform/http_client.h"

#include "base/errors.h"
#include "platform/dns_error.h"
#include "platform/host_lookup.h"
#include "platform/socket.h"
#include "testing/error_matchers.h"
#include "testing/fake_clock.h"
#include "testing/host_quirks.h"
#include "testing/http_test_server.h"
#include "testing/loopback_env.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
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
  // Tests talk to loopback only, whatever the environment says about proxies.
  static void SetUpTestSuite() {
    auto env = testing::LoopbackEnv::Create();
    ASSERT_THAT(env, Succeeds());
    env_ = env->release();
    certs_ = env_->Certs();
    auto roots = TrustStore::FromPem(certs_->ca_pem, false);
    ASSERT_THAT(roots, Succeeds());
    roots_ = new std::shared_ptr<TrustStore>(*roots);
  }
  static void TearDownTestSuite() {
    delete roots_;
    roots_ = nullptr;
    delete env_;
    env_ = nullptr;
    certs_ = nullptr;
  }

  std::unique_ptr<TestHttpServer> serve(testing::TestHandler handler, bool tls = false) {
    auto server = TestHttpServer::Start(std::move(handler), tls ? certs_ : nullptr);
    EXPECT_THAT(server, Succeeds());
    return std::move(*server);
  }

  // Names under "localhost" are loopback whatever the host's resolver makes of them;
  // everything else goes to the host's resolver.
  static Expected<std::vector<IpAddr>> loopbackNames(const Token& token, std::string_view host) {
    std::string name(host);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "localhost" || name.ends_with(".localhost")) return {{IpAddr::V4(127, 0, 0, 1)}};
    return LookupHost(token, host);
  }

  template <typename Tweak>
  HttpClient client(Tweak tweak) {
    HttpClientOptions options;
    options.trust_roots = *roots_;
    options.resolve = loopbackNames;
    tweak(options);
    return HttpClient(std::move(options));
  }
  HttpClient client() {
    return client([](HttpClientOptions&) {});
  }

  static testing::LoopbackEnv* env_;
  static const TestCertificates* certs_;
  static std::shared_ptr<TrustStore>* roots_;
};

testing::LoopbackEnv* HttpClientTest::env_ = nullptr;
const TestCertificates* HttpClientTest::certs_ = nullptr;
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

TEST_F(HttpClientTest, BodyLimitByStatus) {
  const std::string body(10000, 'b');
  auto server =
      serve([&](const TestRequest& r) { return reply(std::stoi(r.target.substr(1)), body); });
  struct Case {
    int status;
    std::optional<size_t> limit_unless_200;
    size_t want_size;
  };
  const Case cases[] = {
      {200, 100, 6000},
      {201, 100, 100},
      {500, 100, 100},
      {500, std::nullopt, 6000},
  };
  HttpClient c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    HttpRequest req = get(server->Url("/" + std::to_string(tc.status)));
    req.max_body_bytes = 6000;
    req.max_body_bytes_unless_200 = tc.limit_unless_200;
    auto resp = c.Do(Token::Background(), req);
    ASSERT_THAT(resp, Succeeds());
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->body.size(), tc.want_size);
    EXPECT_TRUE(resp->body_truncated);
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
  EXPECT_THAT(
      c.Do(Token::Background(), get(server->Url("/loop"))),
      FailsWithText(fmt::format("GET {}: stopped after 5 redirects", server->Url("/loop"))));
  EXPECT_EQ(c.Options().max_redirects, 5);
}

TEST_F(HttpClientTest, RedirectToSubdomainKeepsCredentials) {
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

TEST_F(HttpClientTest, CredentialsFollowOnlyToTheirOriginOrBelowIt) {
  // Every server answers /to?u=URL with a redirect to URL and anything else with the
  // credentials it received.
  auto answer = [](const TestRequest& r) {
    if (r.target.starts_with("/to?u=")) return redirect(302, r.target.substr(6));
    return reply(200,
                 r.Header("Authorization").value_or("-") + " " + r.Header("Cookie").value_or("-"));
  };
  auto plain = serve(answer);
  auto other_port = serve(answer);
  auto tls = serve(answer, true);
  auto tls_other_port = serve(answer, true);
  const std::string port = std::to_string(plain->Port());

  struct Case {
    std::string_view name;
    std::string start;
    std::string want;
  };
  const Case cases[] = {
      {"same origin", plain->Url("/to?u=/end"), "secret c=1"},
      {"same origin over TLS", tls->HostUrl("/to?u=/end"), "secret c=1"},
      {"a host below", "http://localhost:" + port + "/to?u=http://api.LOCALHOST:" + port + "/end",
       "secret c=1"},
      {"another host", plain->Url("/to?u=http://localhost:" + port + "/end"), "- -"},
      {"another port", plain->Url("/to?u=" + other_port->Url("/end")), "- -"},
      {"another port over TLS", tls->HostUrl("/to?u=" + tls_other_port->HostUrl("/end")), "- -"},
      {"a host below on another port",
       "http://localhost:" + port +
           "/to?u=" + "http://api.localhost:" + std::to_string(other_port->Port()) + "/end",
       "- -"},
      {"dropped for good, even back home",
       plain->Url("/to?u=" + other_port->Url("/to?u=" + plain->Url("/end"))), "- -"},
  };
  HttpClient c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpRequest req = get(tc.start);
    req.headers = {{"Authorization", "secret"}, {"Cookie", "c=1"}};
    auto resp = c.Do(Token::Background(), req);
    ASSERT_THAT(resp, Succeeds());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, tc.want);
  }

  // Leaving https for http is no redirect to follow at all: nothing reaches the plain server.
  const size_t plain_requests = plain->Requests().size();
  const std::string down = tls->HostUrl("/to?u=" + plain->Url("/end"));
  HttpRequest req = get(down);
  req.headers = {{"Authorization", "secret"}};
  EXPECT_THAT(c.Do(Token::Background(), req),
              FailsWithText(fmt::format("GET {}: redirect to {} refused: it leaves https for http",
                                        down, plain->Url("/end"))));
  EXPECT_EQ(plain->Requests().size(), plain_requests);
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
  EXPECT_GE(t.head, t.ttfb);
  EXPECT_GE(t.total, t.head);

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

  // A token on a fake clock ends the request when the test moves its clock past the
  // deadline, whatever the host's clock says.
  testing::FakeClock clock;
  CancelSource root(clock);
  CancelSource faked(root.token(), seconds(30));
  std::optional<Expected<HttpResponse>> faked_result;
  const size_t before = server->Requests().size();
  std::jthread requester([&] { faked_result = client().Do(faked.token(), get(hang)); });
  for (int i = 0; i < 3000 && server->Requests().size() == before; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  clock.Advance(seconds(30));
  requester.join();
  EXPECT_THAT(*faked_result, FailsWithText("GET " + hang + ": deadline exceeded"));
  EXPECT_TRUE(IsTimeout(faked_result->error()));

  // A lookup that does not answer: the client's limit ends it on the host's clock although
  // the caller's token is on a clock that stands still; the token's end ends it too.
  auto silent = [](const Token& t, std::string_view) -> Expected<std::vector<IpAddr>> {
    (void)t.SleepFor(seconds(60));
    return Unexpected(TokenError(t, "lookup"));
  };
  auto looked_up = client([&](auto& o) {
                     o.timeout = milliseconds(100);
                     o.resolve = silent;
                   }).Do(faked.token(), get("https://server.test/"));
  EXPECT_TRUE(!looked_up && IsTimeout(looked_up.error()));
  CancelSource stopped(root.token());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stopped.Cancel();
  });
  EXPECT_THAT(
      client([&](auto& o) { o.resolve = silent; }).Do(stopped.token(), get("https://server.test/")),
      FailsWithText("GET https://server.test/: operation cancelled"));

  // Once the head is in, a limit only shortens the body and the response still arrives.
  auto slow = client([](auto& o) {
                o.timeout = milliseconds(200);
              }).Do(Token::Background(), get(server->Url("/slow-body")));
  ASSERT_THAT(slow, Succeeds());
  EXPECT_EQ(slow->status, 200);
  ASSERT_TRUE(slow->body_error.has_value());
  EXPECT_TRUE(IsTimeout(*slow->body_error));
}

// Peers that never finish their answer, trickling it or flooding it: the request ends at
// its time limit or at a size bound, never later, and holds no more than the bound.
TEST_F(HttpClientTest, PeersThatNeverFinishAreCutOff) {
  auto endless = [](std::optional<std::string> raw, std::string piece, milliseconds every,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestResponse r;
    r.raw = std::move(raw);
    r.headers = std::move(headers);
    r.trickle = std::move(piece);
    r.trickle_every = every;
    return r;
  };
  const std::vector<std::pair<std::string, std::string>> kEndlessBody = {
      {"Content-Length", "1000000000000"}};
  const std::string kTooLarge = "response head too large (over 65536 bytes or 256 lines)";
  enum class Limit { kToken, kClientTimeout, kGenerous };
  struct Case {
    std::string_view name;
    TestResponse answer;
    Limit limit;
    std::optional<size_t> max_body_bytes;
    std::function<void(const Expected<HttpResponse>&, const std::string& url)> check;
  };
  auto fails_with = [](auto matcher) {
    return [matcher](const Expected<HttpResponse>& got, const std::string&) {
      EXPECT_THAT(got, matcher);
    };
  };
  auto head_too_large = [&](const Expected<HttpResponse>& got, const std::string& url) {
    EXPECT_THAT(got, FailsWithText("GET " + url + ": " + kTooLarge));
  };
  auto body_cut_by_time = [](const Expected<HttpResponse>& got, const std::string&) {
    ASSERT_THAT(got, Succeeds());
    EXPECT_EQ(got->status, 200);
    ASSERT_TRUE(got->body_error.has_value());
    EXPECT_TRUE(IsTimeout(*got->body_error));
  };
  const Case cases[] = {
      {"head trickled line by line, token deadline",
       endless("HTTP/1.1 200 OK\r\n", "X-Slow: y\r\n", milliseconds(20)), Limit::kToken,
       std::nullopt, fails_with(FailsWith(ErrDeadlineExceeded))},
      {"head trickled byte by byte, client limit",
       endless("HTTP/1.1 200 OK\r\nX-Slow: ", "y", milliseconds(20)), Limit::kClientTimeout,
       std::nullopt, fails_with(FailsWith(std::errc::timed_out))},
      {"body trickled, token deadline", endless(std::nullopt, "x", milliseconds(20), kEndlessBody),
       Limit::kToken, std::nullopt, body_cut_by_time},
      {"body trickled, client limit", endless(std::nullopt, "x", milliseconds(20), kEndlessBody),
       Limit::kClientTimeout, std::nullopt, body_cut_by_time},
      {"header lines without end",
       endless("HTTP/1.1 200 OK\r\n", "X-Flood: y\r\n", milliseconds(0)), Limit::kGenerous,
       std::nullopt, head_too_large},
      {"one header line without end",
       endless("HTTP/1.1 200 OK\r\nX-Long: ", std::string(1024, 'y'), milliseconds(0)),
       Limit::kGenerous, std::nullopt,
       [](const Expected<HttpResponse>& got, const std::string&) {
         // Cut by the size bound (ours, or libcurl's own for a single line), not by time.
         ASSERT_FALSE(got.has_value());
         EXPECT_FALSE(IsTimeout(got.error())) << got.error().Text();
       }},
      {"interim heads without end", endless("", "HTTP/1.1 100 Continue\r\n\r\n", milliseconds(0)),
       Limit::kGenerous, std::nullopt, head_too_large},
      {"a few headers too many",
       endless(
           "HTTP/1.1 200 OK\r\n" +
               [] {
                 std::string lines;
                 for (int i = 0; i < 300; ++i) lines += "X-Many: " + std::to_string(i) + "\r\n";
                 return lines;
               }() +
               "Content-Length: 0\r\n\r\n",
           "", milliseconds(0)),
       Limit::kGenerous, std::nullopt, head_too_large},
      {"body without end, read to its limit",
       endless(std::nullopt, std::string(4096, 'x'), milliseconds(0), kEndlessBody),
       Limit::kGenerous, 100'000,
       [](const Expected<HttpResponse>& got, const std::string&) {
         ASSERT_THAT(got, Succeeds());
         EXPECT_TRUE(got->body_truncated);
         EXPECT_EQ(got->body.size(), 100'000u);
         EXPECT_FALSE(got->body_error.has_value());
       }},
  };
  const Case* current = nullptr;
  auto server = serve([&](const TestRequest&) { return current->answer; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    const std::string url = server->Url("/");
    HttpRequest request = get(url);
    request.max_body_bytes = c.max_body_bytes;
    // The generous limits only keep a fault from hanging the test.
    CancelSource token(Token::Background(),
                       c.limit == Limit::kToken ? milliseconds(300) : seconds(60));
    HttpClient http = client([&](HttpClientOptions& o) {
      o.timeout = c.limit == Limit::kClientTimeout ? milliseconds(300) : seconds(60);
    });
    c.check(http.Do(token.token(), request), url);
  }
}

// A name every lookup answers with loopback, without asking the host's resolver.
Expected<std::vector<IpAddr>> everythingLoopback(const Token&, std::string_view) {
  return std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1)};
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
  // The proxy answers for the origin itself; the origin (the name stands for a closed
  // loopback port) is only reached when no_proxy exempts it.
  auto proxy = serve([](const TestRequest& r) { return reply(200, "via proxy " + r.target); });
  const std::string origin = "http://origin.test:1/x";
  auto http = client([](HttpClientOptions& o) { o.resolve = everythingLoopback; });
  ScopedEnv http_proxy("http_proxy", proxy->Url(""));
  auto resp = http.Do(Token::Background(), get(origin));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, "via proxy " + origin);

  ScopedEnv no_proxy("no_proxy", "origin.test");
  EXPECT_THAT(http.Do(Token::Background(), get(origin)), FailsWith(std::errc::connection_refused));
}

// What a request carries for the server alone never reaches a proxy in clear text: over
// plain http the proxy reads the whole request.
TEST_F(HttpClientTest, CredentialsNeverCrossAProxyInClearText) {
  auto proxy = serve([](const TestRequest& r) { return reply(200, "via proxy " + r.target); });
  auto http = client([](HttpClientOptions& o) { o.resolve = everythingLoopback; });
  ScopedEnv http_proxy("http_proxy", proxy->Url(""));
  for (const HttpHeader& credential :
       {HttpHeader{"Authorization", "Secret s3cr3t"}, HttpHeader{"Cookie", "session=s3cr3t"}}) {
    SCOPED_TRACE(credential.name);
    HttpRequest request = get("http://origin.test:1/x");
    request.headers.push_back(credential);
    EXPECT_THAT(http.Do(Token::Background(), request),
                FailsWithText(fmt::format("GET http://origin.test:1/x: refused to send {} "
                                          "through proxy {} over plain http",
                                          credential.name, proxy->Url(""))));
  }
  EXPECT_THAT(proxy->Requests(), ::testing::IsEmpty());
  // Without credentials the proxy is used as before.
  EXPECT_THAT(http.Do(Token::Background(), get("http://origin.test:1/x")), Succeeds());
}

TEST_F(HttpClientTest, OnlyTheSchemesProxyVariablesCount) {
  // The name stands for the loopback server without being a loopback name, so the proxy
  // variables decide where the requests go.
  auto server = serve([](const TestRequest&) { return reply(200, "direct"); });
  auto http = client([](HttpClientOptions& o) { o.resolve = everythingLoopback; });
  const std::string url = fmt::format("http://origin.test:{}/", server->Port());
  // A proxy there would fail every request.
  const std::string closed = "http://127.0.0.1:1";
  ScopedEnv all_proxy("ALL_PROXY", closed);
  ScopedEnv all_proxy_lower("all_proxy", closed);
#ifndef _WIN32
  // Windows names its environment without regard to case: there HTTP_PROXY is http_proxy.
  ScopedEnv upper_http("HTTP_PROXY", closed);
#endif
  ScopedEnv https_proxy("HTTPS_PROXY", closed);
  auto resp = http.Do(Token::Background(), get(url));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->body, "direct");

  ScopedEnv http_proxy("http_proxy", closed);
  EXPECT_THAT(http.Do(Token::Background(), get(url)), FailsWith(std::errc::connection_refused));
  ScopedEnv no_proxy("NO_PROXY", "example.org, origin.test");
  EXPECT_THAT(http.Do(Token::Background(), get(url)), Succeeds());
}

// The names looked up and their failures: the server's lookup failure reaches the caller
// with the resolver's verdict; a proxy's lookup failure is not the server's.
TEST_F(HttpClientTest, NameLookupsGoThroughTheGivenResolver) {
  struct Asked {
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto asked = std::make_shared<Asked>();
  auto failing = [asked](DnsError verdict) {
    return [asked, verdict](const Token&, std::string_view host) -> Expected<std::vector<IpAddr>> {
      std::lock_guard<std::mutex> lock(asked->mu);
      asked->names.emplace_back(host);
      return Unexpected(DnsFailure("lookup " + std::string(host) + ": scripted", verdict));
    };
  };
  const DnsError kVerdicts[] = {{"", true, false}, {"", false, true}, {"", false, false}};
  for (const DnsError& verdict : kVerdicts) {
    SCOPED_TRACE(::testing::Message()
                 << "not found " << verdict.is_not_found << ", timeout " << verdict.is_timeout);
    asked->names.clear();
    HttpClient c = client([&](HttpClientOptions& o) { o.resolve = failing(verdict); });
    auto direct = c.Do(Token::Background(), get("https://server.test/"));
    ASSERT_FALSE(direct.has_value());
    EXPECT_THAT(direct, FailsWithText("GET https://server.test/: lookup server.test: scripted"));
    const auto* dns = As<DnsError>(direct.error());
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->is_not_found, verdict.is_not_found);
    EXPECT_EQ(dns->is_timeout, verdict.is_timeout);

    ScopedEnv proxy("HTTPS_PROXY", "http://proxy.test:3128");
    auto proxied = c.Do(Token::Background(), get("https://server.test/"));
    ASSERT_FALSE(proxied.has_value());
    EXPECT_EQ(As<DnsError>(proxied.error()), nullptr) << proxied.error().Text();
    EXPECT_EQ(IsTimeout(proxied.error()), verdict.is_timeout);
    EXPECT_THAT(proxied, FailsWithText("GET https://server.test/: proxy proxy.test: lookup "
                                       "proxy.test: scripted"));
    EXPECT_THAT(asked->names, ::testing::ElementsAre("server.test", "proxy.test"));
  }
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

  // A URL that does not parse shows no password either, whatever made it unreadable.
  using namespace std::string_view_literals;
  for (std::string_view url : {"http://user:s3cret@192.0.2.1:99999/"sv, "user:s3cret@192.0.2.1"sv,
                               "http://user:s3cret@[::1/"sv, "http://user:s3cret@host name/"sv,
                               "http://user:s3c/ret@192.0.2.1/"sv, "http://user:s3cret@h/\0"sv}) {
    SCOPED_TRACE(url);
    auto parsed = NewHttpRequest("GET", std::string(url));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error().Text(), ::testing::Not(::testing::HasSubstr("s3c")));
    EXPECT_THAT(parsed.error().Text(), ::testing::HasSubstr("user:xxxxx@"));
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

}  // namespace
}  // namespace corvane::platform
