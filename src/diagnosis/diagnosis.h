// Where is the fault? One word for everything a check cycle found, with a sentence a person
// can pass on and the findings that support it: this computer, the local network, the ISP's
// line, something beyond the ISP, DNS, a captive portal, TLS interception, or only the
// agent's service. A pure function of what the checks, a path round, the neighbour table and
// the agent's service said; it probes nothing itself.
#pragma once

#include "base/ip.h"
#include "checks/checks.h"
#include "checks/path.h"
#include "platform/network_inspector.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::diagnosis {

// The vocabulary, in order of precedence after kNone: when several faults fit, the first
// one wins.
enum class Word : uint8_t {
  kNone,                // nothing wrong
  kNoNetwork,           // no default route
  kGatewayUnreachable,  // neither the gateway nor anything beyond it answers
  kISPAccess,           // the gateway answers, nothing beyond it does
  kUpstream,            // the ISP's side answers, the public targets do not
  kDNSLocal,            // the host's resolver fails while the public one answers
  kDNS,                 // both resolvers fail while the internet answers by address
  kCaptivePortal,       // a portal answers the HTTPS check
  kTLSIntercepted,      // something in between answers TLS with an untrusted certificate
  kPartial,             // the internet is reachable but some public targets fail
  kServiceUnreachable,  // the internet works, the agent's service does not answer
};

// "none", "no_network", "gateway_unreachable", "isp_access", "upstream", "dns_local", "dns",
// "captive_portal", "tls_intercepted", "partial", "service_unreachable".
std::string_view ToText(Word word);
std::ostream& operator<<(std::ostream& out, Word word);

// What besides the cycle's results is known.
struct Context {
  // A path round toward the first public ping target, made after the cycle's probes.
  const checks::Path* path = nullptr;
  // The ISP's edge as remembered for the current gateway from earlier rounds.
  std::optional<IpAddr> isp_edge{};
  // The neighbour table's state of the gateway.
  std::optional<platform::NeighbourState> gateway_neighbour{};
  // The running agent's service: false when the last heartbeat and the last upload both
  // failed; nothing where no service is used, or nothing was sent yet.
  std::optional<bool> service_ok{};
};

struct Diagnosis {
  Word word = Word::kNone;
  // One sentence, ending in a full stop.
  std::string explanation{};
  // The findings that support the word, one short line each ("gateway 192.168.77.1:
  // failed, timeout", "path: hop 2 198.18.0.1 answers").
  std::vector<std::string> evidence{};

  bool operator==(const Diagnosis&) const = default;
};

Diagnosis Diagnose(const checks::CycleResult& cycle, const Context& context);

}  // namespace corvane::diagnosis
