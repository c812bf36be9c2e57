// IP address values (IPv4, or IPv6 with an optional zone), address prefixes and
// address:port pairs, compared by value, with strict parsing and the standard text forms:
// dotted decimal for IPv4, RFC 5952 for IPv6 with "%zone", and the mixed form
// ::ffff:a.b.c.d for IPv4-mapped IPv6.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class IpAddr {
 public:
  // The unset address; prints as "invalid IP".
  IpAddr() = default;
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr V4(const std::array<uint8_t, 4>& bytes);
  static IpAddr V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});

  // Four decimal numbers 0-255 without leading zeros, or an RFC 4291 IPv6 text with an
  // optional non-empty zone after "%". Nothing else: no blanks, no brackets, no port.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; any other address unchanged.
  IpAddr Unmap() const;

  // IPv4 bytes; meaningful only when Is4().
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form; IPv4 addresses are returned mapped.
  std::array<uint8_t, 16> As16() const;
  const std::string& Zone() const { return zone_; }
  // 32 for IPv4, 128 for IPv6, 0 when unset.
  int BitLen() const;

  std::string ToString() const;

  bool operator==(const IpAddr&) const = default;

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first four bytes
  std::string zone_;
};

// An address with a prefix length; prints as "address/length", or "invalid Prefix" when
// the address is unset or the length exceeds the address's width.
class IpPrefix {
 public:
  IpPrefix() = default;
  IpPrefix(IpAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  const IpAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  std::string ToString() const;

  bool operator==(const IpPrefix&) const = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// An address and a port, written "1.2.3.4:80" or "[2001:db8::1%eth0]:80".
struct AddrPort {
  IpAddr addr;
  uint16_t port = 0;

  // An IPv4 address, ":" and a decimal port 0-65535; or an IPv6 address in brackets,
  // ":" and the port.
  static std::optional<AddrPort> Parse(std::string_view text);
  std::string ToString() const;

  bool operator==(const AddrPort&) const = default;
};

}  // namespace corvane
