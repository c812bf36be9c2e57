// The host's own name resolution through getaddrinfo.
//
// getaddrinfo cannot be cancelled, and its own time limits come from the host's
// configuration, not from our token. So each lookup runs on a detached thread of its own and
// the caller waits for it only as long as the token allows; a lookup given up on finishes
// in the background and its result is dropped. The thread shares nothing with the caller
// but a reference-counted slot for the result (no statics, no logger), so it is harmless
// if it is still running when the process exits. A small cap on unfinished lookups keeps a
// resolver that hangs for good from piling up threads, one per lookup its callers gave up on.
#include "platform/host_lookup.h"

#include "base/errors.h"
#include "platform/dns_error.h"
#include "platform/internal/host_lookup.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::platform {
namespace {

// The checks, the telemetry client and gateway identification each resolve.
constexpr int kMaxUnfinished = 8;
// Trivially destructible, so a lookup thread may still touch it while the process exits.
std::atomic<int> unfinished{0};

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  internal::HostLookup result;
};

void lookup(const std::shared_ptr<Slot>& slot, const std::string& host) {
  internal::HostLookup result = internal::lookupWithHost(host);
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->done = true;
    slot->result = std::move(result);
  }
  slot->cv.notify_all();
}

}  // namespace

Expected<std::vector<IpAddr>> LookupHost(const Token& token, std::string_view host) {
  auto fail = [&](const std::string& reason, bool not_found, bool timed_out,
                  std::optional<Error> cause = {}) {
    DnsError detail{std::string(host), not_found, timed_out};
    return Unexpected(DnsFailure(fmt::format("lookup {}: {}", host, reason), std::move(detail),
                                 std::move(cause)));
  };
  auto stopped = [&] {
    Error why = TokenError(token);
    return fail(why.Text(), false, IsTimeout(why), why);
  };
  if (token.Done()) return stopped();

  // Lookups pile up only when the host's resolver has stopped answering in time, so this
  // is the same outcome as the lookups before it: a timeout.
  if (unfinished.fetch_add(1) >= kMaxUnfinished) {
    unfinished.fetch_sub(1);
    return fail("too many unfinished lookups of the host's resolver", false, true);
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
  const internal::HostLookup& r = slot->result;
  if (r.failed) return fail(r.reason, r.not_found, r.timed_out);
  if (r.addrs.empty()) return fail("no address records", false, false);
  return std::move(slot->result.addrs);
}

void PrepareHostLookup(Duration limit) {
  CancelSource bound(Token::Background(), limit);
  (void)LookupHost(bound.token(), "localhost");
}

}  // namespace corvane::platform
