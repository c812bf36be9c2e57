// Loopback peers for benchmarks of the agent's runtime: an HTTPS target answering 204, a
// TCP port that accepts and closes, a DNS server answering 127.0.0.1, and the agent API,
// plus the check settings and facilities that send every probe to them. Nothing here
// reaches beyond 127.0.0.1.
#pragma once

#include "base/error.h"
#include "checks/checks.h"
#include "platform/socket.h"
#include "telemetry/client.h"
#include "testing/dns_responder.h"
#include "testing/http_test_server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace corvane::bench {

// Accepts connections and closes them at once; a connect check needs nothing more.
class TcpSink {
 public:
  [[nodiscard]] static Expected<std::unique_ptr<TcpSink>> Start();
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  uint16_t Port() const { return port_; }

 private:
  TcpSink() = default;

  platform::Socket listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

// Where the peers listen, all on 127.0.0.1.
struct PeerPorts {
  uint16_t https = 0;
  uint16_t tcp = 0;
  uint16_t dns = 0;
  uint16_t service = 0;
};

struct Peers {
  std::unique_ptr<testing::TestHttpServer> https;
  std::unique_ptr<TcpSink> tcp;
  std::unique_ptr<testing::DnsResponder> dns;
  std::unique_ptr<testing::TestHttpServer> service;

  PeerPorts Ports() const;
};

// Starts every peer; both HTTPS servers present certificates from `certs`.
[[nodiscard]] Expected<Peers> StartPeers(const testing::TestCertificates& certs);

// The peers in a child process, so that this process's CPU time and memory are the
// agent's own. Start it before any thread: it forks. The child ends with this object, or
// with this process.
class PeerProcess {
 public:
  [[nodiscard]] static Expected<std::unique_ptr<PeerProcess>> Start(
      const testing::TestCertificates& certs);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const PeerPorts& Ports() const { return ports_; }

 private:
  PeerProcess() = default;

  PeerPorts ports_;
  int hold_ = -1;  // the child runs until this pipe closes
  int child_ = -1;
};

// Check settings for the peers: one ping, one TCP target, the DNS server as the public
// resolver, the HTTPS target by the name "localhost".
checks::Config CheckConfig(const PeerPorts& ports);
// Every resolver, the host's included, asks the DNS peer; HTTPS trusts the host's roots and
// the test CA, loaded once and shared as the agent's own factory shares them.
checks::Facilities CheckFacilities(const PeerPorts& ports, const std::string& ca_pem);
// A service client's options that trust the test CA.
telemetry::ClientOptions ServiceClientOptions(const std::string& ca_pem);
std::string ServiceURL(const PeerPorts& ports);

// Proxy settings would send the HTTPS requests elsewhere; the benchmarks clear them for
// the whole process (the tests use testing::LoopbackEnv, which restores them).
void ClearProxyEnvironment();

// A batch of check records as a busy agent spools them: every kind, mostly "ok", some
// failures with their error text, detailed HTTPS results with their timings.
std::vector<protocol::CheckRecord> RealisticRecords(int n);

}  // namespace corvane::bench
