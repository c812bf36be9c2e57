// ICMP echo through Windows' ICMP service, which any user may use. The request runs
// asynchronously so that the token can end the wait; the service itself ends it at the
// probe's deadline.
#include "base/errors.h"
#include "base/random.h"
#include "checks/internal/echo_status.h"
#include "checks/internal/icmp.h"
#include "checks/internal/icmp_service_windows.h"
#include "checks/internal/ping.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace corvane::checks {
namespace {

constexpr size_t kNonceSize = 16;
// How long to wait for the service to finish a request after asking it to stop.
constexpr DWORD kSettleMs = 2000;

Error systemError(std::errc code, const IpAddr& addr, std::string_view text) {
  return Error::System(std::make_error_code(code),
                       fmt::format("echo to {}: {}", addr.ToString(), text));
}

Error endedBy(const Token& token, const IpAddr& addr) {
  return TokenError(token, fmt::format("echo to {}", addr.ToString()));
}

// One request in flight. The service writes into `reply` and sets `done` when it finishes,
// so both live until it has; a request that does not settle is left to the process.
struct Request {
  HANDLE icmp = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;
  HANDLE cancel = nullptr;
  std::vector<uint8_t> reply = std::vector<uint8_t>(replyBufferSize(kNonceSize));

  ~Request() {
    if (icmp != INVALID_HANDLE_VALUE) ::IcmpCloseHandle(icmp);
    if (done != nullptr) ::CloseHandle(done);
    if (cancel != nullptr) ::CloseHandle(cancel);
  }
};

}  // namespace

Expected<void> echoOutcome(const IpAddr& addr, uint32_t status, std::span<const uint8_t> data,
                           std::span<const uint8_t> nonce) {
  switch (status) {
    case IP_SUCCESS:
      if (std::ranges::equal(data, nonce)) return {};
      // The service pairs replies with requests itself; a reply without our data is
      // nobody's, and our own did not come.
      return Unexpected(
          Error(fmt::format("echo to {}: reply without the request's data", addr.ToString())));
    case IP_REQ_TIMED_OUT:
      return Unexpected(systemError(std::errc::timed_out, addr, "i/o timeout").MarkTimeout(true));
    case IP_DEST_NET_UNREACHABLE:
      return Unexpected(
          systemError(std::errc::network_unreachable, addr, "network is unreachable"));
    case IP_DEST_HOST_UNREACHABLE:
      return Unexpected(systemError(std::errc::host_unreachable, addr, "no route to host"));
    case IP_TTL_EXPIRED_TRANSIT:
      return Unexpected(Error(fmt::format("echo to {}: time to live exceeded", addr.ToString())));
    default:
      return Unexpected(Error(fmt::format("echo to {}: ICMP status {}", addr.ToString(), status)));
  }
}

Expected<Duration> ping(const Token& token, const IpAddr& target, Duration timeout) {
  const IpAddr addr = target.Unmap();
  if (!addr.Is4()) return Unexpected(icmpUnsupported("IPv6 ping not implemented"));

  auto req = std::make_unique<Request>();
  req->icmp = ::IcmpCreateFile();
  if (req->icmp == INVALID_HANDLE_VALUE) {
    return Unexpected(icmpUnavailable(Error::FromWin32(::GetLastError(), "icmp")));
  }
  req->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  req->cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (req->done == nullptr || req->cancel == nullptr) {
    return Unexpected(Error::FromWin32(::GetLastError(), "icmp event"));
  }
  CancelCallback on_cancel = token.OnCancel([cancel = req->cancel] { ::SetEvent(cancel); });
  if (token.Done()) return Unexpected(endedBy(token, addr));

  std::array<uint8_t, kNonceSize> nonce{};
  if (auto ok = SecureRandom(nonce); !ok) return Unexpected(ok.error());

  // The service waits on the host's clock; the token's own deadline, on whatever clock it
  // has, also ends the wait through the callback above.
  Duration limit = std::min(timeout, token.Remaining().value_or(Duration::max()));
  auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  const DWORD limit_ms = static_cast<DWORD>(std::clamp<int64_t>(left_ms, 1, 24 * 3600 * 1000));

  const IPAddr dest = toServiceAddr(addr);

  const MonoTime start = MonoNow();
  DWORD sent = ::IcmpSendEcho2(req->icmp, req->done, nullptr, nullptr, dest, nonce.data(),
                               static_cast<WORD>(nonce.size()), nullptr, req->reply.data(),
                               static_cast<DWORD>(req->reply.size()), limit_ms);
  if (sent == 0) {
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) {
      if (err == ERROR_ACCESS_DENIED) {
        return Unexpected(icmpUnavailable(Error::FromWin32(err, "icmp")));
      }
      // Some failures come back at once as an IP_STATUS.
      if (err >= IP_STATUS_BASE) {
        auto outcome = echoOutcome(addr, err, {}, nonce);
        return Unexpected(outcome ? Error(fmt::format("echo to {}: no reply", addr.ToString()))
                                  : outcome.error());
      }
      return Unexpected(Error::FromWin32(err, fmt::format("echo to {}", addr.ToString())));
    }
  } else {
    ::SetEvent(req->done);  // answered at once
  }

  HANDLE handles[2] = {req->done, req->cancel};
  DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, limit_ms + kSettleMs);
  if (r == WAIT_OBJECT_0) {
    Duration rtt = MonoNow() - start;
    on_cancel.Reset();
    ServiceReply reply = readServiceReply(req->reply);
    auto outcome = echoOutcome(addr, reply.status, reply.data, nonce);
    if (!outcome) return Unexpected(outcome.error());
    if (!reply.parsed)
      return Unexpected(Error(fmt::format("echo to {}: no reply", addr.ToString())));
    return rtt;
  }

  // Cancelled, or the service overran its own limit: closing its handle asks it to stop.
  on_cancel.Reset();
  ::IcmpCloseHandle(req->icmp);
  req->icmp = INVALID_HANDLE_VALUE;
  if (::WaitForSingleObject(req->done, kSettleMs) != WAIT_OBJECT_0) {
    // It may still write into the buffer: keep the request alive for good.
    (void)req.release();
  }
  if (r == WAIT_OBJECT_0 + 1) return Unexpected(endedBy(token, addr));
  return Unexpected(systemError(std::errc::timed_out, addr, "i/o timeout").MarkTimeout(true));
}

}  // namespace corvane::checks
