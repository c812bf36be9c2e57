/*
 * Builds and reads ICMPv4 echo messages and turns what a socket received into echo events.
 * Outgoing data goes through encodeEcho, which fills in the checksum last; incoming bytes go
 * through parseICMPv4, on which both the nonce test and echoEventOf rest. The functions share no
 * state, so they can be called in any order. Two small helpers build the error for a host where
 * ICMP cannot be used.
 */
#include "checks/internal/icmp.h"

#include "base/errors.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::checks {
namespace {

// The largest ICMP message an IPv4 datagram can carry.
constexpr size_t kMaxMessage = 65535 - 20;
// Type and code take one byte each, then checksum, identifier and sequence two bytes each.
constexpr size_t kHeader = 8;

}  // namespace

uint16_t icmpChecksum(std::span<const uint8_t> bytes) {
  // Carries collect above bit 15 and are folded back in at the end, in a loop because a fold can
  // carry again: 0x1ffff gives 0x10000, then 0x0001.
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Expected<std::vector<uint8_t>> encodeEcho(uint8_t type, const IcmpEcho& echo) {
  if (kHeader + echo.data.size() > kMaxMessage) {
    return Unexpected(
        Error(fmt::format("icmp echo data of {} bytes is too long", echo.data.size())));
  }
  std::vector<uint8_t> out(kHeader + echo.data.size());
  out[0] = type;
  out[1] = 0;
  out[4] = uint8_t(echo.id >> 8);
  out[5] = uint8_t(echo.id);
  out[6] = uint8_t(echo.seq >> 8);
  out[7] = uint8_t(echo.seq);
  std::copy(echo.data.begin(), echo.data.end(), out.begin() + kHeader);
  // The sum must be taken while bytes 2 and 3 are still zero, as the vector's construction left
  // them, and after the other bytes are in place.
  uint16_t sum = icmpChecksum(out);
  out[2] = uint8_t(sum >> 8);
  out[3] = uint8_t(sum);
  return out;
}

Expected<IcmpMessage> parseICMPv4(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) {
    return Unexpected(Error(fmt::format("icmp message of {} bytes is too short", bytes.size())));
  }
  IcmpMessage msg;
  msg.type = bytes[0];
  msg.code = bytes[1];
  // An echo cut short of the 8-byte header still parses, with its type and code but no echo body.
  if ((msg.type == kIcmpEchoReply || msg.type == kIcmpEchoRequest) && bytes.size() >= kHeader) {
    IcmpEcho echo;
    echo.id = uint16_t(bytes[4] << 8 | bytes[5]);
    echo.seq = uint16_t(bytes[6] << 8 | bytes[7]);
    echo.data.assign(bytes.begin() + kHeader, bytes.end());
    msg.echo = std::move(echo);
  }
  return msg;
}

bool isEchoReplyWith(std::span<const uint8_t> message, std::span<const uint8_t> nonce) {
  auto msg = parseICMPv4(message);
  return msg && msg->type == kIcmpEchoReply && msg->echo &&
         std::ranges::equal(msg->echo->data, nonce);
}

EchoAnswer answerOfType(uint8_t icmp_type) {
  switch (icmp_type) {
    case kIcmpEchoReply:
      return EchoAnswer::kReply;
    case kIcmpTimeExceeded:
      return EchoAnswer::kTimeExceeded;
    case kIcmpDestinationUnreachable:
      return EchoAnswer::kUnreachable;
    default:
      return EchoAnswer::kOther;
  }
}

std::optional<EchoEvent> echoEventOf(std::span<const uint8_t> bytes,
                                     const platform::Message& message, uint16_t ident,
                                     MonoTime now) {
  auto msg = parseICMPv4(bytes);
  if (!msg || !msg->echo || msg->echo->id != ident) return std::nullopt;
  EchoEvent e;
  // For a quoted request this is the address the request went to; whoever reported the error is
  // taken from the offender below.
  e.target = message.from.addr.Unmap();
  e.seq = msg->echo->seq;
  e.data = std::move(msg->echo->data);
  e.received = message.received.value_or(now);
  if (message.error) {
    // The error quotes our request: an echo request, never a reply.
    if (msg->type != kIcmpEchoRequest) return std::nullopt;
    e.icmp_type = message.error->icmp_type;
    e.icmp_code = message.error->icmp_code;
    e.kind = answerOfType(e.icmp_type);
    // Type 0 inside an error would map to a reply, though none came.
    if (e.kind == EchoAnswer::kReply) e.kind = EchoAnswer::kOther;
    e.from = message.error->offender.Unmap();
    return e;
  }
  if (msg->type != kIcmpEchoReply) return std::nullopt;
  e.kind = EchoAnswer::kReply;
  e.icmp_type = kIcmpEchoReply;
  e.from = e.target;
  return e;
}

Error icmpUnsupported(std::string_view why) {
  return Error::WithCause(fmt::format("{}: {}", ErrUnsupported.text, why), ErrUnsupported);
}

Error icmpUnavailable(const Error& failure) {
  return icmpUnsupported(fmt::format("unprivileged ICMP unavailable: {}", failure.Text()));
}

}  // namespace corvane::checks
