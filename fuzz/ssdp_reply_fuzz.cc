// An SSDP answer: a UDP datagram from whatever on the local network answers the search.
#include "gatewayinfo/internal/upnp.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)corvane::gatewayinfo::internal::parseSSDPLocation(payload);
  return 0;
}
