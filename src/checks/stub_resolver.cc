// The stub resolver over c-ares, driven by a wait loop of our own (internal/stub_io.h) so
// that a lookup ends the moment its token ends instead of when c-ares' timers say so.
#include "base/errors.h"
#include "checks/internal/stub_io.h"
#include "checks/resolver.h"
#include "platform/dns_error.h"
#include "platform/socket.h"

#include <ares.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::checks {
namespace {

// Two tries, the second waiting twice as long as the first (c-ares doubles the wait per
// round), so a single lost datagram is retried and the pair still fits into the limit.
constexpr int kTries = 2;

[[nodiscard]] Expected<void> initLibrary() {
  if (auto ok = platform::InitSockets(); !ok) return Unexpected(ok.error());
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    return Unexpected(Error(fmt::format("initialise resolver: {}", ares_strerror(status))));
  }
  return {};
}

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IpAddr> addrs;
};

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
      return Unexpected(
          platform::DnsFailure(fmt::format("lookup {} on {}: {}", host, endpoint_text_, reason),
                               std::move(detail), std::move(cause)));
    };
    CancelSource limit(parent, timeout_);
    const Token token = limit.token();
    auto cancelled = [&] {
      Error why = TokenError(token);
      return fail(why.Text(), {.timed_out = IsTimeout(why)}, why);
    };
    if (token.Done()) return cancelled();

    if (auto ok = initLibrary(); !ok) return Unexpected(ok.error());
    auto io = internal::StubIo::Create(server_);
    if (!io) return fail(io.error().Text(), {}, io.error());

    Outcome outcome;  // declared before the channel: destroying the channel may call back
    Channel channel;
    if (int status = initChannel(channel); status != ARES_SUCCESS) {
      return fail(fmt::format("set up resolver: {}", ares_strerror(status)), {});
    }
    (*io)->Attach(channel.get());
    CancelCallback on_cancel = token.OnCancel([&io] { (*io)->Wake(); });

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
      if (auto ok = (*io)->PollOnce(channel.get(), token); !ok) {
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
    // A server failure or a refusal is the server's answer, to be reported as such: without
    // this flag c-ares drops it and, with no other server to ask, reports "connection
    // refused".
    opts.flags = ARES_FLAG_NOCHECKRESP;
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

  const AddrPort server_;
  const std::string endpoint_text_;
  const Duration timeout_;
};

}  // namespace

std::unique_ptr<Resolver> NewStubResolver(const AddrPort& server, Duration timeout) {
  return std::make_unique<StubResolver>(server, timeout);
}

}  // namespace corvane::checks
