#include "bench/loopback_peers.h"

#include "base/errors.h"
#include "testing/loopback_env.h"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace corvane::bench {
namespace {

const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);

testing::TestResponse json(int status, std::string body) {
  testing::TestResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The agent API as far as a running agent needs it: every batch accepted, every heartbeat
// answered "unclaimed" with no configuration to fetch.
testing::TestResponse serviceAnswer(const testing::TestRequest& r) {
  constexpr std::string_view kPrefix = "/api/agent/v1";
  std::string_view path = r.target;
  // "/api/agent/v1/checks" is matched as "/checks". The comparison is exact, so a target with a
  // query string gets the 404.
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  if (path == "/checks" || path == "/events") {
    return json(200, R"({"request_id":"r","accepted":1,"duplicate":false})");
  }
  if (path == "/heartbeat") {
    return json(200, R"({"claim_status":"unclaimed","desired_config_revision":0,)"
                     R"("poll_interval_seconds":0})");
  }
  return json(404, R"({"code":"not_found","message":"no such endpoint"})");
}

}  // namespace

Expected<std::unique_ptr<TcpSink>> TcpSink::Start() {
  auto sock = platform::Socket::Open(platform::AddressFamily::kIPv4, platform::SocketType::kStream,
                                     platform::Protocol::kTCP);
  if (!sock) return Unexpected(sock.error());
  std::unique_ptr<TcpSink> sink(new TcpSink());
  sink->listener_ = std::move(*sock);
  // Port 0 lets the kernel pick a free port, which LocalAddr reads back once the socket is bound.
  if (auto ok = sink->listener_.Bind({kLoopback, 0}); !ok) return Unexpected(ok.error());
  if (auto ok = sink->listener_.Listen(4096); !ok) return Unexpected(ok.error());
  auto local = sink->listener_.LocalAddr();
  if (!local) return Unexpected(local.error());
  sink->port_ = local->port;
  // The thread holds the plain pointer, which stays valid when the unique_ptr is moved to the
  // caller; the destructor joins the thread before the object goes.
  sink->acceptor_ = std::thread([s = sink.get()] {
    for (;;) {
      auto conn = s->listener_.Accept();
      if (!conn && Is(conn.error(), ErrClosed)) return;
      // An accepted connection closes as it goes out of scope.
    }
  });
  return sink;
}

TcpSink::~TcpSink() {
  // Closing comes first: it makes Accept report ErrClosed, the one way out of the accept loop, and
  // join would otherwise wait forever.
  listener_.Close();
  if (acceptor_.joinable()) acceptor_.join();
}

PeerPorts Peers::Ports() const {
  // Follows the field order of PeerPorts and needs all four peers running, as after a successful
  // StartPeers.
  return {https->Port(), tcp->Port(), dns->Endpoint().port, service->Port()};
}

// Each peer moves into p as soon as it is up, so an early return destroys those already started.
// The error is wrapped with the name of the peer that failed.
Expected<Peers> StartPeers(const testing::TestCertificates& certs) {
  Peers p;
  auto https = testing::TestHttpServer::Start(
      [](const testing::TestRequest&) {
        testing::TestResponse r;
        r.status = 204;
        return r;
      },
      &certs);
  if (!https) return Unexpected(Wrap(https.error(), "https peer"));
  p.https = std::move(*https);
  auto tcp = TcpSink::Start();
  if (!tcp) return Unexpected(Wrap(tcp.error(), "tcp peer"));
  p.tcp = std::move(*tcp);
  auto dns = testing::DnsResponder::Start(kLoopback);
  if (!dns) return Unexpected(Wrap(dns.error(), "dns peer"));
  p.dns = std::move(*dns);
  p.dns->SetScript({testing::DnsResponder::Mode::kAnswer, {kLoopback}});
  auto service = testing::TestHttpServer::Start(serviceAnswer, &certs);
  if (!service) return Unexpected(Wrap(service.error(), "service peer"));
  p.service = std::move(*service);
  return p;
}

// Call it while the process has a single thread: fork copies only the calling thread, and a lock
// held by another would stay locked in the child. The peers start after the fork so that their
// threads and CPU time belong to the child.
Expected<std::unique_ptr<PeerProcess>> PeerProcess::Start(const testing::TestCertificates& certs) {
  int ports_pipe[2];
  int hold_pipe[2];
  if (pipe(ports_pipe) != 0) return Unexpected(Error::FromErrno(errno, "pipe"));
  if (pipe(hold_pipe) != 0) return Unexpected(Error::FromErrno(errno, "pipe"));
  const pid_t child = fork();
  if (child < 0) return Unexpected(Error::FromErrno(errno, "fork"));
  if (child == 0) {
    close(ports_pipe[0]);
    // If the child kept this write end, its own read on hold_pipe below would never reach end of
    // file.
    close(hold_pipe[1]);
    // Also ends the child if the parent dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto peers = StartPeers(certs);
    if (!peers) {
      fmt::print(stderr, "peers: {}\n", peers.error().Text());
      // _exit skips the exit handlers and stdio buffers copied from the parent, which would
      // otherwise run or be flushed twice.
      _exit(1);
    }
    const PeerPorts p = peers->Ports();
    // One line such as "40001 40002 40003 40004"; the parent extracts the ports in this same
    // order.
    const std::string line = fmt::format("{} {} {} {}\n", p.https, p.tcp, p.dns, p.service);
    if (write(ports_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      _exit(1);
    }
    close(ports_pipe[1]);
    char c;
    // Blocks until the parent's end of the pipe is closed, as nothing is written to it.
    while (read(hold_pipe[0], &c, 1) > 0) {
    }
    // The peers' threads are not joined: the process ends here as a whole.
    _exit(0);
  }
  // The read loop below ends only when every write end is closed, this copy included.
  close(ports_pipe[1]);
  close(hold_pipe[0]);
  // Made before the ports are read, so that the failure return below still closes the pipe and
  // reaps the child.
  std::unique_ptr<PeerProcess> process(new PeerProcess());
  process->hold_ = hold_pipe[1];
  process->child_ = child;
  std::string text;
  char buf[128];
  ssize_t n;
  while ((n = read(ports_pipe[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(ports_pipe[0]);
  std::istringstream in(text);
  PeerPorts& p = process->ports_;
  // A child that failed before writing leaves the text empty, so the first extraction fails.
  if (!(in >> p.https >> p.tcp >> p.dns >> p.service)) {
    return Unexpected(Error("the peer process did not start"));
  }
  return process;
}

PeerProcess::~PeerProcess() {
  // End of file on this pipe lets the child leave its read and exit; waiting before closing would
  // block forever.
  close(hold_);
  waitpid(child_, nullptr, 0);
}

checks::Config CheckConfig(const PeerPorts& ports) {
  checks::Config cfg;
  cfg.timeout = std::chrono::seconds(5);
  cfg.ping_targets = {kLoopback};
  cfg.tcp_targets = {fmt::format("127.0.0.1:{}", ports.tcp)};
  cfg.dns_hostname = "probe.test";
  cfg.public_resolver = kLoopback;
  // Uses the name "localhost", which HostResolver answers itself, where ServiceURL uses the
  // address. The 204 expected below is what the HTTPS peer sends to every request.
  cfg.https_target = fmt::format("https://localhost:{}/generate_204", ports.https);
  cfg.https_expect_status = 204;
  return cfg;
}

namespace {

class HostResolver final : public checks::Resolver {
 public:
  explicit HostResolver(std::unique_ptr<checks::Resolver> dns) : dns_(std::move(dns)) {}
  Expected<std::vector<IpAddr>> LookupHost(const Token& token,
                                           std::string_view host) const override {
    if (host == "localhost") return std::vector<IpAddr>{kLoopback};
    return dns_->LookupHost(token, host);
  }

 private:
  std::unique_ptr<checks::Resolver> dns_;
};

}  // namespace

checks::Facilities CheckFacilities(const PeerPorts& ports, const std::string& ca_pem) {
  checks::Facilities f = checks::DefaultFacilities();
  const AddrPort dns{kLoopback, ports.dns};
  // The requested server address is ignored: the DNS peer listens on a port of its own choosing,
  // so lookups for any resolver are sent there. The address is captured by value because the
  // lambda outlives this call.
  f.resolver_for = [dns](const IpAddr&, Duration timeout) {
    return checks::NewStubResolver(dns, timeout);
  };
  // The host's resolver as the peers see it: "localhost" is the host's own name (a DNS
  // library never asks a server for it), every other name goes to the DNS peer.
  f.system_resolver = [dns]() -> std::unique_ptr<checks::Resolver> {
    return std::make_unique<HostResolver>(checks::NewStubResolver(dns, std::chrono::seconds(5)));
  };
  std::shared_ptr<platform::TrustStore> roots;
  // Loaded once here and shared by every transport made below, which keeps the cost of parsing the
  // roots out of each check.
  if (auto loaded = platform::TrustStore::FromPem(ca_pem, true)) roots = *loaded;
  f.new_transport = [roots](platform::HttpClientOptions options) {
    options.trust_roots = roots;
    return std::make_unique<platform::HttpClient>(std::move(options));
  };
  return f;
}

telemetry::ClientOptions ServiceClientOptions(const std::string& ca_pem) {
  telemetry::ClientOptions options;
  if (auto roots = platform::TrustStore::FromPem(ca_pem, false)) options.trust_roots = *roots;
  return options;
}

std::string ServiceURL(const PeerPorts& ports) {
  return fmt::format("https://127.0.0.1:{}", ports.service);
}

void ClearProxyEnvironment() {
  // unsetenv is not safe beside threads reading the environment, so this runs before any are
  // started.
  for (const char* v : corvane::testing::LoopbackEnv::kProxyVariables) {
    unsetenv(v);
  }
}

// The records depend only on n, so runs compare like with like. The kinds repeat every 8 records:
// of 500, 63 are "gateway" and 62 are failures.
std::vector<protocol::CheckRecord> RealisticRecords(int n) {
  std::vector<protocol::CheckRecord> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Timestamp at = Timestamp::FromUnix(1'798'761'600 + i, 123'456'789);
    // Latency runs from 12.25 to 28.25 in steps of 1; record 20 gets 12.25 + 3 = 15.25. The
    // gateway and failed cases overwrite it.
    protocol::CheckRecord r{.status = "ok", .latency_ms = 12.25 + i % 17, .occurred_at = at};
    switch (i % 8) {
      case 0:
        r.check_type = "gateway";
        r.target = "192.168.1.1";
        r.latency_ms = 0.8;
        break;
      case 1:
      case 2:
        r.check_type = "icmp";
        // Case 1 is always odd and case 2 always even, so each target gets one of the two.
        r.target = i % 2 ? "1.1.1.1" : "8.8.8.8";
        break;
      case 3:
        r.check_type = "tcp";
        r.target = "1.1.1.1:443";
        break;
      case 4:
        r.check_type = "dns";
        r.target = "probe.test via 192.168.1.1";
        r.detail = protocol::StringMap{{"answers", "93.184.216.34,2606:2800:220:1::248"}};
        break;
      case 5:
        r.check_type = "https";
        r.target = "https://connectivity.test/generate_204";
        r.detail = protocol::StringMap{{"http_status", "204"}};
        break;
      case 6:
        r.check_type = "https";
        r.target = "https://connectivity.test/generate_204";
        r.detail = protocol::StringMap{{"http_status", "204"},     {"dns_ms", "3.210"},
                                       {"connect_ms", "11.502"},   {"tls_ms", "24.877"},
                                       {"ttfb_ms", "40.133"},      {"total_ms", "41.002"},
                                       {"captive_portal", "false"}};
        break;
      default:
        r.check_type = "tcp";
        r.target = "8.8.8.8:53";
        r.status = "failed";
        r.latency_ms = 0;
        r.error_category = "timeout";
        r.detail = protocol::StringMap{
            {"error", "connect 8.8.8.8:53: deadline exceeded after 5s: operation timed out"}};
        break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::bench
