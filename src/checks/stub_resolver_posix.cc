// The stub resolver over c-ares, driven by a poll loop of our own so that a lookup ends the
// moment its token ends (a pipe wakes the loop) instead of when c-ares' timers say so.
#include "base/errors.h"
#include "checks/internal/dns_failure.h"
#include "checks/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace corvane::checks {
namespace {

// Two tries, the second waiting twice as long as the first (c-ares doubles the wait per
// round), so a single lost datagram is retried and the pair still fits into the limit.
constexpr int kTries = 2;

[[nodiscard]] Expected<void> initLibrary() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    return Unexpected(Error(fmt::format("initialise resolver: {}", ares_strerror(status))));
  }
  return {};
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

[[nodiscard]] Expected<SockAddr> toSockAddr(const AddrPort& ap) {
  SockAddr out;
  if (ap.addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    auto bytes = ap.addr.As4();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (!ap.addr.Is6()) return Unexpected(Error("invalid name server address"));
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port);
  auto bytes = ap.addr.As16();
  std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  if (const std::string& zone = ap.addr.Zone(); !zone.empty()) {
    // A zone names an interface, or gives its index in decimal.
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) {
      auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || end != zone.data() + zone.size()) {
        return Unexpected(Error(fmt::format("unknown zone {} of name server", zone)));
      }
    }
    sin6->sin6_scope_id = index;
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

IpAddr fromSockAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    return IpAddr::V4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
  return IpAddr::V6(b);
}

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

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  void Wake() const {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);  // a full pipe wakes as well
  }

 private:
  int fds_[2];
};

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IpAddr> addrs;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family == AF_INET || n->ai_family == AF_INET6) {
      out->addrs.push_back(fromSockAddr(n->ai_addr));
    }
  }
  ares_freeaddrinfo(res);
}

struct Flags {
  bool not_found = false;
  bool timed_out = false;
};

struct Reason {
  std::string text;
  Flags flags;
};

Reason reasonOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return {"no such host", {.not_found = true}};
    case ARES_ETIMEOUT:
      return {"timed out", {.timed_out = true}};
    case ARES_ENODATA:
      return {"no address records", {}};
    case ARES_ESERVFAIL:
      return {"server failure", {}};
    case ARES_EREFUSED:
      return {"query refused", {}};
    case ARES_ECONNREFUSED:
      return {"connection refused", {}};
    default: {
      std::string text = ares_strerror(status);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
      return {text, {}};
    }
  }
}

class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel* out() { return &ch_; }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

class StubResolver final : public Resolver {
 public:
  StubResolver(AddrPort server, Duration timeout)
      : server_(std::move(server)), endpoint_text_(server_.ToString()), timeout_(timeout) {}

  Expected<std::vector<IpAddr>> LookupHost(const Token& parent,
                                           std::string_view host) const override {
    auto fail = [&](const std::string& reason, Flags flags, std::optional<Error> cause = {}) {
      platform::DnsError detail{std::string(host), flags.not_found, flags.timed_out};
      return Unexpected(dnsFailure(fmt::format("lookup {} on {}: {}", host, endpoint_text_, reason),
                                   std::move(detail), std::move(cause)));
    };
    CancelSource limit(parent, timeout_);
    const Token token = limit.token();
    auto cancelled = [&] {
      Error why = token.Err().value_or(Error(ErrCancelled));
      return fail(why.Text(), {.timed_out = Is(why, ErrDeadlineExceeded)}, why);
    };
    if (token.Done()) return cancelled();

    if (auto ok = initLibrary(); !ok) return Unexpected(ok.error());
    auto endpoint = toSockAddr(server_);
    if (!endpoint) return fail(endpoint.error().Text(), {});

    Outcome outcome;  // declared before the channel: destroying the channel may call back
    Channel channel;
    if (int status = initChannel(channel); status != ARES_SUCCESS) {
      return fail(fmt::format("set up resolver: {}", ares_strerror(status)), {});
    }
    ares_set_socket_functions(channel.get(), &kSocketFunctions, &*endpoint);

    Pipe wake;
    if (!wake.ok()) return Unexpected(Error::FromErrno(errno, "lookup wake-up pipe"));
    CancelCallback on_cancel = token.OnCancel([&wake] { wake.Wake(); });

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // Sorting would probe routes to every answer; the check only counts them.
    hints.ai_flags = ARES_AI_NOSORT;
    std::string name(host);
    ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, onAnswer, &outcome);

    while (!outcome.done) {
      if (token.Done()) {
        ares_cancel(channel.get());  // calls onAnswer with ARES_ECANCELLED
        break;
      }
      if (auto ok = pollOnce(channel.get(), wake.read_end(), token); !ok) {
        ares_cancel(channel.get());
        return fail(ok.error().Text(), {}, ok.error());
      }
    }
    on_cancel.Reset();

    if (outcome.status == ARES_ECANCELLED || !outcome.done) return cancelled();
    if (outcome.status != ARES_SUCCESS) {
      Reason r = reasonOf(outcome.status);
      return fail(r.text, r.flags);
    }
    if (outcome.addrs.empty()) return fail("no address records", {});
    return std::move(outcome.addrs);
  }

 private:
  int initChannel(Channel& channel) const {
    ares_options opts{};
    int mask = 0;
    opts.flags = 0;
    mask |= ARES_OPT_FLAGS;
    auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    opts.timeout = static_cast<int>(std::clamp<int64_t>(total_ms / 3, 1, 1 << 30));
    mask |= ARES_OPT_TIMEOUTMS;
    opts.tries = kTries;
    mask |= ARES_OPT_TRIES;
    opts.ndots = 1;
    mask |= ARES_OPT_NDOTS;
    // With every setting given, c-ares reads no resolv.conf: no servers, search domains or
    // options of the host's configuration can creep in.
    opts.domains = nullptr;
    opts.ndomains = 0;
    mask |= ARES_OPT_DOMAINS;
    opts.servers = nullptr;
    opts.nservers = 0;
    mask |= ARES_OPT_SERVERS;
    opts.sortlist = nullptr;
    opts.nsort = 0;
    mask |= ARES_OPT_SORTLIST;
    char lookups[] = "b";  // DNS only, never the hosts file
    opts.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
    int status = ares_init_options(channel.out(), &opts, mask);
    if (status != ARES_SUCCESS) return status;

    ares_addr_port_node node{};
    node.next = nullptr;
    if (server_.addr.Is4()) {
      node.family = AF_INET;
      auto b = server_.addr.As4();
      std::memcpy(&node.addr.addr4, b.data(), b.size());
    } else {
      node.family = AF_INET6;
      auto b = server_.addr.As16();
      std::memcpy(&node.addr.addr6, b.data(), b.size());
    }
    node.udp_port = server_.port;
    node.tcp_port = server_.port;
    return ares_set_servers_ports(channel.get(), &node);
  }

  // One round: waits for c-ares' sockets, its next timer or the wake-up pipe, then lets
  // c-ares process what happened.
  [[nodiscard]] static Expected<void> pollOnce(ares_channel ch, int wake_fd, const Token& token) {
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
    fds[n++] = pollfd{wake_fd, POLLIN, 0};

    // Wait at most until the token's deadline; the pipe covers an early cancel.
    timeval max_wait{1, 0};
    if (auto deadline = token.Deadline()) {
      auto left = std::max(Duration(0), *deadline - MonoNow());
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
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

  const AddrPort server_;
  const std::string endpoint_text_;
  const Duration timeout_;
};

}  // namespace

std::unique_ptr<Resolver> NewStubResolver(const AddrPort& server, Duration timeout) {
  return std::make_unique<StubResolver>(server, timeout);
}

}  // namespace corvane::checks
