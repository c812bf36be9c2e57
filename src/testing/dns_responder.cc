/*
 * Answers DNS queries from a script that tests can swap at run time. One thread serves datagrams,
 * another accepts streams and starts a further thread for each connection; all of them hand raw
 * query bytes to Reply, which records the question and builds the packet. The script, the
 * questions, the connections and the stop flag are shared under one mutex. Shutdown sets the flag
 * and closes the connections under that mutex, then closes the two listening sockets and joins the
 * threads, so no thread outlives the object.
 */
#include "testing/dns_responder.h"

#include "base/errors.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

namespace corvane::testing {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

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

// Reads the header and the first question, and fails on a short packet, a question count of zero
// or a label that runs past the end. The limit of 63 also turns away compression pointers. For the
// name "www" the label length is at byte 12, the letters at 13 to 15 and the final zero at 16; the
// type is then at 17 and question_end is 21.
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
  using platform::Socket;
  std::unique_ptr<DnsResponder> r(new DnsResponder());
  auto family = addr.Is4() ? platform::AddressFamily::kIPv4 : platform::AddressFamily::kIPv6;
  // The system picks a free datagram port, and the stream listener takes the same number;
  // another program may hold that number for streams, so a clash means another pick.
  uint16_t port = 0;
  for (int attempt = 1;; ++attempt) {
    auto udp = Socket::Open(family, platform::SocketType::kDatagram, platform::Protocol::kUDP);
    if (!udp) return Unexpected(Wrap(udp.error(), "dns responder"));
    if (auto ok = udp->Bind({addr, 0}); !ok) return Unexpected(Wrap(ok.error(), "dns responder"));
    auto bound = udp->LocalAddr();
    if (!bound) return Unexpected(Wrap(bound.error(), "dns responder"));
    port = bound->port;
    auto listener = Socket::Open(family, platform::SocketType::kStream, platform::Protocol::kTCP);
    if (!listener) return Unexpected(Wrap(listener.error(), "dns responder"));
    auto ok = listener->Bind({addr, port});
    if (ok) {
      r->udp_ = std::move(*udp);
      r->listener_ = std::move(*listener);
      break;
    }
    // Only a clash over the port number is worth another pick; other errors return at once, and
    // the twentieth clash is returned as well.
    if (attempt == 20 || !Is(ok.error(), std::errc::address_in_use)) {
      return Unexpected(Wrap(ok.error(), "dns responder"));
    }
  }
  if (auto ok = r->listener_.Listen(8); !ok) return Unexpected(Wrap(ok.error(), "dns responder"));
  r->endpoint_ = AddrPort{addr, port};
  // The threads start last, once the sockets and the endpoint they belong to are in place.
  r->threads_.emplace_back([raw = r.get()] { raw->ServeUdp(); });
  r->threads_.emplace_back([raw = r.get()] { raw->AcceptTcp(); });
  return r;
}

DnsResponder::~DnsResponder() {
  {
    // AcceptTcp checks the flag and registers its connection under this same lock. A connection is
    // therefore either in the list and closed here, or it finds the flag set and gets no thread.
    MutexLock lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) c->Close();
  }
  udp_.Close();
  listener_.Close();
  // The acceptor adds no thread once it has seen stopping_, so the list is final here.
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void DnsResponder::SetScript(Script script) {
  MutexLock lock(mu_);
  script_ = std::move(script);
}

std::vector<DnsResponder::Question> DnsResponder::Questions() const {
  MutexLock lock(mu_);
  return questions_;
}

bool DnsResponder::trickling() const {
  MutexLock lock(mu_);
  return script_.mode == Mode::kTrickleTcp;
}

// The question is recorded before the mode is looked at, so a silent responder still shows what it
// was asked. The script is copied under the lock: `answers` points into that copy, which a
// SetScript call during the reply cannot change.
std::vector<uint8_t> DnsResponder::Reply(const std::vector<uint8_t>& query, bool tcp) {
  ParsedQuery q;
  if (!parseQuery(query, q)) return {};
  Script script;
  {
    MutexLock lock(mu_);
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
    case Mode::kRefused:
      rcode = 5;
      break;
    case Mode::kTruncateUdp:
    case Mode::kTrickleTcp:
      // Over TCP the flag stays false, so the same modes go on to collect the addresses there.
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
  // Sets the response, authoritative and recursion-available bits, and copies the opcode and
  // recursion-desired bits from the query. A query with flags 0x0100 in NXDOMAIN mode gets 0x8000
  // + 0x0400 + 0x0100 + 0x0080 + 3 = 0x8583.
  uint16_t flags = 0x8000 | (q.flags & 0x7800) | 0x0400 | (q.flags & 0x0100) | 0x0080 | rcode;
  if (truncated) flags |= 0x0200;
  put16(out, flags);
  put16(out, 1);
  put16(out, uint16_t(answers.size()));
  put16(out, 0);
  put16(out, 0);
  // Just the first question is echoed, which matches the count of 1 written above even if the
  // query held more.
  out.insert(out.end(), query.begin() + 12, query.begin() + long(q.question_end));
  for (const IpAddr* a : answers) {
    // The two top bits mark a compression pointer and the rest is the offset 12, where the echoed
    // question begins.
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

void DnsResponder::ServeUdp() {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto got = udp_.ReceiveFrom(buf);
    if (!got) {
      if (Is(got.error(), ErrClosed)) return;
      continue;
    }
    if (got->size == 0) continue;
    std::vector<uint8_t> query(buf.begin(), buf.begin() + long(got->size));
    std::vector<uint8_t> reply = Reply(query, false);
    if (!reply.empty()) (void)udp_.SendTo(reply, got->from);
  }
}

void DnsResponder::AcceptTcp() {
  for (;;) {
    auto accepted = listener_.Accept();
    if (!accepted) {
      if (Is(accepted.error(), ErrClosed)) return;
      continue;
    }
    MutexLock lock(mu_);
    if (stopping_) return;
    conns_.push_back(std::make_unique<platform::Socket>(std::move(*accepted)));
    // The list holds pointers to sockets, so this address stays valid for the thread while the
    // list grows.
    platform::Socket* conn = conns_.back().get();
    threads_.emplace_back([this, conn] { ServeTcp(conn); });
  }
}

// Queries over TCP come with a two-byte length in front, and so do the replies.
void DnsResponder::ServeTcp(platform::Socket* conn) {
  std::vector<uint8_t> buf;
  uint8_t chunk[4096];
  for (;;) {
    auto n = conn->Receive(chunk);
    if (!n || *n == 0) break;
    buf.insert(buf.end(), chunk, chunk + *n);
    // A chunk may hold part of a query or several. With a length of 30, nothing is taken until 32
    // bytes are buffered; whatever follows them stays for the next round.
    while (buf.size() >= 2) {
      size_t len = size_t(buf[0] << 8 | buf[1]);
      if (buf.size() < 2 + len) break;
      std::vector<uint8_t> query(buf.begin() + 2, buf.begin() + 2 + long(len));
      buf.erase(buf.begin(), buf.begin() + 2 + long(len));
      std::vector<uint8_t> reply = Reply(query, true);
      if (reply.empty()) continue;
      if (trickling()) {
        // The length of the largest reply, then the reply's bytes one by one, and then
        // zeros, until the client goes away or the responder stops.
        const uint8_t length[2] = {0xFF, 0xFF};
        if (!conn->Send(length)) return;
        for (size_t i = 0;; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          const uint8_t byte = i < reply.size() ? reply[i] : 0;
          if (!conn->Send(std::span(&byte, 1))) return;
        }
      }
      std::vector<uint8_t> framed;
      put16(framed, uint16_t(reply.size()));
      framed.insert(framed.end(), reply.begin(), reply.end());
      std::span<const uint8_t> left(framed);
      while (!left.empty()) {
        auto sent = conn->Send(left);
        if (!sent) return;
        left = left.subspan(*sent);
      }
    }
  }
  conn->Close();
}

}  // namespace corvane::testing
