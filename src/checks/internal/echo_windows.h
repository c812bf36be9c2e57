// How the Windows echo engine reads the service's answer to one request; a function of the
// reply alone, so that tests can script what the service would have written.
#pragma once

#include "base/ip.h"
#include "base/time.h"
#include "checks/echo.h"
#include "checks/internal/icmp_service_windows.h"

#include <cstdint>
#include <optional>

namespace corvane::checks {

// The event for the request to `target` with `seq`, answered by `reply` and seen at `seen`:
// an echo reply (IP_SUCCESS), Time Exceeded (IP_TTL_EXPIRED_TRANSIT, from the router that
// dropped it), Destination Unreachable, or nothing when no answer came in time.
std::optional<EchoEvent> echoEventOfReply(const IpAddr& target, uint16_t seq,
                                          const ServiceReply& reply, MonoTime seen);

}  // namespace corvane::checks
