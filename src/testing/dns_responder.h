// A scripted DNS server on loopback for tests of resolvers: it answers A and AAAA questions
// from a list of addresses, or with NXDOMAIN, SERVFAIL or REFUSED, or not at all, or with a
// truncated UDP reply that sends the client to TCP, where it may trickle without end; UDP
// and TCP share one port. It records
// every question it receives.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "platform/socket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class DnsResponder {
 public:
  enum class Mode {
    kAnswer,       // the addresses of the script that match the question's type
    kNxDomain,     // rcode 3
    kServFail,     // rcode 2
    kRefused,      // rcode 5
    kSilent,       // no reply at all
    kTruncateUdp,  // UDP replies carry only the TC bit; TCP replies answer
    kTrickleTcp,   // as kTruncateUdp, but over TCP a reply of 65535 bytes that comes a byte
                   // every 20 ms and never ends
  };

  struct Script {
    Mode mode = Mode::kAnswer;
    std::vector<IpAddr> addrs;
  };

  struct Question {
    std::string name;  // lower case, without the final dot
    uint16_t type = 0;
    bool tcp = false;
  };

  // Listens on `addr` with a port chosen by the system.
  [[nodiscard]] static Expected<std::unique_ptr<DnsResponder>> Start(
      const IpAddr& addr = IpAddr::V4(127, 0, 0, 1));
  ~DnsResponder();

  AddrPort Endpoint() const { return endpoint_; }
  void SetScript(Script script);
  std::vector<Question> Questions() const;

 private:
  DnsResponder() = default;
  void ServeUdp();
  void AcceptTcp();
  void ServeTcp(platform::Socket* conn);
  // The reply to one query, or nothing (silence, or a query that cannot be read).
  std::vector<uint8_t> Reply(const std::vector<uint8_t>& query, bool tcp);
  bool trickling() const;

  AddrPort endpoint_;
  // Closing the sockets ends the threads' waits.
  platform::Socket udp_;
  platform::Socket listener_;
  mutable Mutex mu_;
  Script script_ GUARDED_BY(mu_);
  std::vector<Question> questions_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<platform::Socket>> conns_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;  // joined in the destructor
};

}  // namespace corvane::testing
