// A received ICMPv4 message: anything on the path may send one to the echo socket.
#include "checks/internal/icmp.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)corvane::checks::parseICMPv4(std::span<const uint8_t>(data, size));
  return 0;
}
