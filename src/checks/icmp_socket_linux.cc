/*
 * Opens the unprivileged ICMP socket and turns a failed open or bind, or a send refused for lack
 * of permission, into the unsupported error.
 */
#include "checks/internal/icmp.h"
#include "checks/internal/icmp_socket.h"

namespace corvane::checks {

Expected<platform::Socket> openICMPSocket() {
  auto opened = platform::Socket::Open(platform::AddressFamily::kIPv4,
                                       platform::SocketType::kDatagram, platform::Protocol::kICMP);
  if (!opened) return Unexpected(icmpUnavailable(opened.error()));
  // Port 0 leaves the choice of echo identifier to the kernel.
  if (auto bound = opened->Bind(AddrPort{IpAddr::V4(0, 0, 0, 0), 0}); !bound) {
    return Unexpected(icmpUnavailable(bound.error()));
  }
  return std::move(*opened);
}

Error sendFailure(Error err) {
  if (Is(err, std::errc::operation_not_permitted) || Is(err, std::errc::permission_denied)) {
    return icmpUnavailable(err);
  }
  return err;
}

}  // namespace corvane::checks
