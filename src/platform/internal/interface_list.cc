/*
 * Converts raw interface rows into InterfaceInfo values. ConvertInterfaces keeps every row, even
 * one without addresses, but leaves out a single address that has no mask or is neither 4 nor 16
 * bytes long.
 */
#include "platform/internal/interface_list.h"

#include <array>
#include <bit>

namespace corvane::platform::internal {

std::string FormatHardwareAddr(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

// Whole 0xff bytes count 8 each, then one partial byte may follow: ff ff f0 00 gives 8 + 8 + 4 =
// 20. A result of 0 means either an all-zero mask or a broken one.
int PrefixLengthFromMask(std::span<const uint8_t> mask) {
  int bits = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) bits += 8;
  if (i < mask.size()) {
    uint8_t partial = mask[i];
    int ones = std::countl_one(partial);
    // The rest of this byte must be zeros: 0xf0 is a run, 0xf4 is not.
    if (static_cast<uint8_t>(partial << ones) != 0) return 0;
    bits += ones;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return 0;
    }
  }
  return bits;
}

std::vector<uint8_t> MaskFromPrefixLength(int bits, size_t bytes) {
  std::vector<uint8_t> mask(bytes, 0);
  for (size_t i = 0; i < bytes && bits > 0; ++i, bits -= 8) {
    // For 20 bits the third byte has 4 left: 0xff << 4 is 0xff0, cut to 0xf0.
    mask[i] = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
  }
  return mask;
}

std::optional<IpAddr> AddrFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return IpAddr::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    // A mapped address becomes 32 bits wide here, so a prefix length counted over 128 bits no
    // longer fits it.
    return IpAddr::V6(b).Unmap();
  }
  return std::nullopt;
}

std::vector<InterfaceInfo> ConvertInterfaces(std::span<const HostInterface> host) {
  std::vector<InterfaceInfo> out;
  out.reserve(host.size());
  for (const HostInterface& h : host) {
    InterfaceInfo info;
    info.name = h.name;
    info.hardware_addr = FormatHardwareAddr(h.hardware_addr);
    info.mtu = h.mtu;
    info.up = h.up;
    info.loopback = h.loopback;
    for (const HostAddress& a : h.addrs) {
      if (!a.mask) continue;
      std::optional<IpAddr> addr = AddrFromBytes(a.addr);
      if (!addr) continue;
      // A length beyond the address's width stays in the list as an invalid prefix.
      info.addrs.emplace_back(*addr, PrefixLengthFromMask(*a.mask));
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace corvane::platform::internal
