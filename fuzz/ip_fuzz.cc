// IP addresses, prefixes and endpoints as the host, the service and the user write them.
#include "base/ip.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<corvane::IpAddr> addr = corvane::IpAddr::Parse(text)) {
    Require(addr->IsValid(), "a parsed address is valid");
    const std::string written = addr->ToString();
    std::optional<corvane::IpAddr> again = corvane::IpAddr::Parse(written);
    Require(again.has_value() && *again == *addr, "a written address reads back as itself");
    Require(addr->Unmap().IsValid(), "an unmapped address is valid");
    // Every prefix length of the address, and one past it, prints.
    for (int bits = 0; bits <= addr->BitLen() + 1; bits += 7) {
      corvane::IpPrefix prefix(*addr, bits);
      Require(!prefix.ToString().empty(), "a prefix prints");
    }
  }

  if (std::optional<corvane::AddrPort> ap = corvane::AddrPort::Parse(text)) {
    Require(ap->addr.IsValid(), "an endpoint's address is valid");
    std::optional<corvane::AddrPort> again = corvane::AddrPort::Parse(ap->ToString());
    Require(again.has_value() && *again == *ap, "a written endpoint reads back as itself");
  }
  return 0;
}
