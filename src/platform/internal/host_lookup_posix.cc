#include "platform/internal/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace corvane::platform::internal {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// How long the host's resolver waits for its first server before it gives up on it: its
// "timeout" option, from resolv.conf or RES_OPTIONS.
std::chrono::milliseconds firstServerWait() {
  struct __res_state state {};
  int retrans = 5;
  if (res_ninit(&state) == 0) {
    if (state.retrans > 0) retrans = state.retrans;
    res_nclose(&state);
  }
  return std::chrono::seconds(retrans);
}

void describeFailure(int rc, int sys_errno, std::chrono::steady_clock::duration took,
                     HostLookup& out) {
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
      // The same code for servers that did not answer and for servers that answered with a
      // failure (SERVFAIL, REFUSED). Only the first can take as long as the resolver waits
      // for a server; a little is left off for the resolver's own rounding.
      out.reason = "temporary failure in name resolution";
      out.timed_out = took >= firstServerWait() * 9 / 10;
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
  const auto began = std::chrono::steady_clock::now();
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  int sys_errno = errno;
  HostLookup out;
  if (rc != 0) {
    describeFailure(rc, sys_errno, std::chrono::steady_clock::now() - began, out);
    return out;
  }
  out.addrs = addressesOf(res);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace corvane::platform::internal
