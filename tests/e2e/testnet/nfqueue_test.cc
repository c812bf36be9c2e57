/*
 * Checks the netlink codec without a socket or a kernel. Requests made by the Encode functions are
 * taken apart by decode and compared field by field, while ParseDatagram is fed byte sequences
 * built by Datagram. The two helpers use the kernel's constants and structs but none of the
 * codec's own functions, so a mistake in the codec is not mirrored in the expectation.
 */
#include "nfqueue.h"

#include "testing/error_matchers.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace corvane::testnet {
namespace {

using ::corvane::testing::Succeeds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Scripted kernel datagrams, written out field by field so that they do not share the
// codec's own assumptions.
class Datagram {
 public:
  // The length is taken before padding, as netlink wants it, and the zero fill then aligns the
  // start of the next message. The two zeros written are the flags and the port id.
  Datagram& Message(uint16_t type, uint32_t seq, std::vector<uint8_t> body) {
    uint32_t len = NLMSG_HDRLEN + body.size();
    Put32(len);
    Put16(type);
    Put16(0);
    Put32(seq);
    Put32(0);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    return *this;
  }
  Datagram& Packet(uint32_t id) { return Message(kPacket, 0, PacketBody(id)); }
  // Error 0 makes an acknowledgement; any other errno is stored negated, as the kernel does. The
  // zeros after it stand where the kernel echoes the header of the request.
  Datagram& Ack(uint32_t seq, int error) {
    std::vector<uint8_t> body(sizeof(int) + NLMSG_HDRLEN, 0);
    int negative = -error;
    std::memcpy(body.data(), &negative, sizeof(negative));
    return Message(NLMSG_ERROR, seq, body);
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  static constexpr uint16_t kPacket = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;

  // nfgenmsg, then a hardware-address attribute ahead of the packet header, as the kernel
  // may order them, then the header: id (big-endian), protocol, hook.
  static std::vector<uint8_t> PacketBody(uint32_t id) {
    std::vector<uint8_t> b = {AF_INET, NFNETLINK_V0, 0, 0};
    // Length 12 is 4 bytes of attribute header and 8 of payload. Coming first, it makes the parser
    // step over an attribute to find the id.
    b.insert(b.end(), {12, 0, NFQA_HWADDR, 0, 0, 6, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd});
    // Length 11 is 4 bytes of attribute header, 4 of id, 2 of protocol and 1 of hook; the twelfth
    // byte is padding and is not counted.
    b.insert(b.end(), {11, 0, NFQA_PACKET_HDR, 0, uint8_t(id >> 24), uint8_t(id >> 16),
                       uint8_t(id >> 8), uint8_t(id), 0x08, 0x00, NF_INET_PRE_ROUTING, 0});
    return b;
  }

 private:
  // Low byte first, which is the host order of netlink headers on a little-endian machine.
  void Put16(uint16_t v) { bytes_.insert(bytes_.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void Put32(uint32_t v) {
    Put16(uint16_t(v));
    Put16(uint16_t(v >> 16));
  }
  std::vector<uint8_t> bytes_;
};

// Reads one encoded request back: header fields and the raw payload of each attribute.
struct Decoded {
  nlmsghdr hdr;
  nfgenmsg gen;
  std::map<uint16_t, std::vector<uint8_t>> attrs;
};

// Takes attribute lengths as given, so it suits only output of the encoders. If a type occurs
// twice, the later payload replaces the earlier one.
Decoded decode(const std::vector<uint8_t>& bytes) {
  Decoded d{};
  std::memcpy(&d.hdr, bytes.data(), sizeof(d.hdr));
  std::memcpy(&d.gen, bytes.data() + NLMSG_HDRLEN, sizeof(d.gen));
  size_t at = NLMSG_HDRLEN + sizeof(nfgenmsg);
  while (at + NLA_HDRLEN <= bytes.size()) {
    nlattr a;
    std::memcpy(&a, bytes.data() + at, sizeof(a));
    d.attrs[a.nla_type].assign(bytes.begin() + at + NLA_HDRLEN, bytes.begin() + at + a.nla_len);
    at += NLA_ALIGN(a.nla_len);
  }
  EXPECT_EQ(at, bytes.size()) << "attributes must fill the message exactly";
  return d;
}

// Reads just the first four bytes, so it also works on longer payloads that begin with a 32-bit
// field, such as the config params.
uint32_t be32(const std::vector<uint8_t>& payload) {
  uint32_t v;
  std::memcpy(&v, payload.data(), sizeof(v));
  return ntohl(v);
}

TEST(NfQueueCodec, BindRequestAsksForMetadataAndFailOpen) {
  auto bytes = EncodeBind(513, 7, 4096);
  Decoded d = decode(bytes);
  EXPECT_EQ(d.hdr.nlmsg_len, bytes.size());
  EXPECT_EQ(d.hdr.nlmsg_type, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG);
  EXPECT_EQ(d.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(d.hdr.nlmsg_seq, 7u);
  // The queue number travels in network order: 513 would read as 258 the other way round.
  EXPECT_EQ(ntohs(d.gen.res_id), 513);

  ASSERT_EQ(d.attrs[NFQA_CFG_CMD].size(), sizeof(nfqnl_msg_config_cmd));
  EXPECT_EQ(d.attrs[NFQA_CFG_CMD][0], NFQNL_CFG_CMD_BIND);
  ASSERT_EQ(d.attrs[NFQA_CFG_PARAMS].size(), 5u);  // the kernel's packed copy_range + mode
  EXPECT_EQ(be32(d.attrs[NFQA_CFG_PARAMS]), 0u);
  EXPECT_EQ(d.attrs[NFQA_CFG_PARAMS][4], NFQNL_COPY_META);
  EXPECT_EQ(be32(d.attrs[NFQA_CFG_QUEUE_MAXLEN]), 4096u);
  EXPECT_EQ(be32(d.attrs[NFQA_CFG_MASK]), uint32_t{NFQA_CFG_F_FAIL_OPEN});
  EXPECT_EQ(be32(d.attrs[NFQA_CFG_FLAGS]), uint32_t{NFQA_CFG_F_FAIL_OPEN});
}

// The four bytes of the id all differ, so any mix-up in their order changes the value read back.
TEST(NfQueueCodec, AcceptVerdictNamesPacketInNetworkOrder) {
  auto bytes = EncodeAccept(3, 0x01020304);
  Decoded d = decode(bytes);
  EXPECT_EQ(d.hdr.nlmsg_type, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT);
  EXPECT_EQ(d.hdr.nlmsg_flags, NLM_F_REQUEST);
  EXPECT_EQ(ntohs(d.gen.res_id), 3);
  const auto& v = d.attrs[NFQA_VERDICT_HDR];
  // Two 32-bit fields: the verdict first, then the packet id at offset 4.
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(be32(v), uint32_t{NF_ACCEPT});
  EXPECT_EQ(be32({v.begin() + 4, v.end()}), 0x01020304u);
}

TEST(NfQueueCodec, ReadsEveryMessageOfADatagram) {
  Datagram dg;
  // The second id has its top bit set, so it would come out changed if handled as a signed or
  // narrower number. The no-op at the end must be skipped without an error.
  dg.Packet(41).Ack(1, 0).Packet(0xfffffffe).Message(NLMSG_NOOP, 0, {});
  auto got = ParseDatagram(dg.Bytes());
  ASSERT_THAT(got, Succeeds());
  EXPECT_THAT(got->packet_ids, ElementsAre(41u, 0xfffffffeu));
  EXPECT_THAT(got->acks, ElementsAre(1u));
  EXPECT_FALSE(got->refusal);
}

TEST(NfQueueCodec, RefusalKeepsFirstErrnoAndItsRequest) {
  Datagram dg;
  dg.Ack(1, EBUSY).Ack(2, EPERM);
  auto got = ParseDatagram(dg.Bytes());
  ASSERT_THAT(got, Succeeds());
  ASSERT_TRUE(got->refusal);
  EXPECT_EQ(got->refusal->seq, 1u);
  EXPECT_EQ(got->refusal->error, EBUSY);
  // A refused request must not count as acknowledged too.
  EXPECT_THAT(got->acks, IsEmpty());
}

TEST(NfQueueCodec, RejectsMalformedDatagrams) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  auto truncated = Datagram().Packet(5).Bytes();
  // The whole message is 44 bytes: 16 of header, 4 of nfgenmsg and two attributes of 12. Cut to
  // 40, it still claims 44.
  truncated.resize(truncated.size() - 4);
  // The body is the nfgenmsg alone, which leaves no attributes to search.
  auto no_header = Datagram().Message(Datagram::kPacket, 0, {AF_INET, 0, 0, 0}).Bytes();
  // Byte 4 is the low byte of the first attribute's length, right after the nfgenmsg; only 24
  // bytes follow from there.
  auto long_attr = Datagram::PacketBody(5);
  long_attr[4] = 200;  // the first attribute claims more bytes than the message holds
  auto bad_attr = Datagram().Message(Datagram::kPacket, 0, long_attr).Bytes();
  // Two bytes of body are too few for the int that holds the error code.
  auto short_error = Datagram().Message(NLMSG_ERROR, 0, {0, 0}).Bytes();
  const Case cases[] = {
      {"message longer than datagram", truncated},
      {"packet without header attribute", no_header},
      {"attribute longer than message", bad_attr},
      {"error message without errno", short_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseDatagram(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace corvane::testnet
