// The echo engine on Linux's unprivileged ICMP datagram socket. The kernel gives the socket
// an identifier of its own (its "port"), writes it into every request and hands the socket
// only replies that carry it. With IP_RECVERR it also queues the ICMP errors about our
// requests, Time Exceeded from a router among them, with the router's address; with
// SO_TIMESTAMPNS both come with the time the kernel received them.
#include "base/errors.h"
#include "checks/echo.h"
#include "checks/internal/icmp.h"
#include "checks/internal/icmp_socket.h"
#include "platform/socket.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace corvane::checks {
namespace {

// Room for a reply with a full Ethernet frame of data.
constexpr size_t kReceiveBuffer = 1500;

class LinuxEchoEngine final : public EchoEngine {
 public:
  LinuxEchoEngine(platform::Socket sock, uint16_t ident) : sock_(std::move(sock)), ident_(ident) {}

  Expected<MonoTime> Send(const EchoRequest& request) override {
    const IpAddr addr = request.target.Unmap();
    if (!addr.Is4()) return Unexpected(icmpUnsupported("IPv6 ping not implemented"));
    if (request.ttl != ttl_) {
      if (auto set = sock_.SetTTL(request.ttl); !set) return Unexpected(set.error());
      ttl_ = request.ttl;
    }
    IcmpEcho echo;
    echo.id = ident_;
    echo.seq = request.seq;
    echo.data.assign(request.data.begin(), request.data.end());
    auto message = encodeEcho(kIcmpEchoRequest, echo);
    if (!message) return Unexpected(message.error());
    const MonoTime at = MonoNow();
    if (auto sent = sock_.SendTo(*message, AddrPort{addr, 0}); !sent) {
      return Unexpected(sendFailure(sent.error()));
    }
    return at;
  }

  Expected<std::vector<EchoEvent>> Receive(const Token& token, MonoTime until) override {
    // Declared before the waits, so it is deregistered before the socket is touched again.
    CancelCallback close_on_cancel = token.OnCancel([this] { sock_.Close(); });
    std::vector<EchoEvent> events;
    if (token.Done()) return Unexpected(TokenError(token, "echo"));
    // The socket waits on the host's clock; the token's own deadline, on whatever clock it
    // has, closes the socket through the callback above.
    MonoTime limit = until;
    if (auto left = token.Remaining()) limit = std::min(limit, DeadlineAfter(MonoNow(), *left));
    if (auto ok = sock_.SetDeadline(limit); !ok) return Unexpected(ok.error());
    for (;;) {
      auto got = sock_.ReceiveMessage(buffer_);
      if (!got) {
        if (token.Done()) return Unexpected(TokenError(token, "echo"));
        // The deadline, or the end of what was queued once something came.
        if (IsTimeout(got.error())) return events;
        return Unexpected(got.error());
      }
      auto event =
          echoEventOf(std::span<const uint8_t>(buffer_.data(), got->size), *got, ident_, MonoNow());
      if (event) {
        events.push_back(std::move(*event));
        // Take whatever else is queued already, without waiting.
        if (auto ok = sock_.SetDeadline(MonoNow()); !ok) return Unexpected(ok.error());
      }
    }
  }

 private:
  platform::Socket sock_;
  const uint16_t ident_;
  int ttl_ = 0;
  std::array<uint8_t, kReceiveBuffer> buffer_{};
};

}  // namespace

Expected<std::unique_ptr<EchoEngine>> OpenEchoEngine() {
  auto sock = openICMPSocket();
  if (!sock) return Unexpected(sock.error());
  // The identifier is the bound "port".
  auto local = sock->LocalAddr();
  if (!local) return Unexpected(local.error());
  if (auto ok = sock->SetQueueErrors(true); !ok) return Unexpected(ok.error());
  if (auto ok = sock->SetReceiveTimestamps(true); !ok) return Unexpected(ok.error());
  return std::make_unique<LinuxEchoEngine>(std::move(*sock), local->port);
}

}  // namespace corvane::checks
