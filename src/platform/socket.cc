// What every host's ConnectTCP does alike: the order of the steps, the token and the limit,
// and which error explains a failure. The system calls are Socket::connectTo, per platform.
#include "platform/socket.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::platform {

Expected<Socket> ConnectTCP(const Token& token, const AddrPort& target, Duration limit) {
  const std::string op = fmt::format("connect {}", target.ToString());
  // An IPv4-mapped destination is dialled as the IPv4 address it carries: IPv6 sockets on
  // Windows do not reach IPv4 peers.
  const AddrPort to{target.addr.Unmap(), target.port};
  auto opened = Socket::Open(to.addr.Is4() ? AddressFamily::kIPv4 : AddressFamily::kIPv6,
                             SocketType::kStream, Protocol::kTCP);
  if (!opened) return Unexpected(Wrap(opened.error(), op));
  Socket sock = std::move(*opened);
  if (token.Done()) return Unexpected(TokenError(token, op));

  // The limit bounds a wait of the system's, so it runs on the host's clock; the token,
  // on whatever clock it has, ends the wait by closing the socket. The callback is gone
  // before we return, so it never touches a socket that has moved to the caller.
  const MonoTime until = DeadlineAfter(MonoNow(), limit);
  CancelCallback on_cancel = token.OnCancel([&sock] { sock.Close(); });
  Expected<void> connected = sock.connectTo(to, until, op);
  on_cancel.Reset();
  // A token that ended during the attempt explains the failure better than the closed
  // socket it caused; after a success it still wins, since the callback closed the socket.
  if (token.Done() && (!connected || !sock.IsOpen())) return Unexpected(TokenError(token, op));
  if (!connected) return Unexpected(connected.error());
  return sock;
}

}  // namespace corvane::platform
