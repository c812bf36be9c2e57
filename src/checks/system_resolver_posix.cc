// The host's own name resolution through getaddrinfo.
//
// getaddrinfo cannot be cancelled, and its own time limits come from the host's
// configuration, not from our token. So each lookup runs on a detached thread of its own and
// the caller waits for it only as long as the token allows; a lookup given up on finishes
// in the background and its result is dropped. The thread shares nothing with the caller
// but a reference-counted slot for the result (no statics, no logger), so it is harmless
// if it is still running when the process exits. A small cap on unfinished lookups keeps a
// resolver that hangs for good from piling up threads, one per check.
#include "base/errors.h"
#include "checks/internal/dns_failure.h"
#include "checks/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::checks {
namespace {

constexpr int kMaxUnfinished = 4;
// Trivially destructible, so a lookup thread may still touch it while the process exits.
std::atomic<int> unfinished{0};

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  std::vector<IpAddr> addrs;
};

void lookup(const std::shared_ptr<Slot>& slot, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  int sys_errno = errno;
  std::vector<IpAddr> addrs;
  if (rc == 0) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        addrs.push_back(IpAddr::V4(b));
      } else if (ai->ai_family == AF_INET6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        addrs.push_back(IpAddr::V6(b));
      }
    }
    ::freeaddrinfo(res);
  }
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->done = true;
    slot->rc = rc;
    slot->sys_errno = sys_errno;
    slot->addrs = std::move(addrs);
  }
  slot->cv.notify_all();
}

struct Flags {
  bool not_found = false;
  bool timed_out = false;
};

struct Reason {
  std::string text;
  Flags flags;
};

Reason reasonOf(int rc, int sys_errno) {
  switch (rc) {
    case EAI_NONAME:
      return {"no such host", {.not_found = true}};
    case EAI_NODATA:
      return {"no address records", {}};
    case EAI_AGAIN:
      // What the host's resolver reports when its servers did not answer in time.
      return {"temporary failure in name resolution", {.timed_out = true}};
    case EAI_SYSTEM:
      return {std::error_code(sys_errno, std::generic_category()).message(), {}};
    default: {
      std::string text = ::gai_strerror(rc);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
      return {text, {}};
    }
  }
}

class SystemResolver final : public Resolver {
 public:
  Expected<std::vector<IpAddr>> LookupHost(const Token& token,
                                           std::string_view host) const override {
    auto fail = [&](const std::string& reason, Flags flags, std::optional<Error> cause = {}) {
      platform::DnsError detail{std::string(host), flags.not_found, flags.timed_out};
      return Unexpected(dnsFailure(fmt::format("lookup {}: {}", host, reason), std::move(detail),
                                   std::move(cause)));
    };
    auto stopped = [&] {
      Error why = token.Err().value_or(Error(ErrCancelled));
      return fail(why.Text(), {.timed_out = Is(why, ErrDeadlineExceeded)}, why);
    };
    if (token.Done()) return stopped();

    if (unfinished.fetch_add(1) >= kMaxUnfinished) {
      unfinished.fetch_sub(1);
      return fail("too many unfinished lookups of the host's resolver", {});
    }
    auto slot = std::make_shared<Slot>();
    try {
      std::thread([slot, name = std::string(host)] {
        lookup(slot, name);
        unfinished.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      unfinished.fetch_sub(1);
      return Unexpected(
          Error::System(e.code(), fmt::format("start lookup thread: {}", e.code().message())));
    }

    std::unique_lock<std::mutex> lock(slot->mu);
    if (!token.WaitUntil(lock, slot->cv, std::nullopt, [&] { return slot->done; })) {
      return stopped();
    }
    if (slot->rc != 0) {
      Reason r = reasonOf(slot->rc, slot->sys_errno);
      return fail(r.text, r.flags);
    }
    if (slot->addrs.empty()) return fail("no address records", {});
    return std::move(slot->addrs);
  }
};

}  // namespace

std::unique_ptr<Resolver> NewSystemResolver() { return std::make_unique<SystemResolver>(); }

}  // namespace corvane::checks
