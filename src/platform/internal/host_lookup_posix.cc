#include "platform/internal/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace corvane::platform::internal {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

void describeFailure(int rc, int sys_errno, HostLookup& out) {
  out.failed = true;
  switch (rc) {
    case EAI_NONAME:
      out.reason = "no such host";
      out.not_found = true;
      return;
    case EAI_NODATA:
      out.reason = "no address records";
      return;
    case EAI_AGAIN:
      // What the host's resolver reports when its servers did not answer in time.
      out.reason = "temporary failure in name resolution";
      out.timed_out = true;
      return;
    case EAI_SYSTEM:
      out.reason = std::error_code(sys_errno, std::generic_category()).message();
      return;
    default:
      out.reason = lowerFirst(::gai_strerror(rc));
      return;
  }
}

}  // namespace

HostLookup lookupWithHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  int sys_errno = errno;
  HostLookup out;
  if (rc != 0) {
    describeFailure(rc, sys_errno, out);
    return out;
  }
  out.addrs = addressesOf(res);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace corvane::platform::internal
