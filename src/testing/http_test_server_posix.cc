/*
 * Runs the test server on POSIX sockets, with OpenSSL for TLS. Start() binds a listener and
 * launches one acceptor thread, which polls for clients and gives each connection its own worker
 * thread. A worker reads requests one after another, records them, asks the handler for an answer
 * and writes it, until the exchange or the server ends. The threads share the stop flag, the open
 * descriptors, the recorded requests and the worker list under one mutex. Stop() sets the flag,
 * wakes whatever is blocked, then joins the acceptor before the workers.
 */
#include "base/ip.h"
#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace corvane::testing {

// Owns the context that each connection's session is made from. Freeing a null context does
// nothing, so a Tls not yet given one can be destroyed.
struct TestHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

std::optional<std::string> TestRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Names of different lengths compare unequal. The casts matter because std::tolower is
    // undefined for negative char values.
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

// Parses the PEM pair from memory into a new context, which the caller then owns.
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
  // The context holds its own references once the two calls above succeed, so these are dropped on
  // success and failure alike; both functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    return Unexpected(Error("test server: certificate not usable"));
  }
  return ctx;
}

// Reads and writes over the plain socket or its TLS session.
class Conn {
 public:
  // Takes over `ssl`, which is null for plain HTTP; `fd` is only borrowed and is closed by
  // serve().
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A result of zero or less means the connection is over: an orderly end gives 0 on a plain
  // socket, while TLS reports every end or failure as -1.
  ssize_t read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  bool write(std::string_view data) {
    // One call may take only part of the data, so the loop goes on with the rest until nothing is
    // left or the peer is gone.
    while (!data.empty()) {
      ssize_t w;
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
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
    // Clients act on the number, not the phrase, so a code not listed still makes a well-formed
    // status line.
    default:
      return "Status";
  }
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  // Borrows TestRequest::Header() so that response headers are matched without regard to case too.
  TestRequest probe;
  probe.headers = headers;
  return probe.Header(name).has_value();
}

}  // namespace

Expected<std::unique_ptr<TestHttpServer>> TestHttpServer::Start(TestHandler handler,
                                                                const TestCertificates* tls,
                                                                std::string address) {
  // TLS writes go through write(), which raises SIGPIPE when a client has already hung up,
  // as clients under test often have.
  std::signal(SIGPIPE, SIG_IGN);
  auto ip = IpAddr::Parse(address);
  if (!ip) return Unexpected(Error("test server: bad address " + address));
  std::unique_ptr<TestHttpServer> server(new TestHttpServer());
  server->handler_ = std::move(handler);
  // An IPv6 literal needs brackets in a URL to keep its colons apart from the port's: "::1"
  // becomes "[::1]".
  server->host_ = ip->Is6() ? "[" + address + "]" : address;
  if (tls != nullptr) {
    auto ctx = serverContext(*tls);
    if (!ctx) return Unexpected(ctx.error());
    server->tls_ = std::make_unique<Tls>();
    server->tls_->ctx = *ctx;
  }

  // Zeroed storage leaves the port at 0, which makes bind() pick a free one; getsockname() reads
  // it back below.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip->Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = ip->As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = ip->As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "test server: socket"));
  // Stored at once, so that the early returns below close it through the destructor.
  server->listen_fd_ = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    return Unexpected(Error::FromErrno(errno, "test server: listen"));
  }
  len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  server->port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (server->wake_fd_ < 0) return Unexpected(Error::FromErrno(errno, "test server: eventfd"));
  // Started last, as the thread reads the fields set above. The raw pointer stays valid because
  // the destructor joins the thread through Stop().
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

TestHttpServer::~TestHttpServer() {
  // The acceptor polls both descriptors, so it must be joined before they are closed.
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string TestHttpServer::Url(std::string_view path) const {
  // `path` is appended as given, so it needs its leading slash.
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) +
         std::string(path);
}

std::vector<TestRequest> TestHttpServer::Requests() const {
  // The copy is made under the lock, as workers may still be adding requests.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TestHttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Ends blocking reads and writes of every connection; each worker closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  // Nothing reads the eventfd, so it stays readable and the acceptor sees it even if it was not
  // yet in poll(). After a Start() that failed early there may be no eventfd and no thread to
  // join.
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof(one));
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    // With the acceptor gone no worker can be added. The list is moved out so that the joins run
    // without the lock, which each worker needs to finish.
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Small answers go out at once instead of waiting for the client's delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mu_);
    // A client can be accepted just as Stop() runs. Checked under the same lock, a connection is
    // either in open_fds_ before Stop() shuts those down, or is closed here without a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    int connection = ++connections_;
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void TestHttpServer::serve(int fd, int connection) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
  }
  {
    // This scope ends before the descriptor is closed, so the TLS session is freed while its
    // socket is still open.
    Conn conn(fd, ssl);
    // Holds bytes received but not yet used, and outlives each request: one read may bring part of
    // a head, or a whole request and the start of the next.
    std::string buffer;
    char chunk[16384];
    while (ok) {
      // One request: the head up to the empty line, then Content-Length bytes of body.
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = conn.read(chunk, sizeof(chunk));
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
      size_t sp2 = request_line.rfind(' ');
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
      // With fewer than two spaces the connection ends unanswered.
      if (sp1 == std::string_view::npos || sp2 <= sp1) break;
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        // `head` stops before the empty line, so the last header has no line break after it and
        // runs to the end of the text.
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
      // Drops the head and its 4-byte terminator; what remains is the start of the body.
      buffer.erase(0, head_end + 4);
      while (buffer.size() < body_len) {
        ssize_t n = conn.read(chunk, sizeof(chunk));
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
        // Recorded before the handler runs, so a request left hanging is listed too. The lock is
        // released first, which lets a handler call Requests() and lets connections be answered in
        // parallel.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }

      TestResponse response = handler_(request);
      auto waitForStop = [&] {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate makes this return at once if the server has already begun to stop.
        stopped_cv_.wait(lock, [&] { return stopping_; });
      };
      if (response.hang) {
        waitForStop();
        break;
      }
      std::string out;
      if (response.raw) {
        out = *response.raw;
      } else {
        out = "HTTP/1.1 " + std::to_string(response.status) + " " +
              std::string(reason(response.status)) + "\r\n";
        for (const auto& [n, v] : response.headers) out += n + ": " + v + "\r\n";
        // Added only if the handler framed the body in neither way, so a test can set a length
        // that differs from the body's.
        if (!hasHeader(response.headers, "Content-Length") &&
            !hasHeader(response.headers, "Transfer-Encoding")) {
          out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        }
        if (response.close) out += "Connection: close\r\n";
        out += "\r\n";
        // The client has been told of a body, say "Content-Length: 5", that never comes. If the
        // head cannot be written there is no one to keep waiting.
        if (response.hang_after_head) {
          if (conn.write(out)) waitForStop();
          break;
        }
        // A HEAD answer keeps the length of the body it leaves out.
        if (request.method != "HEAD") out += response.body;
      }
      // A raw answer may have no clear end, so nothing can follow it on the same connection.
      if (!conn.write(out) || response.close || response.raw ||
          request.Header("Connection") == "close") {
        break;
      }
    }
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  // Erased and closed under one lock: otherwise the system could reuse the number while it was
  // still listed, and Stop() would shut down an unrelated descriptor.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

}  // namespace corvane::testing
