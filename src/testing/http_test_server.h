// A small threaded HTTP/1.1 server for tests of the network code: it listens on a loopback
// port chosen by the system, answers each request through a scripted handler, and speaks
// TLS with a certificate made at test time by a throw-away CA.
#pragma once

#include "base/error.h"
#include "base/mutex.h"
#include "platform/socket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

// A CA and a server certificate it signed, valid for 127.0.0.1, ::1 and "localhost".
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;

  // Each call makes a new CA and key; their ECDSA signatures always have r and s of full
  // length (see HasFullLengthSignature).
  [[nodiscard]] static Expected<TestCertificates> Create();
};

// True when the certificate's ECDSA signature has r and s of the curve's full size. Wine
// refuses the others (about one signature in 128) when it checks a chain, so a test CA
// without it would fail a test now and then on that host only.
[[nodiscard]] bool HasFullLengthSignature(const std::string& cert_pem);

struct TestRequest {
  std::string method;
  std::string target;  // as on the request line, e.g. "/path?q=1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first connection the server accepted, and so on

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of a formed response when set (status, headers and body are ignored).
  std::optional<std::string> raw;
  // Never answer / answer the head and then never send the body; both end when the
  // server stops.
  bool hang = false;
  bool hang_after_head = false;
  // Close the connection after this response.
  bool close = false;
  // Once the answer above is out (with `raw`, the text as given, which may stop inside the
  // head), this text goes out again and again, `trickle_every` apart, until the client goes
  // away or the server stops: a peer that never finishes, slowly or, with no pause, as fast
  // as the client reads.
  std::string trickle;
  std::chrono::milliseconds trickle_every{20};
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestHttpServer {
 public:
  // Serves on `address` (an IPv4 or IPv6 literal) at a port chosen by the system; with
  // `tls`, speaks HTTPS with its certificate.
  [[nodiscard]] static Expected<std::unique_ptr<TestHttpServer>> Start(
      TestHandler handler, const TestCertificates* tls = nullptr,
      std::string address = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https with TLS.
  std::string Url(std::string_view path = "/") const;
  // The same with the host named "localhost". HTTPS tests that must pass on Windows use it:
  // Schannel matches only host names, not addresses, against a certificate checked with
  // a given CA.
  std::string HostUrl(std::string_view path = "/") const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Bytes of answers handed to the connections so far (before TLS): what a client that
  // stops reading at a limit can have been sent, give or take the sockets' buffers.
  size_t BytesSent() const { return bytes_sent_.load(); }
  std::vector<TestRequest> Requests() const;

  // Ends every connection and hanging answer, and joins the threads. Idempotent.
  void Stop();

 private:
  TestHttpServer() = default;
  void acceptLoop();
  void serve(platform::Socket* sock, int connection);

  TestHandler handler_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::string host_;
  uint16_t port_ = 0;
  platform::Socket listener_;
  std::atomic<int> connections_ = 0;
  std::atomic<size_t> bytes_sent_ = 0;

  mutable Mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Connections being served; Stop() closes them to end their waits.
  std::set<std::shared_ptr<platform::Socket>> open_ GUARDED_BY(mu_);
  std::vector<TestRequest> requests_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace corvane::testing
