#include "platform/internal/host_lookup.h"
#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

namespace corvane::platform::internal {
namespace {

// Winsock's resolver reports through WSA codes; the texts are those of the POSIX resolver
// for the same outcome, so a record reads the same from either host.
void describeFailure(int rc, HostLookup& out) {
  out.failed = true;
  switch (rc) {
    case WSAHOST_NOT_FOUND:
      out.reason = "no such host";
      out.not_found = true;
      return;
    case WSANO_DATA:
      out.reason = "no address records";
      return;
    case WSATRY_AGAIN:
      out.reason = "temporary failure in name resolution";
      out.timed_out = true;
      return;
    default:
      out.reason = Error::FromWin32(static_cast<unsigned long>(rc), "").Text();
      return;
  }
}

}  // namespace

HostLookup lookupWithHost(const std::string& host) {
  HostLookup out;
  if (auto ok = platform::InitSockets(); !ok) {
    out.failed = true;
    out.reason = ok.error().Text();
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    describeFailure(rc, out);
    return out;
  }
  out.addrs = addressesOf(res);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace corvane::platform::internal
