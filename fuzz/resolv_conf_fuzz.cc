// The host's resolv.conf: written by DHCP clients and VPN software, read as text.
#include "base/ip.h"
#include "fuzz_check.h"
#include "platform/internal/resolv_conf.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const corvane::IpAddr& server : corvane::platform::internal::ParseResolvConf(text)) {
    corvane::fuzz::Require(server.IsValid(), "a name server's address is valid");
  }
  return 0;
}
