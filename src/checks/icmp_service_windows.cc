#include "checks/internal/icmp_service_windows.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <array>
#include <cstring>

namespace corvane::checks {

size_t replyBufferSize(size_t data_size) { return sizeof(ICMP_ECHO_REPLY) + data_size + 8 + 64; }

ServiceReply readServiceReply(std::span<uint8_t> buffer) {
  ServiceReply out;
  if (buffer.size() < sizeof(ICMP_ECHO_REPLY)) return out;
  DWORD replies = ::IcmpParseReplies(buffer.data(), static_cast<DWORD>(buffer.size()));
  DWORD error = ::GetLastError();
  ICMP_ECHO_REPLY reply;
  std::memcpy(&reply, buffer.data(), sizeof(reply));
  if (reply.Address != 0) out.from = fromServiceAddr(reply.Address);
  if (replies == 0) {
    // Which statuses count as "no reply" is the service's choice; an error it names in the
    // reply (a router's TTL expiry) keeps the router's address either way.
    out.status = error >= IP_STATUS_BASE || reply.Status < IP_STATUS_BASE ? error : reply.Status;
    return out;
  }
  out.parsed = true;
  out.status = reply.Status;
  const auto* begin = static_cast<const uint8_t*>(reply.Data);
  const uint8_t* lo = buffer.data();
  const uint8_t* hi = buffer.data() + buffer.size();
  if (begin != nullptr && begin >= lo && begin <= hi && reply.DataSize <= size_t(hi - begin)) {
    out.data = std::span<const uint8_t>(begin, reply.DataSize);
  }
  return out;
}

uint32_t toServiceAddr(const IpAddr& addr) {
  uint32_t dest = 0;
  auto bytes = addr.Unmap().As4();
  std::memcpy(&dest, bytes.data(), 4);
  return dest;
}

IpAddr fromServiceAddr(uint32_t addr) {
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &addr, 4);
  return IpAddr::V4(bytes);
}

}  // namespace corvane::checks
