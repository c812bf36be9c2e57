// Winsock sockets with the contract of socket.h. Each socket is tied to an event object by
// WSAEventSelect, which also makes it non-blocking; a wait is one WaitForMultipleObjects
// over that event and a second one that Close() sets. Waiting on an event rather than with
// WSAPoll keeps failed connects visible: WSAPoll does not report them on older Windows.
#include "base/errors.h"
#include "platform/internal/curl_sockets.h"
#include "platform/internal/sockaddr.h"
#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
// clang-format on

#include <climits>
#include <cstring>
#include <mutex>

namespace corvane::platform {
namespace internal {

// Shared between the thread that uses the socket and any thread that closes it; see the
// POSIX implementation for why operations count themselves in `users`.
struct SocketState {
  std::mutex mu;
  SOCKET sock = INVALID_SOCKET;
  WSAEVENT net_event = WSA_INVALID_EVENT;  // network events of `sock`
  HANDLE wake = nullptr;                   // set by Close() to end waits
  int family = AF_INET;
  int users = 0;
  bool closed = false;
  std::optional<MonoTime> deadline;

  ~SocketState() { release(); }

  void release() {
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    if (net_event != WSA_INVALID_EVENT) ::WSACloseEvent(net_event);
    if (wake != nullptr) ::CloseHandle(wake);
    sock = INVALID_SOCKET;
    net_event = WSA_INVALID_EVENT;
    wake = nullptr;
  }
};

}  // namespace internal

using internal::closedError;
using internal::fromSockAddr;
using internal::SocketState;
using internal::timeoutError;
using internal::toSockAddr;

namespace {

constexpr long kNetworkEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

Error wsaError(int code, std::string_view op) {
  return Error::FromWin32(static_cast<unsigned long>(code), op);
}

Error lastError(std::string_view op) { return wsaError(::WSAGetLastError(), op); }

// A socket with its events and wake-up, owned by a new state.
Expected<std::unique_ptr<SocketState>> adopt(SOCKET sock, int family, std::string_view op) {
  auto state = std::make_unique<SocketState>();
  state->sock = sock;
  state->family = family;
  state->net_event = ::WSACreateEvent();
  if (state->net_event == WSA_INVALID_EVENT) return Unexpected(lastError(op));
  state->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->wake == nullptr) return Unexpected(Error::FromWin32(::GetLastError(), op));
  if (::WSAEventSelect(sock, state->net_event, kNetworkEvents) != 0) {
    return Unexpected(lastError(op));
  }
  return state;
}

// Counts one operation in; the handles stay valid until it is counted out.
class Use {
 public:
  explicit Use(SocketState* s) : s_(s) {
    if (s_ == nullptr) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) return;
    ++s_->users;
    sock_ = s_->sock;
    net_event_ = s_->net_event;
    wake_ = s_->wake;
    deadline_ = s_->deadline;
  }
  ~Use() {
    if (sock_ == INVALID_SOCKET) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (--s_->users == 0 && s_->closed) s_->release();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  bool ok() const { return sock_ != INVALID_SOCKET; }
  SOCKET sock() const { return sock_; }
  void SetDeadline(std::optional<MonoTime> deadline) { deadline_ = deadline; }

  // Waits until one of `wanted` (FD_* bits) happens, the deadline passes or Close() is
  // called; returns the system's error code for that event (0 when it went well). Network
  // events other than `wanted` are consumed without effect: every caller tries its
  // operation before waiting, so an event taken here is never the only news of data.
  Expected<int> Wait(long wanted, std::string_view op) const {
    for (;;) {
      DWORD timeout_ms = INFINITE;
      if (deadline_) {
        Duration left = *deadline_ - MonoNow();
        if (left <= Duration::zero()) return Unexpected(timeoutError(op));
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
      }
      HANDLE handles[2] = {wake_, net_event_};
      DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
      if (r == WAIT_OBJECT_0) return Unexpected(closedError(op));
      if (r == WAIT_TIMEOUT) continue;  // the next round reports the deadline
      if (r != WAIT_OBJECT_0 + 1) return Unexpected(Error::FromWin32(::GetLastError(), op));
      WSANETWORKEVENTS events{};
      if (::WSAEnumNetworkEvents(sock_, net_event_, &events) != 0) {
        return Unexpected(lastError(op));
      }
      if ((events.lNetworkEvents & wanted) == 0) continue;
      for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
        if ((events.lNetworkEvents & wanted & (1L << bit)) != 0 && events.iErrorCode[bit] != 0) {
          return events.iErrorCode[bit];
        }
      }
      return 0;
    }
  }

  // Runs `io` (a Winsock call returning SOCKET_ERROR on failure) until it stops saying
  // "would block", waiting for `wanted` in between.
  template <typename Io>
  Expected<int> Retry(long wanted, std::string_view op, Io io) const {
    for (;;) {
      int n = io();
      if (n != SOCKET_ERROR) return n;
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Unexpected(wsaError(err, op));
      // A failure reported with the event shows on the next try as well.
      if (auto waited = Wait(wanted | FD_CLOSE, op); !waited) return Unexpected(waited.error());
    }
  }

 private:
  SocketState* s_;
  SOCKET sock_ = INVALID_SOCKET;
  WSAEVENT net_event_ = WSA_INVALID_EVENT;
  HANDLE wake_ = nullptr;
  std::optional<MonoTime> deadline_;
};

// Winsock reports an ICMP "port unreachable" for an earlier datagram as a failure of a later
// receive on the same socket. Other hosts say nothing on unconnected sockets, and a probe
// that waits for one answer must not end over another peer's refusal.
void ignoreDatagramResets(SOCKET sock) {
  BOOL off = FALSE;
  DWORD bytes = 0;
  ::WSAIoctl(sock, SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &bytes, nullptr, nullptr);
}

}  // namespace

namespace internal {

Error familyError(std::string_view context) { return wsaError(WSAEAFNOSUPPORT, context); }

Error socketError(long code, std::string_view context) {
  return Error::FromWin32(static_cast<unsigned long>(code), context);
}

curl_socket_t openCurlSocket(void*, curlsocktype, curl_sockaddr* address) {
  unmapInPlace(address);
  SOCKET s = ::WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
}

}  // namespace internal

Expected<void> InitSockets() {
  static const int status = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) return Unexpected(wsaError(status, "start sockets"));
  return {};
}

Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&& other) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept = default;
Socket::Socket(std::unique_ptr<SocketState> state) : state_(std::move(state)) {}

Expected<Socket> Socket::Open(AddressFamily family, SocketType type, Protocol protocol) {
  if (auto ok = InitSockets(); !ok) return Unexpected(Wrap(ok.error(), "socket"));
  int af = family == AddressFamily::kIPv4 ? AF_INET : AF_INET6;
  int st = type == SocketType::kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  int proto = 0;
  switch (protocol) {
    case Protocol::kDefault:
      break;
    case Protocol::kICMP:
      proto = af == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
      break;
    case Protocol::kUDP:
      proto = IPPROTO_UDP;
      break;
    case Protocol::kTCP:
      proto = IPPROTO_TCP;
      break;
  }
  SOCKET sock = ::WSASocketW(af, st, proto, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return Unexpected(lastError("socket"));
  auto state = adopt(sock, af, "socket");
  if (!state) {
    ::closesocket(sock);
    return Unexpected(state.error());
  }
  if (type == SocketType::kDatagram) ignoreDatagramResets(sock);
  return Socket(std::move(*state));
}

bool Socket::IsOpen() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return !state_->closed;
}

NativeSocket Socket::Native() const {
  if (!state_) return kInvalidSocket;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed ? kInvalidSocket : static_cast<NativeSocket>(state_->sock);
}

Expected<void> Socket::Bind(const AddrPort& local) {
  std::string op = fmt::format("bind {}", local.ToString());
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError(op));
  auto sa = toSockAddr(local, state_->family, "bind");
  if (!sa) return Unexpected(sa.error());
  if (::bind(use.sock(), sa->get(), sa->len) != 0) return Unexpected(lastError(op));
  return {};
}

Expected<AddrPort> Socket::LocalAddr() const {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("local address"));
  sockaddr_storage ss{};
  int len = sizeof(ss);
  if (::getsockname(use.sock(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Unexpected(lastError("local address"));
  }
  return fromSockAddr(ss);
}

Expected<void> Socket::Listen(int backlog) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("listen"));
  if (::listen(use.sock(), backlog) != 0) return Unexpected(lastError("listen"));
  return {};
}

Expected<Socket> Socket::Accept() {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("accept"));
  SOCKET accepted = INVALID_SOCKET;
  auto done = use.Retry(FD_ACCEPT, "accept", [&] {
    accepted = ::accept(use.sock(), nullptr, nullptr);
    return accepted == INVALID_SOCKET ? SOCKET_ERROR : 0;
  });
  if (!done) return Unexpected(done.error());
  // The new socket starts with the listener's event association; adopt() gives it its own.
  auto state = adopt(accepted, state_->family, "accept");
  if (!state) {
    ::closesocket(accepted);
    return Unexpected(state.error());
  }
  return Socket(std::move(*state));
}

Expected<void> Socket::SetNoDelay(bool enabled) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set no delay"));
  BOOL value = enabled ? TRUE : FALSE;
  if (::setsockopt(use.sock(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                   sizeof(value)) != 0) {
    return Unexpected(lastError("set no delay"));
  }
  return {};
}

Expected<void> Socket::SetDeadline(std::optional<MonoTime> deadline) {
  if (!state_) return Unexpected(closedError("set deadline"));
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return Unexpected(closedError("set deadline"));
  state_->deadline = deadline;
  return {};
}

Expected<size_t> Socket::SendTo(std::span<const uint8_t> data, const AddrPort& to) {
  std::string op = fmt::format("send to {}", to.ToString());
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError(op));
  auto sa = toSockAddr(to, state_->family, "send to");
  if (!sa) return Unexpected(sa.error());
  auto n = use.Retry(FD_WRITE, op, [&] {
    return ::sendto(use.sock(), reinterpret_cast<const char*>(data.data()),
                    static_cast<int>(data.size()), 0, sa->get(), sa->len);
  });
  if (!n) return Unexpected(n.error());
  return static_cast<size_t>(*n);
}

Expected<Datagram> Socket::ReceiveFrom(std::span<uint8_t> buffer) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("receive"));
  sockaddr_storage ss{};
  bool cut = false;
  auto n = use.Retry(FD_READ, "receive", [&] {
    int len = sizeof(ss);
    int got =
        ::recvfrom(use.sock(), reinterpret_cast<char*>(buffer.data()),
                   static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // A datagram longer than the buffer fills it and is reported as a failure here; other
    // hosts hand over the part that fits, and so do we.
    if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) {
      cut = true;
      return static_cast<int>(buffer.size());
    }
    return got;
  });
  if (!n) return Unexpected(n.error());
  return Datagram{cut ? buffer.size() : static_cast<size_t>(*n), fromSockAddr(ss)};
}

Expected<size_t> Socket::Send(std::span<const uint8_t> data) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("send"));
  auto n = use.Retry(FD_WRITE, "send", [&] {
    return ::send(use.sock(), reinterpret_cast<const char*>(data.data()),
                  static_cast<int>(std::min<size_t>(data.size(), INT_MAX)), 0);
  });
  if (!n) return Unexpected(n.error());
  return static_cast<size_t>(*n);
}

Expected<size_t> Socket::Receive(std::span<uint8_t> buffer) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("receive"));
  auto n = use.Retry(FD_READ, "receive", [&] {
    return ::recv(use.sock(), reinterpret_cast<char*>(buffer.data()),
                  static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX)), 0);
  });
  if (!n) return Unexpected(n.error());
  return static_cast<size_t>(*n);
}

Expected<void> Socket::SetTTL(int ttl) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set ttl"));
  // Windows has no "default" value to write back: the default is the host's, 128.
  DWORD value = ttl > 0 ? static_cast<DWORD>(ttl) : 128;
  bool v6 = state_->family == AF_INET6;
  if (::setsockopt(use.sock(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL,
                   reinterpret_cast<const char*>(&value), sizeof(value)) != 0) {
    return Unexpected(lastError("set ttl"));
  }
  return {};
}

// Windows queues no ICMP errors for a socket and stamps no datagrams; its echo service
// (IcmpSendEcho2) reports both itself.
Expected<void> Socket::SetQueueErrors(bool) {
  return Unexpected(
      Error::WithCause(fmt::format("queue errors: {}", ErrUnsupported.text), ErrUnsupported));
}

Expected<void> Socket::SetReceiveTimestamps(bool) {
  return Unexpected(
      Error::WithCause(fmt::format("receive timestamps: {}", ErrUnsupported.text), ErrUnsupported));
}

Expected<Message> Socket::ReceiveMessage(std::span<uint8_t> buffer) {
  auto got = ReceiveFrom(buffer);
  if (!got) return Unexpected(got.error());
  return Message{.size = got->size, .from = got->from};
}

Expected<void> Socket::SetMulticastTTL(int ttl) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set multicast ttl"));
  DWORD value = static_cast<DWORD>(ttl);
  if (::setsockopt(use.sock(), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&value),
                   sizeof(value)) != 0) {
    return Unexpected(lastError("set multicast ttl"));
  }
  return {};
}

Expected<void> Socket::SetMulticastLoopback(bool enabled) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set multicast loopback"));
  DWORD value = enabled ? 1 : 0;
  if (::setsockopt(use.sock(), IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&value),
                   sizeof(value)) != 0) {
    return Unexpected(lastError("set multicast loopback"));
  }
  return {};
}

void Socket::Close() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  if (state_->users == 0) {
    state_->release();
    return;
  }
  ::SetEvent(state_->wake);
}

Expected<void> Socket::connectTo(const AddrPort& to, MonoTime until, std::string_view op) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError(op));
  auto sa = toSockAddr(to, state_->family, "connect");
  if (!sa) return Unexpected(sa.error());
  if (::connect(use.sock(), sa->get(), sa->len) == 0) return {};
  int err = ::WSAGetLastError();
  if (err != WSAEWOULDBLOCK) return Unexpected(wsaError(err, op));
  use.SetDeadline(until);
  // The outcome of a connect arrives once, as FD_CONNECT with its error code.
  auto result = use.Wait(FD_CONNECT, op);
  if (!result) return Unexpected(result.error());
  if (*result != 0) return Unexpected(wsaError(*result, op));
  return {};
}

}  // namespace corvane::platform
