// The ICMPv4 echo messages of RFC 792, as pure functions over bytes so that they can be
// tested with scripted datagrams.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "checks/echo.h"
#include "platform/socket.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::checks {

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpDestinationUnreachable = 3;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmpTimeExceeded = 11;

struct IcmpEcho {
  uint16_t id = 0;
  uint16_t seq = 0;
  std::vector<uint8_t> data;
};

struct IcmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  // Set for echo requests and replies whose body holds at least identifier and sequence.
  std::optional<IcmpEcho> echo;
};

// The Internet checksum: the ones' complement of the ones' complement sum of the 16-bit
// big-endian words, an odd last byte padded with zero.
uint16_t icmpChecksum(std::span<const uint8_t> bytes);

// An echo message (request or reply) with its checksum filled in.
[[nodiscard]] Expected<std::vector<uint8_t>> encodeEcho(uint8_t type, const IcmpEcho& echo);

// Reads a received ICMPv4 message (no IP header: datagram ICMP sockets strip it). The
// checksum is not checked; the kernel drops damaged messages before they get here.
[[nodiscard]] Expected<IcmpMessage> parseICMPv4(std::span<const uint8_t> bytes);

// True for an echo reply whose data is exactly `nonce`: the one way a probe tells its own
// reply from other programs' echoes and from anything else the socket receives.
bool isEchoReplyWith(std::span<const uint8_t> message, std::span<const uint8_t> nonce);

// What an ICMP datagram socket handed over (`bytes`, described by `message`), read as an
// answer to one of the socket's own echo requests: from the normal queue an echo reply,
// from the error queue the start of our echo request as the error quoted it. Both must
// carry `ident`, the identifier the kernel gives the socket's requests. Anything else gives
// nothing. `now` stands in for a missing receive time.
std::optional<EchoEvent> echoEventOf(std::span<const uint8_t> bytes,
                                     const platform::Message& message, uint16_t ident,
                                     MonoTime now);

// The kind of answer an ICMP error type makes.
EchoAnswer answerOfType(uint8_t icmp_type);

// "unsupported on this platform: <why>", with ErrUnsupported as its cause.
Error icmpUnsupported(std::string_view why);
// The host refuses unprivileged ICMP: "...: unprivileged ICMP unavailable: <failure>"; the
// failure's text only, not its chain.
Error icmpUnavailable(const Error& failure);

}  // namespace corvane::checks
