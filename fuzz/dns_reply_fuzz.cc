// The stub resolver's DNS replies: the resolver of the checks (checks/stub_resolver.cc) as
// it is, with its sockets (checks/internal/stub_io.h) replaced by a script that never
// touches the network. The input is a series of replies, each a 2-byte big-endian length
// and the message (the DNS-over-TCP framing); the n-th reply answers the n-th query sent,
// its identifier set to that query's, over UDP or TCP as the query went.
#include "base/ip.h"
#include "base/token.h"
#include "checks/internal/stub_io.h"
#include "checks/resolver.h"
#include "fuzz_check.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace corvane::checks::internal {

namespace {

// What the scripted sockets have seen and are about to deliver.
struct Script {
  std::span<const uint8_t> input;
  struct Query {
    ares_socket_t fd;
    bool tcp;
    uint8_t id[2];
  };
  std::vector<Query> queries;
  std::vector<bool> tcp_socket;  // by socket number
  size_t answered = 0;
  // What the socket about to be read gets: one reply, in TCP's framing on a TCP socket.
  ares_socket_t ready_fd = ARES_SOCKET_BAD;
  std::vector<uint8_t> ready;
  size_t ready_at = 0;
};

// The script's input for the current run.
std::span<const uint8_t> g_input;

// Socket numbers that no real socket has (c-ares only compares and passes them back).
constexpr ares_socket_t kFirstSocket = 1000;

ares_socket_t openSocket(int, int type, int, void* user) {
  auto* s = static_cast<Script*>(user);
  s->tcp_socket.push_back(type == SOCK_STREAM);
  return kFirstSocket + static_cast<ares_socket_t>(s->tcp_socket.size() - 1);
}

int closeSocket(ares_socket_t, void*) { return 0; }

int connectSocket(ares_socket_t, const sockaddr*, ares_socklen_t, void*) { return 0; }

bool isTcp(const Script& s, ares_socket_t fd) {
  size_t i = static_cast<size_t>(fd - kFirstSocket);
  return fd >= kFirstSocket && i < s.tcp_socket.size() && s.tcp_socket[i];
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* vec, int count, void* user) {
  auto* s = static_cast<Script*>(user);
  std::vector<uint8_t> sent;
  for (int i = 0; i < count; ++i) {
    const auto* base = static_cast<const uint8_t*>(vec[i].iov_base);
    sent.insert(sent.end(), base, base + vec[i].iov_len);
  }
  const bool tcp = isTcp(*s, fd);
  // A TCP query starts with its length.
  const size_t at = tcp ? 2 : 0;
  if (sent.size() >= at + 2) s->queries.push_back({fd, tcp, {sent[at], sent[at + 1]}});
  return static_cast<ares_ssize_t>(sent.size());
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int, sockaddr* from,
                         ares_socklen_t* from_len, void* user) {
  auto* s = static_cast<Script*>(user);
  if (fd != s->ready_fd || s->ready_at == s->ready.size()) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = std::min(len, s->ready.size() - s->ready_at);
  if (!isTcp(*s, fd)) n = std::min(len, s->ready.size());  // a datagram comes whole or cut
  std::memcpy(buf, s->ready.data() + s->ready_at, n);
  s->ready_at = isTcp(*s, fd) ? s->ready_at + n : s->ready.size();
  if (from != nullptr && from_len != nullptr) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(from, &server, std::min<size_t>(*from_len, sizeof server));
    *from_len = sizeof server;
  }
  return static_cast<ares_ssize_t>(n);
}

constexpr ares_socket_functions kScript = {
    openSocket, closeSocket, connectSocket, receiveFrom, sendVector,
};

}  // namespace

struct StubIo::State {
  Script script;
};

StubIo::StubIo(std::unique_ptr<State> state) : state_(std::move(state)) {}
StubIo::~StubIo() = default;

Expected<std::unique_ptr<StubIo>> StubIo::Create(const AddrPort&) {
  auto state = std::make_unique<State>();
  state->script.input = g_input;
  return std::unique_ptr<StubIo>(new StubIo(std::move(state)));
}

void StubIo::Attach(ares_channel channel) {
  ares_set_socket_functions(channel, &kScript, &state_->script);
}

void StubIo::Wake() const {}

Expected<void> StubIo::PollOnce(ares_channel ch, const Token&) const {
  Script& s = state_->script;
  if (s.input.size() < 2 || s.queries.empty()) return Unexpected(Error("script ended"));
  size_t len = std::min<size_t>((size_t{s.input[0]} << 8) | s.input[1], s.input.size() - 2);
  std::vector<uint8_t> reply(s.input.begin() + 2, s.input.begin() + 2 + len);
  s.input = s.input.subspan(2 + len);
  const Script::Query& q = s.queries[s.answered++ % s.queries.size()];
  if (reply.size() >= 2) std::copy(q.id, q.id + 2, reply.begin());
  s.ready.clear();
  if (q.tcp) {
    s.ready.push_back(static_cast<uint8_t>(reply.size() >> 8));
    s.ready.push_back(static_cast<uint8_t>(reply.size()));
  }
  s.ready.insert(s.ready.end(), reply.begin(), reply.end());
  s.ready_at = 0;
  s.ready_fd = q.fd;
  ares_process_fd(ch, q.fd, ARES_SOCKET_BAD);
  s.ready_fd = ARES_SOCKET_BAD;
  return {};
}

}  // namespace corvane::checks::internal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  checks::internal::g_input = std::span<const uint8_t>(data, size);
  static const std::unique_ptr<checks::Resolver> resolver =
      checks::NewStubResolver(AddrPort{IpAddr::V4(127, 0, 0, 1), 53}, std::chrono::seconds(30));
  Expected<std::vector<IpAddr>> addrs = resolver->LookupHost(Token::Background(), "example.test");
  if (addrs) {
    fuzz::Require(!addrs->empty(), "a lookup that succeeds has addresses");
    for (const IpAddr& a : *addrs) fuzz::Require(a.IsValid(), "answers are addresses");
  }
  return 0;
}
