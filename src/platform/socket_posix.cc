#include "platform/internal/curl_sockets.h"
#include "platform/internal/sockaddr.h"
#include "platform/socket.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace corvane::platform {
namespace internal {

// A socket is shared between the thread that uses it and, through Close(), any thread that
// ends it. Operations count themselves in `users` so the descriptors are released only when
// the last one leaves: closing a descriptor under a waiting poll() would neither wake it
// nor keep the number from being reused by an unrelated open().
struct SocketState {
  std::mutex mu;
  int fd = -1;
  int wake_fd = -1;  // an eventfd that Close() signals to end waits
  int family = AF_INET;
  int users = 0;
  bool closed = false;
  bool queue_errors = false;  // IP_RECVERR is on
  std::optional<MonoTime> deadline;

  ~SocketState() { release(); }

  void release() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
    fd = wake_fd = -1;
  }
};

}  // namespace internal

using internal::closedError;
using internal::fromSockAddr;
using internal::SocketState;
using internal::timeoutError;
using internal::toSockAddr;

namespace {

// Counts one operation in; the descriptors stay valid until it is counted out.
class Use {
 public:
  explicit Use(SocketState* s) : s_(s) {
    if (s_ == nullptr) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) return;
    ++s_->users;
    fd_ = s_->fd;
    wake_fd_ = s_->wake_fd;
    deadline_ = s_->deadline;
  }
  ~Use() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    if (--s_->users == 0 && s_->closed) s_->release();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void SetDeadline(std::optional<MonoTime> deadline) { deadline_ = deadline; }

  // Waits until the socket is ready for `events`, the deadline passes or Close() is called.
  Expected<void> Wait(short events, std::string_view op) const {
    for (;;) {
      int timeout_ms = -1;
      if (deadline_) {
        Duration left = *deadline_ - MonoNow();
        if (left <= Duration::zero()) return Unexpected(timeoutError(op));
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Error::FromErrno(errno, op));
      }
      if (fds[1].revents != 0) return Unexpected(closedError(op));
      if (fds[0].revents != 0) return {};
    }
  }

  // Runs `io` (a system call returning -1 with errno on failure) until it stops saying
  // "try again", waiting for readiness in between.
  template <typename Io>
  Expected<ssize_t> Retry(short events, std::string_view op, Io io) const {
    for (;;) {
      ssize_t n = io();
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Unexpected(Error::FromErrno(errno, op));
      }
      if (auto waited = Wait(events, op); !waited) return Unexpected(waited.error());
    }
  }

 private:
  SocketState* s_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::optional<MonoTime> deadline_;
};

// The errors the kernel makes of ICMP errors (icmp_err_convert, and ping's own for Time
// Exceeded). With IP_RECVERR on, a receive from the normal queue may report one of them
// once for an error that also sits in the error queue.
bool isQueuedErrorCode(int code) {
  switch (code) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case ECONNREFUSED:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case ENONET:
    case EHOSTDOWN:
    case EACCES:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// The kernel stamps with the wall clock; the age of the stamp, taken at once from the
// same clock, puts it on the monotonic one. A stamp from before a step of the wall clock
// gives a nonsense age and is not used.
std::optional<MonoTime> monotonicOf(const timespec& stamp) {
  timespec now{};
  const MonoTime mono_now = MonoNow();
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  Duration age = std::chrono::seconds(now.tv_sec - stamp.tv_sec) +
                 Duration(int64_t(now.tv_nsec) - int64_t(stamp.tv_nsec));
  if (age < Duration::zero()) age = Duration::zero();
  if (age > std::chrono::minutes(1)) return std::nullopt;
  return mono_now - age;
}

// One recvmsg with `flags`; fills `out` from the address and the control messages.
ssize_t receiveOne(int fd, std::span<uint8_t> buffer, int flags, Message& out) {
  sockaddr_storage ss{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) uint8_t control[512];
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof(ss);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = ::recvmsg(fd, &msg, flags | MSG_DONTWAIT);
  if (n < 0) return n;
  out = Message{};
  out.size = static_cast<size_t>(n);
  out.from = fromSockAddr(ss);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
      out.received = monotonicOf(stamp);
    } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
               (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      QueuedError err;
      err.icmp_type = ee.ee_type;
      err.icmp_code = ee.ee_code;
      if (ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
        // The offender's address follows the structure (SO_EE_OFFENDER).
        sockaddr_storage offender{};
        size_t room = c->cmsg_len - CMSG_LEN(sizeof(ee));
        std::memcpy(&offender, CMSG_DATA(c) + sizeof(ee), std::min(room, sizeof(offender)));
        if (offender.ss_family == AF_INET || offender.ss_family == AF_INET6) {
          err.offender = fromSockAddr(offender).addr;
        }
      }
      out.error = err;
    }
  }
  if ((flags & MSG_ERRQUEUE) != 0 && !out.error) out.error = QueuedError{};
  return n;
}

}  // namespace

Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&& other) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept = default;
Socket::Socket(std::unique_ptr<SocketState> state) : state_(std::move(state)) {}

Expected<Socket> Socket::Open(AddressFamily family, SocketType type, Protocol protocol) {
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
  auto state = std::make_unique<SocketState>();
  state->family = af;
  state->fd = ::socket(af, st | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (state->fd < 0) return Unexpected(Error::FromErrno(errno, "socket"));
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return Unexpected(Error::FromErrno(errno, "socket"));
  return Socket(std::move(state));
}

bool Socket::IsOpen() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return !state_->closed;
}

NativeSocket Socket::Native() const {
  if (!state_) return kInvalidSocket;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed ? kInvalidSocket : state_->fd;
}

Expected<void> Socket::Bind(const AddrPort& local) {
  std::string op = fmt::format("bind {}", local.ToString());
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError(op));
  auto sa = toSockAddr(local, state_->family, "bind");
  if (!sa) return Unexpected(sa.error());
  if (::bind(use.fd(), sa->get(), sa->len) != 0) return Unexpected(Error::FromErrno(errno, op));
  return {};
}

Expected<AddrPort> Socket::LocalAddr() const {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("local address"));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Unexpected(Error::FromErrno(errno, "local address"));
  }
  return fromSockAddr(ss);
}

Expected<void> Socket::Listen(int backlog) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("listen"));
  if (::listen(use.fd(), backlog) != 0) return Unexpected(Error::FromErrno(errno, "listen"));
  return {};
}

Expected<Socket> Socket::Accept() {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("accept"));
  auto fd = use.Retry(POLLIN, "accept", [&] {
    return ::accept4(use.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (!fd) return Unexpected(fd.error());
  auto state = std::make_unique<SocketState>();
  state->family = state_->family;
  state->fd = static_cast<int>(*fd);
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return Unexpected(Error::FromErrno(errno, "accept"));
  return Socket(std::move(state));
}

Expected<void> Socket::SetNoDelay(bool enabled) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set no delay"));
  int value = enabled ? 1 : 0;
  if (::setsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
    return Unexpected(Error::FromErrno(errno, "set no delay"));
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
  bool queue_errors = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    queue_errors = state_->queue_errors;
  }
  // With IP_RECVERR on, a send reports an ICMP error that came for an earlier datagram
  // once, instead of sending; the error itself waits in the queue. The second attempt
  // sends, or fails for a reason of its own.
  for (int attempt = 0;; ++attempt) {
    int code = 0;
    auto n = use.Retry(POLLOUT, op, [&] {
      ssize_t sent = ::sendto(use.fd(), data.data(), data.size(), MSG_NOSIGNAL, sa->get(), sa->len);
      code = sent < 0 ? errno : 0;
      return sent;
    });
    if (n) return static_cast<size_t>(*n);
    if (!queue_errors || attempt > 0 || !isQueuedErrorCode(code)) return Unexpected(n.error());
  }
}

Expected<Datagram> Socket::ReceiveFrom(std::span<uint8_t> buffer) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("receive"));
  sockaddr_storage ss{};
  auto n = use.Retry(POLLIN, "receive", [&] {
    socklen_t len = sizeof(ss);
    return ::recvfrom(use.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                      &len);
  });
  if (!n) return Unexpected(n.error());
  return Datagram{static_cast<size_t>(*n), fromSockAddr(ss)};
}

Expected<size_t> Socket::Send(std::span<const uint8_t> data) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("send"));
  auto n = use.Retry(POLLOUT, "send",
                     [&] { return ::send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL); });
  if (!n) return Unexpected(n.error());
  return static_cast<size_t>(*n);
}

Expected<size_t> Socket::Receive(std::span<uint8_t> buffer) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("receive"));
  auto n = use.Retry(POLLIN, "receive",
                     [&] { return ::recv(use.fd(), buffer.data(), buffer.size(), 0); });
  if (!n) return Unexpected(n.error());
  return static_cast<size_t>(*n);
}

Expected<void> Socket::SetTTL(int ttl) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set ttl"));
  // -1 is the kernel's "the host's default".
  int value = ttl > 0 ? ttl : -1;
  bool v6 = state_->family == AF_INET6;
  if (::setsockopt(use.fd(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL,
                   &value, sizeof(value)) != 0) {
    return Unexpected(Error::FromErrno(errno, "set ttl"));
  }
  return {};
}

Expected<void> Socket::SetQueueErrors(bool enabled) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("queue errors"));
  int value = enabled ? 1 : 0;
  bool v6 = state_->family == AF_INET6;
  if (::setsockopt(use.fd(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &value,
                   sizeof(value)) != 0) {
    return Unexpected(Error::FromErrno(errno, "queue errors"));
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queue_errors = enabled;
  return {};
}

Expected<void> Socket::SetReceiveTimestamps(bool enabled) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("receive timestamps"));
  int value = enabled ? 1 : 0;
  if (::setsockopt(use.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &value, sizeof(value)) != 0) {
    return Unexpected(Error::FromErrno(errno, "receive timestamps"));
  }
  return {};
}

Expected<Message> Socket::ReceiveMessage(std::span<uint8_t> buffer) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("receive"));
  bool queue_errors = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    queue_errors = state_->queue_errors;
  }
  Message out;
  for (;;) {
    if (queue_errors) {
      if (receiveOne(use.fd(), buffer, MSG_ERRQUEUE, out) >= 0) return out;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Unexpected(Error::FromErrno(errno, "receive error"));
      }
    }
    if (receiveOne(use.fd(), buffer, 0, out) >= 0) return out;
    int code = errno;
    if (code == EINTR) continue;
    // The error itself waits in the error queue; the next round reads it.
    if (queue_errors && isQueuedErrorCode(code)) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) {
      return Unexpected(Error::FromErrno(code, "receive"));
    }
    // Readiness includes POLLERR, which a queued error raises.
    if (auto waited = use.Wait(POLLIN, "receive"); !waited) return Unexpected(waited.error());
  }
}

Expected<void> Socket::SetMulticastTTL(int ttl) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set multicast ttl"));
  int value = ttl;
  if (::setsockopt(use.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) != 0) {
    return Unexpected(Error::FromErrno(errno, "set multicast ttl"));
  }
  return {};
}

Expected<void> Socket::SetMulticastLoopback(bool enabled) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError("set multicast loopback"));
  int value = enabled ? 1 : 0;
  if (::setsockopt(use.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value)) != 0) {
    return Unexpected(Error::FromErrno(errno, "set multicast loopback"));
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
  uint64_t one = 1;
  // The eventfd counter cannot overflow from one write; a failure would only mean the
  // waiter sees the close at its deadline instead.
  [[maybe_unused]] ssize_t written = ::write(state_->wake_fd, &one, sizeof(one));
}

Expected<void> Socket::connectTo(const AddrPort& to, MonoTime until, std::string_view op) {
  Use use(state_.get());
  if (!use.ok()) return Unexpected(closedError(op));
  auto sa = toSockAddr(to, state_->family, "connect");
  if (!sa) return Unexpected(sa.error());
  if (::connect(use.fd(), sa->get(), sa->len) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return Unexpected(Error::FromErrno(errno, op));
  use.SetDeadline(until);
  if (auto ready = use.Wait(POLLOUT, op); !ready) return Unexpected(ready.error());
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Unexpected(Error::FromErrno(err, op));
  return {};
}

namespace internal {

Error familyError(std::string_view context) { return Error::FromErrno(EAFNOSUPPORT, context); }

Error socketError(long code, std::string_view context) {
  return Error::FromErrno(static_cast<int>(code), context);
}

curl_socket_t openCurlSocket(void*, curlsocktype, curl_sockaddr* address) {
  unmapInPlace(address);
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace internal

Expected<void> InitSockets() { return {}; }

}  // namespace corvane::platform
