#include "testing/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace corvane::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

SockAddr toSockAddr(const AddrPort& ap) {
  SockAddr out;
  if (ap.addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    auto b = ap.addr.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.port);
    auto b = ap.addr.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

uint16_t portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

struct ParsedQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;
  uint16_t type = 0;
  size_t question_end = 0;  // offset just past the question
};

bool parseQuery(const std::vector<uint8_t>& q, ParsedQuery& out) {
  if (q.size() < 12) return false;
  out.id = uint16_t(q[0] << 8 | q[1]);
  out.flags = uint16_t(q[2] << 8 | q[3]);
  if ((q[4] << 8 | q[5]) < 1) return false;
  size_t pos = 12;
  for (;;) {
    if (pos >= q.size()) return false;
    uint8_t len = q[pos++];
    if (len == 0) break;
    if (len > 63 || pos + len > q.size()) return false;
    if (!out.name.empty()) out.name += '.';
    for (size_t i = 0; i < len; ++i) out.name += char(std::tolower(q[pos + i]));
    pos += len;
  }
  if (pos + 4 > q.size()) return false;
  out.type = uint16_t(q[pos] << 8 | q[pos + 1]);
  out.question_end = pos + 4;
  return true;
}

}  // namespace

Expected<std::unique_ptr<DnsResponder>> DnsResponder::Start(const IpAddr& addr) {
  std::unique_ptr<DnsResponder> r(new DnsResponder());
  int family = addr.Is4() ? AF_INET : AF_INET6;
  r->udp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r->udp_ < 0) return Unexpected(Error::FromErrno(errno, "dns responder: udp socket"));
  SockAddr sa = toSockAddr(AddrPort{addr, 0});
  if (::bind(r->udp_, reinterpret_cast<sockaddr*>(&sa.storage), sa.len) != 0) {
    return Unexpected(Error::FromErrno(errno, "dns responder: bind udp"));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(r->udp_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  uint16_t port = portOf(bound);

  r->listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listener_ < 0) return Unexpected(Error::FromErrno(errno, "dns responder: tcp socket"));
  int one = 1;
  ::setsockopt(r->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sa = toSockAddr(AddrPort{addr, port});
  if (::bind(r->listener_, reinterpret_cast<sockaddr*>(&sa.storage), sa.len) != 0) {
    return Unexpected(Error::FromErrno(errno, "dns responder: bind tcp"));
  }
  if (::listen(r->listener_, 8) != 0) {
    return Unexpected(Error::FromErrno(errno, "dns responder: listen"));
  }
  if (::pipe2(r->wake_, O_CLOEXEC) != 0) {
    return Unexpected(Error::FromErrno(errno, "dns responder: pipe"));
  }
  r->endpoint_ = AddrPort{addr, port};
  r->thread_ = std::jthread([raw = r.get()](std::stop_token stop) { raw->Loop(stop); });
  return r;
}

DnsResponder::~DnsResponder() {
  if (thread_.joinable()) {
    thread_.request_stop();
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {udp_, listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void DnsResponder::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

std::vector<DnsResponder::Question> DnsResponder::Questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

std::vector<uint8_t> DnsResponder::Reply(const std::vector<uint8_t>& query, bool tcp) {
  ParsedQuery q;
  if (!parseQuery(query, q)) return {};
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    questions_.push_back(Question{q.name, q.type, tcp});
    script = script_;
  }
  if (script.mode == Mode::kSilent) return {};

  uint8_t rcode = 0;
  bool truncated = false;
  std::vector<const IpAddr*> answers;
  switch (script.mode) {
    case Mode::kNxDomain:
      rcode = 3;
      break;
    case Mode::kServFail:
      rcode = 2;
      break;
    case Mode::kTruncateUdp:
      truncated = !tcp;
      [[fallthrough]];
    default:
      if (truncated) break;
      for (const IpAddr& a : script.addrs) {
        if ((q.type == kTypeA && a.Is4()) || (q.type == kTypeAAAA && a.Is6()))
          answers.push_back(&a);
      }
  }

  std::vector<uint8_t> out;
  put16(out, q.id);
  uint16_t flags = 0x8000 | (q.flags & 0x7800) | 0x0400 | (q.flags & 0x0100) | 0x0080 | rcode;
  if (truncated) flags |= 0x0200;
  put16(out, flags);
  put16(out, 1);
  put16(out, uint16_t(answers.size()));
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query.begin() + 12, query.begin() + long(q.question_end));
  for (const IpAddr* a : answers) {
    put16(out, 0xC00C);  // the question's name
    put16(out, a->Is4() ? kTypeA : kTypeAAAA);
    put16(out, 1);  // class IN
    put16(out, 0);
    put16(out, 60);  // ttl
    if (a->Is4()) {
      put16(out, 4);
      auto b = a->As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      put16(out, 16);
      auto b = a->As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

void DnsResponder::Loop(std::stop_token stop) {
  struct Conn {
    int fd;
    std::vector<uint8_t> buf;
  };
  std::vector<Conn> conns;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      std::vector<uint8_t> buf(4096);
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
      if (n > 0) {
        buf.resize(size_t(n));
        std::vector<uint8_t> reply = Reply(buf, false);
        if (!reply.empty()) {
          ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
        }
      }
    }
    if (fds[2].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back(Conn{fd, {}});
    }
    for (size_t i = 3; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = conns[i - 3];
      uint8_t chunk[4096];
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.buf.insert(c.buf.end(), chunk, chunk + n);
      while (c.buf.size() >= 2) {
        size_t len = size_t(c.buf[0] << 8 | c.buf[1]);
        if (c.buf.size() < 2 + len) break;
        std::vector<uint8_t> query(c.buf.begin() + 2, c.buf.begin() + 2 + long(len));
        c.buf.erase(c.buf.begin(), c.buf.begin() + 2 + long(len));
        std::vector<uint8_t> reply = Reply(query, true);
        if (reply.empty()) continue;
        std::vector<uint8_t> framed;
        put16(framed, uint16_t(reply.size()));
        framed.insert(framed.end(), reply.begin(), reply.end());
        ::send(c.fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) ::close(c.fd);
}

}  // namespace corvane::testing
