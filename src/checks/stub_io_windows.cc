// The stub resolver's sockets and waits on Windows: select() over c-ares' sockets and a
// loopback datagram socket that the token's callback sends a byte to. select() rather than
// WSAPoll, which does not report failed connects on older Windows; those show in the
// exception set.
#include "base/errors.h"
#include "checks/internal/stub_endpoint.h"
#include "checks/internal/stub_io.h"
#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

// c-ares passes its scatter-gather lists in this shape where the system has none
// (ares_writev.h); ares.h only names it.
struct iovec {
  void* iov_base;
  size_t iov_len;
};

namespace corvane::checks::internal {
namespace {

// As on POSIX: every connection goes to the one endpoint, and sockets are made
// non-blocking here since c-ares sets no options on sockets it did not open itself.
ares_socket_t openSocket(int family, int type, int protocol, void*) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ARES_SOCKET_BAD;
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return ARES_SOCKET_BAD;
  }
  return s;
}

int closeSocket(ares_socket_t s, void*) { return ::closesocket(s); }

int connectSocket(ares_socket_t s, const sockaddr*, ares_socklen_t, void* endpoint) {
  const auto* ep = static_cast<const SockAddr*>(endpoint);
  return ::connect(s, ep->get(), ep->len);
}

ares_ssize_t receiveFrom(ares_socket_t s, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* from_len, void*) {
  int from_size = from_len != nullptr ? static_cast<int>(*from_len) : 0;
  int n = ::recvfrom(s, static_cast<char*>(buf), static_cast<int>(std::min<size_t>(len, INT_MAX)),
                     flags, from, from_len != nullptr ? &from_size : nullptr);
  if (from_len != nullptr) *from_len = static_cast<ares_socklen_t>(from_size);
  return n;
}

ares_ssize_t sendVector(ares_socket_t s, const iovec* vec, int count, void*) {
  std::vector<WSABUF> bufs(static_cast<size_t>(std::max(count, 0)));
  for (size_t i = 0; i < bufs.size(); ++i) {
    bufs[i].buf = static_cast<char*>(vec[i].iov_base);
    bufs[i].len = static_cast<ULONG>(vec[i].iov_len);
  }
  DWORD sent = 0;
  if (::WSASend(s, bufs.data(), static_cast<DWORD>(bufs.size()), &sent, 0, nullptr, nullptr) != 0) {
    return -1;
  }
  return static_cast<ares_ssize_t>(sent);
}

constexpr ares_socket_functions kSocketFunctions = {
    openSocket, closeSocket, connectSocket, receiveFrom, sendVector,
};

}  // namespace

struct StubIo::State {
  SockAddr endpoint;
  SOCKET wake = INVALID_SOCKET;  // bound to loopback; Wake() sends to it from itself
  sockaddr_in wake_addr{};

  ~State() {
    if (wake != INVALID_SOCKET) ::closesocket(wake);
  }
};

StubIo::StubIo(std::unique_ptr<State> state) : state_(std::move(state)) {}
StubIo::~StubIo() = default;

Expected<std::unique_ptr<StubIo>> StubIo::Create(const AddrPort& server) {
  if (auto ok = platform::InitSockets(); !ok) return Unexpected(ok.error());
  auto endpoint = toSockAddr(server);
  if (!endpoint) return Unexpected(endpoint.error());
  auto state = std::make_unique<State>();
  state->endpoint = *endpoint;
  state->wake =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (state->wake == INVALID_SOCKET) {
    return Unexpected(Error::FromWin32(::WSAGetLastError(), "lookup wake-up socket"));
  }
  state->wake_addr.sin_family = AF_INET;
  state->wake_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(state->wake_addr);
  if (::bind(state->wake, reinterpret_cast<const sockaddr*>(&state->wake_addr), len) != 0 ||
      ::getsockname(state->wake, reinterpret_cast<sockaddr*>(&state->wake_addr), &len) != 0) {
    return Unexpected(Error::FromWin32(::WSAGetLastError(), "lookup wake-up socket"));
  }
  return std::unique_ptr<StubIo>(new StubIo(std::move(state)));
}

void StubIo::Attach(ares_channel channel) {
  ares_set_socket_functions(channel, &kSocketFunctions, &state_->endpoint);
}

void StubIo::Wake() const {
  char byte = 1;
  ::sendto(state_->wake, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&state_->wake_addr),
           sizeof(state_->wake_addr));
}

Expected<void> StubIo::PollOnce(ares_channel ch, const Token& token) const {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
  int bits = ares_getsock(ch, socks.data(), ARES_GETSOCK_MAXNUM);
  fd_set readable{};
  fd_set writable{};
  fd_set failed{};
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    if (ARES_GETSOCK_READABLE(bits, i)) FD_SET(socks[i], &readable);
    if (ARES_GETSOCK_WRITABLE(bits, i)) {
      FD_SET(socks[i], &writable);
      FD_SET(socks[i], &failed);
    }
  }
  FD_SET(state_->wake, &readable);

  // Wait at most until the token's deadline; the wake-up socket covers an early cancel.
  timeval max_wait{1, 0};
  if (auto left = token.Remaining()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*left).count();
    if (us < 1'000'000) max_wait = timeval{0, static_cast<long>(us)};
  }
  timeval wait{};
  const timeval* next = ares_timeout(ch, &max_wait, &wait);
  timeval until = *next;

  int ready = ::select(0, &readable, &writable, &failed, &until);
  if (ready == SOCKET_ERROR) return Unexpected(Error::FromWin32(::WSAGetLastError(), "select"));
  bool processed = false;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    if (!ARES_GETSOCK_READABLE(bits, i) && !ARES_GETSOCK_WRITABLE(bits, i)) continue;
    ares_socket_t s = socks[i];
    bool can_read = FD_ISSET(s, &readable) != 0;
    bool can_write = FD_ISSET(s, &writable) != 0 || FD_ISSET(s, &failed) != 0;
    if (!can_read && !can_write) continue;
    ares_process_fd(ch, can_read ? s : ARES_SOCKET_BAD, can_write ? s : ARES_SOCKET_BAD);
    processed = true;
  }
  // Timers (a try that ran out) are handled by a call without sockets.
  if (!processed) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  return {};
}

}  // namespace corvane::checks::internal
