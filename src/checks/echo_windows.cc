// The echo engine on Windows' ICMP service, which any user may use. Every request is its
// own asynchronous IcmpSendEcho2 with the TTL in its IP options, an event and a reply
// buffer; the service pairs replies with requests itself and reports a router's Time
// Exceeded as IP_TTL_EXPIRED_TRANSIT with the router's address. The service gives round
// trips in whole milliseconds only, so the engine takes its own times from the
// high-resolution monotonic clock around the calls: before the request is handed over, and
// when its completion is seen.
#include "checks/internal/echo_windows.h"

#include "base/errors.h"
#include "checks/echo.h"
#include "checks/internal/icmp.h"
#include "checks/internal/icmp_service_windows.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace corvane::checks {
namespace {

// One wait covers at most MAXIMUM_WAIT_OBJECTS handles, the token's among them.
constexpr size_t kMaxInFlight = MAXIMUM_WAIT_OBJECTS - 1;
// How long to wait for the service to finish requests after asking it to stop.
constexpr DWORD kSettleMs = 2000;

struct Pending {
  IpAddr target;
  uint16_t seq = 0;
  HANDLE done = nullptr;
  std::vector<uint8_t> reply;
  // Set when the service refused the request at once with an IP_STATUS.
  std::optional<uint32_t> immediate;

  ~Pending() {
    if (done != nullptr) ::CloseHandle(done);
  }
};

DWORD millisUntil(MonoTime until) {
  Duration left = until - MonoNow();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<int64_t>(ms, 24 * 3600 * 1000));
}

class WindowsEchoEngine final : public EchoEngine {
 public:
  WindowsEchoEngine(HANDLE icmp, HANDLE cancel) : icmp_(icmp), cancel_(cancel) {}

  ~WindowsEchoEngine() override {
    // Closing the handle asks the service to end every request; each one's buffer must live
    // until it has. One that does not settle is left to the process.
    ::IcmpCloseHandle(icmp_);
    for (auto& p : pending_) {
      if (p->immediate || ::WaitForSingleObject(p->done, kSettleMs) == WAIT_OBJECT_0) continue;
      (void)p.release();
    }
    ::CloseHandle(cancel_);
  }

  Expected<MonoTime> Send(const EchoRequest& request) override {
    if (closed_) return Unexpected(Error(ErrClosed));
    const IpAddr addr = request.target.Unmap();
    if (!addr.Is4()) return Unexpected(icmpUnsupported("IPv6 ping not implemented"));
    if (pending_.size() >= kMaxInFlight) {
      return Unexpected(Error(fmt::format("echo to {}: {} requests in flight already",
                                          addr.ToString(), pending_.size())));
    }
    auto p = std::make_unique<Pending>();
    p->target = addr;
    p->seq = request.seq;
    p->reply.resize(replyBufferSize(request.data.size()));
    p->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (p->done == nullptr) return Unexpected(Error::FromWin32(::GetLastError(), "icmp event"));

    IP_OPTION_INFORMATION options{};
    options.Ttl = static_cast<UCHAR>(request.ttl > 0 ? std::min(request.ttl, 255) : 128);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(request.timeout).count();
    const DWORD timeout_ms = static_cast<DWORD>(std::clamp<int64_t>(ms, 1, 24 * 3600 * 1000));
    // The service copies the request's data before the call returns.
    std::vector<uint8_t> data(request.data.begin(), request.data.end());

    const MonoTime at = MonoNow();
    DWORD sent = ::IcmpSendEcho2(icmp_, p->done, nullptr, nullptr, toServiceAddr(addr), data.data(),
                                 static_cast<WORD>(data.size()), &options, p->reply.data(),
                                 static_cast<DWORD>(p->reply.size()), timeout_ms);
    if (sent == 0) {
      DWORD err = ::GetLastError();
      if (err == ERROR_ACCESS_DENIED) {
        return Unexpected(icmpUnavailable(Error::FromWin32(err, "icmp")));
      }
      if (err >= IP_STATUS_BASE) {
        p->immediate = err;
        ::SetEvent(p->done);
      } else if (err != ERROR_IO_PENDING) {
        return Unexpected(Error::FromWin32(err, fmt::format("echo to {}", addr.ToString())));
      }
    } else {
      ::SetEvent(p->done);  // answered at once
    }
    pending_.push_back(std::move(p));
    return at;
  }

  Expected<std::vector<EchoEvent>> Receive(const Token& token, MonoTime until) override {
    if (closed_) return Unexpected(Error(ErrClosed));
    ::ResetEvent(cancel_);
    CancelCallback on_cancel = token.OnCancel([cancel = cancel_] { ::SetEvent(cancel); });
    std::vector<EchoEvent> events;
    for (;;) {
      if (token.Done()) return ended(token);
      std::vector<HANDLE> handles{cancel_};
      for (const auto& p : pending_) handles.push_back(p->done);
      DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                         millisUntil(until));
      if (r == WAIT_TIMEOUT) return events;
      if (r == WAIT_OBJECT_0) return ended(token);
      if (r == WAIT_FAILED) return Unexpected(Error::FromWin32(::GetLastError(), "echo wait"));
      // Every completion there is, not only the one the wait named.
      const MonoTime seen = MonoNow();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (::WaitForSingleObject((*it)->done, 0) != WAIT_OBJECT_0) {
          ++it;
          continue;
        }
        ServiceReply reply;
        if ((*it)->immediate) {
          reply.status = *(*it)->immediate;
        } else {
          reply = readServiceReply((*it)->reply);
        }
        if (auto e = echoEventOfReply((*it)->target, (*it)->seq, reply, seen)) {
          events.push_back(std::move(*e));
        }
        it = pending_.erase(it);
      }
      if (!events.empty()) return events;
    }
  }

 private:
  std::unexpected<Error> ended(const Token& token) {
    closed_ = true;
    return Unexpected(TokenError(token, "echo"));
  }

  HANDLE icmp_;
  HANDLE cancel_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Pending>> pending_;
};

}  // namespace

std::optional<EchoEvent> echoEventOfReply(const IpAddr& target, uint16_t seq,
                                          const ServiceReply& reply, MonoTime seen) {
  EchoEvent e;
  e.target = target;
  e.seq = seq;
  e.from = reply.from;
  e.received = seen;
  switch (reply.status) {
    case IP_SUCCESS:
      if (!reply.parsed) return std::nullopt;
      e.kind = EchoAnswer::kReply;
      e.data.assign(reply.data.begin(), reply.data.end());
      return e;
    case IP_TTL_EXPIRED_TRANSIT:
    case IP_TTL_EXPIRED_REASSEM:
      e.kind = EchoAnswer::kTimeExceeded;
      e.icmp_type = kIcmpTimeExceeded;
      e.icmp_code = reply.status == IP_TTL_EXPIRED_TRANSIT ? 0 : 1;
      return e;
    case IP_DEST_NET_UNREACHABLE:
    case IP_DEST_HOST_UNREACHABLE:
    case IP_DEST_PROT_UNREACHABLE:
    case IP_DEST_PORT_UNREACHABLE:
    case IP_PACKET_TOO_BIG:
      e.kind = EchoAnswer::kUnreachable;
      e.icmp_type = kIcmpDestinationUnreachable;
      // The codes of RFC 792 in the order of the statuses: net, host, protocol, port, and
      // "fragmentation needed" for a packet too big.
      e.icmp_code = static_cast<uint8_t>(
          reply.status == IP_PACKET_TOO_BIG ? 4 : reply.status - IP_DEST_NET_UNREACHABLE);
      return e;
    case IP_PARAM_PROBLEM:
      e.kind = EchoAnswer::kOther;
      e.icmp_type = 12;
      return e;
    default:
      // No answer in time, or the service's own trouble: nothing came back.
      return std::nullopt;
  }
}

Expected<std::unique_ptr<EchoEngine>> OpenEchoEngine() {
  HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    return Unexpected(icmpUnavailable(Error::FromWin32(::GetLastError(), "icmp")));
  }
  HANDLE cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cancel == nullptr) {
    DWORD err = ::GetLastError();
    ::IcmpCloseHandle(icmp);
    return Unexpected(Error::FromWin32(err, "icmp event"));
  }
  return std::make_unique<WindowsEchoEngine>(icmp, cancel);
}

}  // namespace corvane::checks
