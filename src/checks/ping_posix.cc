#include "base/errors.h"
#include "base/random.h"
#include "checks/internal/icmp.h"
#include "checks/internal/icmp_socket.h"
#include "checks/internal/ping.h"
#include "checks/internal/process_id.h"
#include "platform/socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace corvane::checks {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kReceiveBuffer = 1500;

// A probe cut short by its token (the callback closed the socket) reports why the token
// ended, so that a probe stopped by a deadline reads as a timeout and not as a closed
// socket. A wait that reached the socket's own deadline is a timeout already.
Error endedBy(const Token& token, const IpAddr& addr, Error err) {
  if (!token.Done() || IsTimeout(err)) return err;
  return TokenError(token, fmt::format("echo to {}", addr.ToString()));
}

}  // namespace

Expected<Duration> ping(const Token& token, const IpAddr& target, Duration timeout) {
  const IpAddr addr = target.Unmap();
  if (!addr.Is4()) return Unexpected(icmpUnsupported("IPv6 ping not implemented"));

  auto opened = openICMPSocket();
  if (!opened) return Unexpected(opened.error());
  platform::Socket& sock = *opened;
  // Declared after the socket, so it is deregistered before the socket closes.
  CancelCallback close_on_cancel = token.OnCancel([&sock] { sock.Close(); });
  if (token.Done())
    return Unexpected(TokenError(token, fmt::format("echo to {}", addr.ToString())));

  IcmpEcho echo;
  echo.id = static_cast<uint16_t>(processId() & 0xffff);
  echo.seq = 1;
  echo.data.resize(kNonceSize);
  if (auto ok = SecureRandom(echo.data); !ok) return Unexpected(ok.error());
  auto message = encodeEcho(kIcmpEchoRequest, echo);
  if (!message) return Unexpected(message.error());

  // The socket waits on the host's clock; the token's own deadline, on whatever clock it
  // has, also closes the socket through the callback above.
  Duration limit = std::min(timeout, token.Remaining().value_or(Duration::max()));
  if (auto ok = sock.SetDeadline(DeadlineAfter(MonoNow(), limit)); !ok) {
    return Unexpected(ok.error());
  }

  const MonoTime start = MonoNow();
  if (auto sent = sock.SendTo(*message, AddrPort{addr, 0}); !sent) {
    Error err = sendFailure(sent.error());
    if (Is(err, ErrUnsupported)) return Unexpected(err);
    return Unexpected(endedBy(token, addr, err));
  }

  std::array<uint8_t, kReceiveBuffer> buf;
  for (;;) {
    auto got = sock.ReceiveFrom(buf);
    if (!got) return Unexpected(endedBy(token, addr, got.error()));
    // Anything but our own reply (other programs' echoes, errors about other datagrams)
    // is skipped. The identifier is not compared: the kernel replaces it with the
    // socket's port on datagram ICMP sockets. The nonce alone tells our reply.
    if (isEchoReplyWith(std::span<const uint8_t>(buf.data(), got->size), echo.data)) {
      return MonoNow() - start;
    }
  }
}

}  // namespace corvane::checks
