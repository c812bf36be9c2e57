/*
 * Serves HTTP/1.1 to tests over plain sockets or TLS. An acceptor thread gives each connection its
 * own worker, which reads a request, records it, asks the handler for a response and writes that,
 * repeating until either side ends the connection. TLS runs through a custom BIO over the same
 * socket type, so closing a socket ends the waits of both kinds of connection. Stop and the
 * workers share the stop flag, the open sockets and the request list under one mutex; a condition
 * variable wakes workers whose responses hang or trickle.
 */
#include "testing/http_test_server.h"

#include "base/errors.h"
#include "base/ip.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace corvane::testing {

// Owns the context for the server's lifetime. SSL_CTX_free accepts null, so destruction before the
// context is set does no harm.
struct TestHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

std::optional<std::string> TestRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (std::ranges::equal(n, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

// Builds a TLS context from the PEM certificate and key; the caller owns the result. The context
// takes its own references to both, so the local ones are freed on success and failure alike, and
// both free functions accept null.
Expected<SSL_CTX*> serverContext(const TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Unexpected(Error("test server: SSL_CTX_new failed"));
  BIO* cert_bio = BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    return Unexpected(Error("test server: certificate not usable"));
  }
  return ctx;
}

// TLS records travel over our own sockets, so the server is the same on every host.
int bioWrite(BIO* bio, const char* data, int len) {
  auto* sock = static_cast<platform::Socket*>(BIO_get_data(bio));
  auto n = sock->Send(std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  return n ? static_cast<int>(*n) : -1;
}

int bioRead(BIO* bio, char* buf, int len) {
  auto* sock = static_cast<platform::Socket*>(BIO_get_data(bio));
  auto n = sock->Receive(std::span(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(len)));
  return n ? static_cast<int>(*n) : -1;
}

// OpenSSL flushes the BIO during the handshake and takes a zero result as failure, so flush must
// report success although nothing is buffered here.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Wraps a socket in a BIO without owning it: no destroy callback is set, so freeing the BIO leaves
// the socket open. The method table is built once, on first use, and shared by all connections.
BIO* socketBio(platform::Socket* sock) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, sock);
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return bio;
}

// Reads and writes over the plain socket or its TLS session.
class Conn {
 public:
  // Takes over the session, which may be null for plain HTTP, but not the socket, which must
  // outlive this object.
  Conn(platform::Socket* sock, SSL* ssl) : sock_(sock), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A plain connection gives 0 when the peer has closed it and -1 on error; over TLS both give -1.
  // Callers treat any result of zero or less as the end.
  long read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
      return r > 0 ? r : -1;
    }
    auto got = sock_->Receive(std::span(reinterpret_cast<uint8_t*>(buf), n));
    return got ? static_cast<long>(*got) : -1;
  }
  // Loops because one send may take only part of the data; true means that all of it was handed
  // over.
  bool write(std::string_view data) {
    while (!data.empty()) {
      size_t w = 0;
      if (ssl_ != nullptr) {
        int r =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
        if (r <= 0) return false;
        w = static_cast<size_t>(r);
      } else {
        auto sent =
            sock_->Send(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        if (!sent || *sent == 0) return false;
        w = *sent;
      }
      data.remove_prefix(w);
    }
    return true;
  }

 private:
  platform::Socket* sock_;
  SSL* ssl_;
};

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Borrows the lookup of TestRequest, so response headers are matched without regard to case too.
bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  TestRequest probe;
  probe.headers = headers;
  return probe.Header(name).has_value();
}

}  // namespace

Expected<std::unique_ptr<TestHttpServer>> TestHttpServer::Start(TestHandler handler,
                                                                const TestCertificates* tls,
                                                                std::string address) {
  auto ip = IpAddr::Parse(address);
  if (!ip) return Unexpected(Error("test server: bad address " + address));
  std::unique_ptr<TestHttpServer> server(new TestHttpServer());
  server->handler_ = std::move(handler);
  // A URL needs brackets around an IPv6 address, as in "[::1]", to keep its colons apart from the
  // one before the port.
  server->host_ = ip->Is6() ? "[" + address + "]" : address;
  if (tls != nullptr) {
    auto ctx = serverContext(*tls);
    if (!ctx) return Unexpected(ctx.error());
    server->tls_ = std::make_unique<Tls>();
    server->tls_->ctx = *ctx;
  }

  auto listener = platform::Socket::Open(
      ip->Is4() ? platform::AddressFamily::kIPv4 : platform::AddressFamily::kIPv6,
      platform::SocketType::kStream, platform::Protocol::kTCP);
  if (!listener) return Unexpected(Wrap(listener.error(), "test server"));
  server->listener_ = std::move(*listener);
  // Port 0 lets the system choose; the number is read back below for the URLs.
  if (auto ok = server->listener_.Bind({*ip, 0}); !ok) {
    return Unexpected(Wrap(ok.error(), "test server"));
  }
  if (auto ok = server->listener_.Listen(64); !ok) {
    return Unexpected(Wrap(ok.error(), "test server"));
  }
  auto bound = server->listener_.LocalAddr();
  if (!bound) return Unexpected(Wrap(bound.error(), "test server"));
  server->port_ = bound->port;
  // The acceptor starts last, because workers use the handler and the TLS context without a lock.
  // The raw pointer stays valid since the destructor joins the thread.
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) +
         std::string(path);
}

std::string TestHttpServer::HostUrl(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + "localhost:" + std::to_string(port_) +
         std::string(path);
}

std::vector<TestRequest> TestHttpServer::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

// The order matters: the flag goes up first, so that the acceptor registers nothing more, and the
// acceptor is joined before the workers are collected, which makes their list final. A repeated
// call returns at once.
void TestHttpServer::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Ends blocking reads and writes of every connection; each worker then leaves.
    for (const auto& sock : open_) sock->Close();
  }
  stopped_cv_.notify_all();
  listener_.Close();
  if (acceptor_.joinable()) acceptor_.join();
  // Workers are joined outside the lock, since each one takes it on its way out and would
  // otherwise wait forever.
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    auto accepted = listener_.Accept();
    if (!accepted) {
      if (Is(accepted.error(), ErrClosed)) return;
      continue;
    }
    // Small answers go out at once instead of waiting for the client's delayed ACK.
    (void)accepted->SetNoDelay(true);
    auto sock = std::make_shared<platform::Socket>(std::move(*accepted));
    // Checking the flag and registering the socket under one lock means Stop either closes this
    // connection or prevents its worker from starting.
    MutexLock lock(mu_);
    if (stopping_) return;
    open_.insert(sock);
    int connection = ++connections_;
    workers_.emplace_back([this, sock, connection] { serve(sock.get(), connection); });
  }
}

// Runs one connection to its end. Bytes read beyond the current request stay in `buffer`, so
// pipelined requests are answered in order.
void TestHttpServer::serve(platform::Socket* sock, int connection) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    BIO* bio = socketBio(sock);
    if (ssl == nullptr || bio == nullptr) {
      ok = false;
    } else {
      // The session takes ownership of the BIO. Passing the same one for reading and writing hands
      // over a single reference, so freeing the session frees it once.
      SSL_set_bio(ssl, bio, bio);
      ok = SSL_accept(ssl) == 1;
    }
  }
  {
    // This scope ends before the socket is closed, so the session, whose BIO points at the socket,
    // is freed first.
    Conn conn(sock, ssl);
    std::string buffer;
    char chunk[16384];
    while (ok) {
      // One request: the head up to the empty line, then Content-Length bytes of body.
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        long n = conn.read(chunk, sizeof(chunk));
        if (n <= 0) {
          ok = false;
          break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (!ok) break;
      TestRequest request;
      request.connection = connection;
      std::string_view head(buffer.data(), head_end);
      size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      size_t sp1 = request_line.find(' ');
      // The target is what lies between the first and the last space. In "GET /a HTTP/1.1" these
      // are at 3 and 6, which gives the two characters "/a"; a line with fewer than two spaces
      // ends the connection.
      size_t sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 <= sp1) break;
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      size_t body_len = 0;
      if (auto cl = request.Header("Content-Length")) body_len = std::stoul(*cl);
      // Drops the head and its four-byte terminator, so the buffer now begins with the body.
      buffer.erase(0, head_end + 4);
      while (buffer.size() < body_len) {
        long n = conn.read(chunk, sizeof(chunk));
        if (n <= 0) {
          ok = false;
          break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (!ok) break;
      request.body = buffer.substr(0, body_len);
      buffer.erase(0, body_len);
      {
        // Recorded before the handler runs, so a test can see a request whose response hangs.
        MutexLock lock(mu_);
        requests_.push_back(request);
      }

      TestResponse response = handler_(request);
      auto wait_for_stop = [&] {
        MutexLock lock(mu_);
        // The wait releases the mutex while it sleeps, so Stop can take it to set the flag.
        stopped_cv_.wait(lock.Native(), [&] {
          mu_.AssertHeld();
          return stopping_;
        });
      };
      if (response.hang) {
        wait_for_stop();
        break;
      }
      std::string out;
      if (response.raw) {
        out = *response.raw;
      } else {
        out = "HTTP/1.1 " + std::to_string(response.status) + " " +
              std::string(reason(response.status)) + "\r\n";
        for (const auto& [n, v] : response.headers) out += n + ": " + v + "\r\n";
        // Without a length or a transfer encoding, a client on a kept-open connection could not
        // tell where the body ends. A handler that sets either one keeps control of the framing.
        if (!hasHeader(response.headers, "Content-Length") &&
            !hasHeader(response.headers, "Transfer-Encoding")) {
          out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        }
        if (response.close) out += "Connection: close\r\n";
        out += "\r\n";
        if (response.hang_after_head) {
          if (conn.write(out)) wait_for_stop();
          break;
        }
        // A reply to HEAD keeps the length of the body but leaves out its bytes.
        if (request.method != "HEAD") out += response.body;
      }
      if (!conn.write(out)) break;
      bytes_sent_ += out.size();
      if (!response.trickle.empty()) {
        MutexLock lock(mu_);
        for (;;) {
          // The wait doubles as the pause between pieces and ends early when the server stops.
          if (stopped_cv_.wait_for(lock.Native(), response.trickle_every, [&] {
                mu_.AssertHeld();
                return stopping_;
              })) {
            break;
          }
          // The write may block on a slow client. Holding the mutex meanwhile would keep Stop from
          // closing the socket that unblocks it.
          lock.Native().unlock();
          const bool written = conn.write(response.trickle);
          lock.Native().lock();
          if (!written) break;
          bytes_sent_ += response.trickle.size();
        }
        break;
      }
      // After a raw response the connection ends, since its bytes may not frame a complete reply.
      if (response.close || response.raw || request.Header("Connection") == "close") break;
    }
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  sock->Close();
  MutexLock lock(mu_);
  // Removes the list's reference; the worker's own captured one keeps the socket alive until this
  // function has returned.
  std::erase_if(open_, [sock](const auto& s) { return s.get() == sock; });
}

}  // namespace corvane::testing
