// A received ICMPv4 message: anything on the path may send one to the echo socket. The same
// bytes also go through the echo engine's reading, once as a reply from the normal queue
// and once as the quoted request of a queued error.
#include "checks/internal/icmp.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::span<const uint8_t> bytes(data, size);
  (void)checks::parseICMPv4(bytes);
  platform::Message reply{.size = size, .from = AddrPort{IpAddr::V4(192, 0, 2, 1), 0}};
  (void)checks::echoEventOf(bytes, reply, 0x1234, MonoTime());
  platform::Message error = reply;
  error.error = platform::QueuedError{.icmp_type = 11, .offender = IpAddr::V4(198, 51, 100, 1)};
  (void)checks::echoEventOf(bytes, error, 0x1234, MonoTime());
  return 0;
}
