// Prints what the host's network inspector reports, one fact per line, so that a script can
// compare it with the network it built. Arguments: addresses whose neighbour entry to ask.
#include "base/errors.h"
#include "platform/network_inspector.h"

#include <iostream>
#include <string>

namespace {

using corvane::Error;

// The suffix lets a script tell a host that lacks the feature from a query that failed for another
// reason.
std::string describe(const Error& err) {
  return "error: " + err.Text() +
         (corvane::Is(err, corvane::ErrUnsupported) ? " [unsupported]" : "");
}

}  // namespace

// A failed query is printed in place of its value and the exit status stays 0, so the caller must
// read the text to learn of failures.
int main(int argc, char** argv) {
  using namespace corvane;
  auto inspector = platform::NewInspector();
  Token token = Token::Background();

  std::cout << "resolvers:";
  if (auto resolvers = inspector->DNSResolvers(token)) {
    for (const IpAddr& r : *resolvers) std::cout << ' ' << r.ToString();
  } else {
    std::cout << ' ' << describe(resolvers.error());
  }
  std::cout << '\n';

  std::cout << "route: ";
  if (auto route = inspector->DefaultRoute(token)) {
    std::cout << route->interface_name << ' ' << route->gateway.ToString();
  } else {
    std::cout << describe(route.error());
  }
  std::cout << '\n';

  for (int i = 1; i < argc; ++i) {
    std::cout << "mac " << argv[i] << ": ";
    std::optional<IpAddr> addr = IpAddr::Parse(argv[i]);
    // A bad argument still gets its own line, and the loop goes on to the next one.
    if (!addr) {
      std::cout << "not an address\n";
      continue;
    }
    if (auto mac = inspector->GatewayMAC(token, *addr)) {
      std::cout << *mac;
    } else {
      std::cout << describe(mac.error());
    }
    std::cout << '\n';
  }

  auto interfaces = inspector->Interfaces(token);
  if (!interfaces) {
    std::cout << "interfaces: " << describe(interfaces.error()) << '\n';
    return 0;
  }
  // No boolalpha is set, so a bool flag prints as 1 or 0.
  for (const platform::InterfaceInfo& i : *interfaces) {
    std::cout << "interface " << i.name << " hw=" << i.hardware_addr << " mtu=" << i.mtu
              << " up=" << i.up << " loopback=" << i.loopback << " addrs=";
    // The comma goes before each address but the first; an interface without addresses ends its
    // line right after "addrs=".
    for (size_t k = 0; k < i.addrs.size(); ++k) {
      std::cout << (k > 0 ? "," : "") << i.addrs[k].ToString();
    }
    std::cout << '\n';
  }
  return 0;
}
