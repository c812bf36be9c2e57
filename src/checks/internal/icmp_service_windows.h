// Windows' ICMP service (IcmpSendEcho2), as the one-shot probe and the echo engine both use
// it: the size of a reply buffer, and reading what the service wrote into one.
#pragma once

#include "base/ip.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::checks {

// Room for the reply structure, the echoed data, an ICMP error's quoted header and the
// status block the service appends.
size_t replyBufferSize(size_t data_size);

// What a completed request's reply buffer holds. When it holds no reply (IcmpParseReplies
// found none), `parsed` is false and `status` is the IP_STATUS the service gave instead.
struct ServiceReply {
  bool parsed = false;
  uint32_t status = 0;  // IP_STATUS (ipexport.h)
  IpAddr from;          // the replier: the target, or the router whose error this is
  std::span<const uint8_t> data;
};

// Reads the first reply in `buffer`. Data that does not lie inside the buffer is ignored.
ServiceReply readServiceReply(std::span<uint8_t> buffer);

// An IPv4 address in the service's form (network byte order in a 32-bit value) and back.
uint32_t toServiceAddr(const IpAddr& addr);
IpAddr fromServiceAddr(uint32_t addr);

}  // namespace corvane::checks
