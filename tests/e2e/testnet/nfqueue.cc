/*
 * Turns bind and accept requests into netlink bytes, sends them over one socket, and sorts what
 * the kernel sends back into packet ids, acknowledgements and a refusal. Open, Drain and Accept do
 * the socket work, while the Encode functions and ParseDatagram touch only memory. Open comes
 * first, and packet ids may already arrive while it waits for its acknowledgement; those are kept
 * aside for TakeEarlyPackets, and Drain does not report them again. An id from either source needs
 * an Accept, because the kernel holds the packet until it gets a verdict.
 */
#include "nfqueue.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::testnet {
namespace {

// A netfilter message type has the subsystem in its high byte and the message in its low byte:
// subsystem 3 with config message 2 gives 0x0302.
constexpr uint16_t kConfigType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG;
constexpr uint16_t kVerdictType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;
constexpr uint16_t kPacketType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
// 16 bytes of netlink header plus 4 of nfgenmsg: attributes start at offset 20.
constexpr size_t kHeaderLen = NLMSG_HDRLEN + sizeof(nfgenmsg);

// Builds one netlink message: header, the netfilter sub-header, then attributes, each
// padded to four bytes as the kernel expects.
class MessageBuilder {
 public:
  // The length field stays zero here, as it is known only once the attributes are in; Finish fills
  // it. The netlink header is in host byte order, but the queue number in res_id must be in
  // network order.
  MessageBuilder(uint16_t type, uint16_t flags, uint32_t seq, uint16_t queue) {
    bytes_.resize(kHeaderLen);
    nlmsghdr hdr{};
    hdr.nlmsg_type = type;
    hdr.nlmsg_flags = flags;
    hdr.nlmsg_seq = seq;
    std::memcpy(bytes_.data(), &hdr, sizeof(hdr));
    nfgenmsg gen{};
    gen.nfgen_family = AF_UNSPEC;
    gen.version = NFNETLINK_V0;
    gen.res_id = htons(queue);
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, &gen, sizeof(gen));
  }

  // The length field counts header and payload but not the padding: the 5-byte config params get
  // nla_len 9 and take up 12 bytes. Since each attribute is padded at its end, the next one starts
  // aligned.
  void Attr(uint16_t type, const void* payload, size_t len) {
    nlattr attr{};
    attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
    attr.nla_type = type;
    size_t at = bytes_.size();
    bytes_.resize(at + NLA_ALIGN(NLA_HDRLEN + len), 0);
    std::memcpy(bytes_.data() + at, &attr, sizeof(attr));
    std::memcpy(bytes_.data() + at + NLA_HDRLEN, payload, len);
  }

  void AttrBe32(uint16_t type, uint32_t value) {
    uint32_t be = htonl(value);
    Attr(type, &be, sizeof(be));
  }

  // Moves the buffer out, so it must be the last call on a builder; the rvalue qualifier makes
  // callers spell that out with std::move.
  std::vector<uint8_t> Finish() && {
    auto len = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof(len));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Copies instead of casting the pointer, because the bytes may not be aligned for T. The caller
// must have checked that sizeof(T) bytes are there.
template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// The packet id from the attributes of a packet message.
Expected<uint32_t> packetId(std::span<const uint8_t> attrs) {
  while (attrs.size() >= NLA_HDRLEN) {
    auto attr = Load<nlattr>(attrs.data());
    if (attr.nla_len < NLA_HDRLEN || attr.nla_len > attrs.size()) {
      return Unexpected(Error("packet message: attribute runs past its message"));
    }
    // The mask strips the flag bits that share the type field. The id is the first field of the
    // packet header, so four payload bytes are enough to read it.
    if ((attr.nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR &&
        attr.nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
      return ntohl(Load<uint32_t>(attrs.data() + NLA_HDRLEN));
    }
    size_t step = NLA_ALIGN(attr.nla_len);
    // The last attribute may come without its padding: 11 bytes left with nla_len 11 give a step
    // of 12, and a subspan at 12 would be out of range.
    if (step >= attrs.size()) break;
    attrs = attrs.subspan(step);
  }
  return Unexpected(Error("packet message without a packet header"));
}

}  // namespace

std::vector<uint8_t> EncodeBind(uint16_t queue, uint32_t seq, uint32_t max_len) {
  MessageBuilder msg(kConfigType, NLM_F_REQUEST | NLM_F_ACK, seq, queue);
  nfqnl_msg_config_cmd cmd{};
  cmd.command = NFQNL_CFG_CMD_BIND;
  msg.Attr(NFQA_CFG_CMD, &cmd, sizeof(cmd));
  nfqnl_msg_config_params params{};
  params.copy_range = 0;
  params.copy_mode = NFQNL_COPY_META;
  msg.Attr(NFQA_CFG_PARAMS, &params, sizeof(params));
  msg.AttrBe32(NFQA_CFG_QUEUE_MAXLEN, max_len);
  // The mask names the flag bits to change and the next attribute gives their new values, so the
  // two go together.
  msg.AttrBe32(NFQA_CFG_MASK, NFQA_CFG_F_FAIL_OPEN);
  msg.AttrBe32(NFQA_CFG_FLAGS, NFQA_CFG_F_FAIL_OPEN);
  return std::move(msg).Finish();
}

// Without NLM_F_ACK the kernel stays silent on success; a failure comes back as an error message
// with sequence number 0.
std::vector<uint8_t> EncodeAccept(uint16_t queue, uint32_t packet_id) {
  MessageBuilder msg(kVerdictType, NLM_F_REQUEST, 0, queue);
  nfqnl_msg_verdict_hdr verdict{};
  verdict.verdict = htonl(NF_ACCEPT);
  verdict.id = htonl(packet_id);
  msg.Attr(NFQA_VERDICT_HDR, &verdict, sizeof(verdict));
  return std::move(msg).Finish();
}

Expected<Received> ParseDatagram(std::span<const uint8_t> datagram) {
  Received out;
  while (datagram.size() >= NLMSG_HDRLEN) {
    auto hdr = Load<nlmsghdr>(datagram.data());
    if (hdr.nlmsg_len < NLMSG_HDRLEN || hdr.nlmsg_len > datagram.size()) {
      return Unexpected(Error("netlink message runs past its datagram"));
    }
    auto body = datagram.subspan(NLMSG_HDRLEN, hdr.nlmsg_len - NLMSG_HDRLEN);
    // Acknowledgements and refusals share this type: code 0 is an acknowledgement, anything else a
    // negated errno, so -16 is stored as 16.
    if (hdr.nlmsg_type == NLMSG_ERROR) {
      if (body.size() < sizeof(int)) return Unexpected(Error("short netlink error message"));
      int error = Load<int>(body.data());
      if (error == 0) {
        out.acks.push_back(hdr.nlmsg_seq);
      } else if (!out.refusal) {
        out.refusal = Received::Refusal{hdr.nlmsg_seq, -error};
      }
    } else if (hdr.nlmsg_type == kPacketType) {
      if (body.size() < sizeof(nfgenmsg)) return Unexpected(Error("short packet message"));
      auto id = packetId(body.subspan(sizeof(nfgenmsg)));
      if (!id) return Unexpected(id.error());
      out.packet_ids.push_back(*id);
    }
    // Messages of other types were left unread above and are stepped over by their length. As with
    // attributes, the last one may lack padding, so the step is checked first.
    size_t step = NLMSG_ALIGN(hdr.nlmsg_len);
    if (step >= datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  return out;
}

Expected<Queue> Queue::Open(uint16_t number, uint32_t max_len) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open netfilter socket"));
  // The Queue owns the descriptor from here on, so each early return below closes it.
  Queue queue(fd, number);

  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return Unexpected(Error::FromErrno(errno, "bind netfilter socket"));
  }
  // Bursts (a TLS handshake, a retransmission storm) must not overflow the socket: a lost
  // notification would leave its packet held until the queue is torn down.
  int rcvbuf = 8 << 20;
  // The forced variant may exceed the system's limit but needs privilege; without it, the plain
  // option gets as much as the limit allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  }
  int on = 1;
  // Without this option an overflowing socket makes recv fail with ENOBUFS, which Drain would
  // return as an error.
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));

  constexpr uint32_t kSeq = 1;
  auto request = EncodeBind(number, kSeq, max_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) < 0) {
    return Unexpected(Error::FromErrno(errno, "bind queue"));
  }
  std::array<uint8_t, 65536> buf;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "bind queue"));
    }
    auto got = ParseDatagram(std::span(buf.data(), static_cast<size_t>(n)));
    if (!got) return Unexpected(Wrap(got.error(), "bind queue"));
    if (got->refusal) return Unexpected(Error::FromErrno(got->refusal->error, "bind queue"));
    // Ids are saved before the acknowledgements are looked at, so packets that share a datagram
    // with the awaited one are kept.
    queue.early_.insert(queue.early_.end(), got->packet_ids.begin(), got->packet_ids.end());
    for (uint32_t seq : got->acks) {
      if (seq == kSeq) return queue;
    }
  }
}

// The source is left with -1, which its destructor skips; otherwise the descriptor would be closed
// twice.
Queue::Queue(Queue&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), number_(other.number_), early_(std::move(other.early_)) {}

Queue::~Queue() {
  if (fd_ >= 0) close(fd_);
}

// Empties the stored list, so a second call returns nothing.
std::vector<uint32_t> Queue::TakeEarlyPackets() { return std::exchange(early_, {}); }

Expected<std::vector<uint32_t>> Queue::Drain() {
  std::vector<uint32_t> ids;
  std::array<uint8_t, 65536> buf;
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An empty socket is the normal way out of the loop, and the result may then hold no ids.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ids;
      return Unexpected(Error::FromErrno(errno, "read queue"));
    }
    auto got = ParseDatagram(std::span(buf.data(), static_cast<size_t>(n)));
    if (!got) return Unexpected(Wrap(got.error(), "read queue"));
    // Verdicts are sent without asking for acknowledgement, so a refusal here names one
    // that the kernel could not apply (the packet is gone already): nothing to do.
    ids.insert(ids.end(), got->packet_ids.begin(), got->packet_ids.end());
  }
}

// Success means the verdict was sent, not that the kernel applied it.
Expected<void> Queue::Accept(uint32_t packet_id) {
  auto verdict = EncodeAccept(number_, packet_id);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (sendto(fd_, verdict.data(), verdict.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) >= 0) {
      return {};
    }
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "accept packet"));
  }
}

}  // namespace corvane::testnet
