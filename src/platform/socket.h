// Sockets for the probes and discovery: an owning, move-only socket whose waits end at a
// deadline or when another thread closes it, and a TCP connect bounded by a limit and a
// token. Failures from the system carry the system code (Is(err, std::errc::...)) and a
// lower-case text that names the operation and, where there is one, the peer.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"
#include "platform/socket_compat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::platform {

enum class AddressFamily { kIPv4, kIPv6 };
enum class SocketType { kDatagram, kStream };
// kDefault lets the system pick (UDP for datagrams, TCP for streams); kICMP with an IPv4
// datagram socket is the unprivileged ICMP echo socket.
enum class Protocol { kDefault, kICMP, kUDP, kTCP };

struct Datagram {
  size_t size = 0;  // bytes placed in the buffer; a longer datagram is cut to the buffer
  AddrPort from;    // IPv4 senders of an IPv4 socket appear as IPv4
};

// An ICMP error that the host queued about a datagram this socket sent (SetQueueErrors).
struct QueuedError {
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
  // The router or host that sent the error; unset when the host did not say.
  IpAddr offender{};
};

// One datagram from ReceiveMessage, with what the host told about it.
struct Message {
  size_t size = 0;  // bytes placed in the buffer, as in Datagram
  // The sender; for a queued error, the destination of the datagram it is about.
  AddrPort from{};
  // When the host received it, on the monotonic clock, from the kernel's own time stamp
  // (SetReceiveTimestamps); nothing when the host gave none.
  std::optional<MonoTime> received{};
  // Set when the message came from the error queue: the buffer then holds the start of the
  // datagram the error is about (for an ICMP socket, its ICMP message as sent).
  std::optional<QueuedError> error{};
};

namespace internal {
struct SocketState;
}

class Socket {
 public:
  // Holds no socket; every operation fails with ErrClosed.
  Socket();
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new non-blocking socket. An IPv4 ICMP datagram socket refused by the host fails with
  // its code (EACCES where the user is outside the allowed group range, EPROTONOSUPPORT or
  // EPERM elsewhere), text "socket: <reason>".
  [[nodiscard]] static Expected<Socket> Open(AddressFamily family, SocketType type,
                                             Protocol protocol);

  bool IsOpen() const;
  // The handle, for libraries that drive the socket themselves; it stays owned here.
  NativeSocket Native() const;

  [[nodiscard]] Expected<void> Bind(const AddrPort& local);
  [[nodiscard]] Expected<AddrPort> LocalAddr() const;
  // Makes a bound stream socket accept connections.
  [[nodiscard]] Expected<void> Listen(int backlog);
  // Waits for a connection on a listening socket until the deadline or until Close(). The
  // new socket has no deadline.
  [[nodiscard]] Expected<Socket> Accept();
  // Sends small writes of a stream socket at once instead of holding them back to coalesce
  // them with later ones (TCP_NODELAY).
  [[nodiscard]] Expected<void> SetNoDelay(bool enabled);

  // Bounds every later send and receive; nullopt removes the bound. A wait that reaches it
  // fails with a timeout error (IsTimeout, std::errc::timed_out).
  [[nodiscard]] Expected<void> SetDeadline(std::optional<MonoTime> deadline);

  // Sends one datagram. An IPv4 destination given to an IPv6 socket is sent mapped, and an
  // IPv4-mapped destination given to an IPv4 socket is sent as IPv4.
  [[nodiscard]] Expected<size_t> SendTo(std::span<const uint8_t> data, const AddrPort& to);
  // Waits for one datagram until the deadline or until Close().
  [[nodiscard]] Expected<Datagram> ReceiveFrom(std::span<uint8_t> buffer);

  // Stream transfer on a connected socket; Receive returns 0 at the end of the stream.
  [[nodiscard]] Expected<size_t> Send(std::span<const uint8_t> data);
  [[nodiscard]] Expected<size_t> Receive(std::span<uint8_t> buffer);

  // The time to live of IPv4 unicast datagrams sent from now on; 0 restores the host's
  // default.
  [[nodiscard]] Expected<void> SetTTL(int ttl);
  // Linux: ICMP errors about datagrams this socket sent (Time Exceeded from a router on the
  // way, Destination Unreachable) are queued for ReceiveMessage with the sender's address
  // (IP_RECVERR). ErrUnsupported on other hosts.
  [[nodiscard]] Expected<void> SetQueueErrors(bool enabled);
  // Linux: received datagrams and queued errors carry the kernel's receive time
  // (SO_TIMESTAMPNS). ErrUnsupported on other hosts.
  [[nodiscard]] Expected<void> SetReceiveTimestamps(bool enabled);
  // Waits for one datagram or queued error, until the deadline or until Close(); a queued
  // error is returned first. Without the two settings above this is ReceiveFrom.
  [[nodiscard]] Expected<Message> ReceiveMessage(std::span<uint8_t> buffer);

  // IPv4 multicast sending: hop limit and whether our own host sees what we send.
  [[nodiscard]] Expected<void> SetMulticastTTL(int ttl);
  [[nodiscard]] Expected<void> SetMulticastLoopback(bool enabled);

  // Ends the socket; callable from any thread, also while another thread waits in a send
  // or receive on it, which then fails with ErrClosed. Only the first call has an effect.
  // The handle is released when no operation uses it any more, so a closing thread never
  // races a waiting one for a reused descriptor. The object itself must outlive the call.
  void Close();

 private:
  friend Expected<Socket> ConnectTCP(const Token& token, const AddrPort& target, Duration limit);
  explicit Socket(std::unique_ptr<internal::SocketState> state);

  // The system's part of ConnectTCP: connects this stream socket to `to`, waiting for the
  // outcome until `until` on the host's clock or until Close().
  [[nodiscard]] Expected<void> connectTo(const AddrPort& to, MonoTime until, std::string_view op);

  std::unique_ptr<internal::SocketState> state_;
};

// Opens a TCP connection to `target`. Ends at the earlier of `limit` and the token:
//  - refused or unreachable: the system code, "connect 192.0.2.1:443: connection refused";
//  - `limit` passed: "connect 192.0.2.1:443: i/o timeout", IsTimeout, std::errc::timed_out;
//  - token ended: its Err() in the chain, "connect 192.0.2.1:443: operation cancelled",
//    IsTimeout when it was the token's deadline.
[[nodiscard]] Expected<Socket> ConnectTCP(const Token& token, const AddrPort& target,
                                          Duration limit);

// Readies the host's socket library for this process; later calls only repeat the first
// answer. Socket::Open does it itself; code that opens sockets through another library
// (name resolution, for one) calls it first. Nothing to do on POSIX hosts.
[[nodiscard]] Expected<void> InitSockets();

}  // namespace corvane::platform
