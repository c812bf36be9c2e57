// Windows answers an ICMP echo through its ICMP service (IcmpSendEcho2) with a status and
// the reply's data instead of the message itself; this turns them into the probe's outcome
// with the codes and texts of the datagram-socket probe, so both read and classify alike.
#pragma once

#include "base/error.h"
#include "base/ip.h"

#include <cstdint>
#include <span>

namespace corvane::checks {

// `status` is an IP_STATUS value (ipexport.h). Success needs an echo whose data is exactly
// `nonce`; a timeout is IsTimeout with std::errc::timed_out; unreachable destinations carry
// std::errc::network_unreachable or std::errc::host_unreachable.
[[nodiscard]] Expected<void> echoOutcome(const IpAddr& addr, uint32_t status,
                                         std::span<const uint8_t> data,
                                         std::span<const uint8_t> nonce);

}  // namespace corvane::checks
