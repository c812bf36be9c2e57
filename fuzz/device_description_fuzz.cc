// A UPnP device description: XML fetched from the gateway, at most kMaxDescriptionBytes.
#include "gatewayinfo/internal/upnp.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::gatewayinfo::internal::kMaxDescriptionBytes;
  if (size > kMaxDescriptionBytes) return 0;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)corvane::gatewayinfo::internal::parseDescription(xml);
  return 0;
}
