// The stub resolver's sockets and waits on POSIX hosts: poll() over c-ares' sockets and a
// pipe that the token's callback writes to.
#include "base/errors.h"
#include "checks/internal/stub_endpoint.h"
#include "checks/internal/stub_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::checks::internal {
namespace {

// The socket functions put every connection c-ares opens on the one endpoint, whatever
// address it would have chosen; they also carry the IPv6 zone, which c-ares' own server
// list cannot hold. With them set, c-ares sets no socket options itself, hence the flags
// given at creation.
ares_socket_t openSocket(int family, int type, int protocol, void*) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }

int connectSocket(ares_socket_t fd, const sockaddr*, ares_socklen_t, void* endpoint) {
  const auto* ep = static_cast<const SockAddr*>(endpoint);
  return ::connect(fd, ep->get(), ep->len);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* from_len, void*) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}

// sendmsg rather than writev: a TCP server that went away must give EPIPE, not SIGPIPE.
ares_ssize_t sendVector(ares_socket_t fd, const iovec* vec, int count, void*) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(vec);
  msg.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

constexpr ares_socket_functions kSocketFunctions = {
    openSocket, closeSocket, connectSocket, receiveFrom, sendVector,
};

}  // namespace

struct StubIo::State {
  SockAddr endpoint;
  int wake[2] = {-1, -1};

  ~State() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

StubIo::StubIo(std::unique_ptr<State> state) : state_(std::move(state)) {}
StubIo::~StubIo() = default;

Expected<std::unique_ptr<StubIo>> StubIo::Create(const AddrPort& server) {
  auto endpoint = toSockAddr(server);
  if (!endpoint) return Unexpected(endpoint.error());
  auto state = std::make_unique<State>();
  state->endpoint = *endpoint;
  if (::pipe2(state->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    return Unexpected(Error::FromErrno(errno, "lookup wake-up pipe"));
  }
  return std::unique_ptr<StubIo>(new StubIo(std::move(state)));
}

void StubIo::Attach(ares_channel channel) {
  ares_set_socket_functions(channel, &kSocketFunctions, &state_->endpoint);
}

void StubIo::Wake() const {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake[1], &byte, 1);  // a full pipe wakes as well
}

Expected<void> StubIo::PollOnce(ares_channel ch, const Token& token) const {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
  int bits = ares_getsock(ch, socks.data(), ARES_GETSOCK_MAXNUM);
  std::array<pollfd, ARES_GETSOCK_MAXNUM + 1> fds{};
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events == 0) continue;
    fds[n++] = pollfd{socks[i], events, 0};
  }
  fds[n++] = pollfd{state_->wake[0], POLLIN, 0};

  // Wait at most until the token's deadline; the pipe covers an early cancel.
  timeval max_wait{1, 0};
  if (auto left = token.Remaining()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*left).count();
    if (us < 1'000'000) max_wait = timeval{0, static_cast<suseconds_t>(us)};
  }
  timeval wait{};
  const timeval* next = ares_timeout(ch, &max_wait, &wait);
  int wait_ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);

  int ready = ::poll(fds.data(), n, wait_ms);
  if (ready < 0) {
    if (errno == EINTR) return {};
    return Unexpected(Error::FromErrno(errno, "poll"));
  }
  bool processed = false;
  for (nfds_t i = 0; i + 1 < n; ++i) {
    short re = fds[i].revents;
    if (re == 0) continue;
    bool readable = (re & (POLLIN | POLLERR | POLLHUP)) != 0;
    bool writable = (re & (POLLOUT | POLLERR | POLLHUP)) != 0;
    ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD,
                    writable ? fds[i].fd : ARES_SOCKET_BAD);
    processed = true;
  }
  // Timers (a try that ran out) are handled by a call without sockets.
  if (!processed) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  return {};
}

}  // namespace corvane::checks::internal
