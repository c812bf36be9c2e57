// Turns a host's raw interface listing into InterfaceInfo values. Every platform's inspector
// fills HostInterface from its own enumeration and leaves the conversions (link-layer bytes
// to text, mask to prefix length, mapped IPv6 to IPv4) to this one shared place.
#pragma once

#include "base/ip.h"
#include "platform/network_inspector.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::platform::internal {

struct HostAddress {
  std::vector<uint8_t> addr;
  // Absent when the host gave the address without a network mask; such an entry is skipped.
  std::optional<std::vector<uint8_t>> mask;
};

struct HostInterface {
  std::string name;
  std::vector<uint8_t> hardware_addr;
  int64_t mtu = 0;
  bool up = false;
  bool loopback = false;
  // Empty as well when the host could not list this interface's addresses.
  std::vector<HostAddress> addrs;
};

// Lower-case hex pairs joined by ":"; empty for no bytes.
std::string FormatHardwareAddr(std::span<const uint8_t> bytes);

// The number of leading one bits when the mask is a run of ones followed by zeros; 0 for
// any other mask.
int PrefixLengthFromMask(std::span<const uint8_t> mask);

// A mask of `bytes` bytes with `bits` leading ones, for hosts that report prefix lengths.
std::vector<uint8_t> MaskFromPrefixLength(int bits, size_t bytes);

// 4 bytes give IPv4, 16 bytes IPv6 (an IPv4-mapped one as plain IPv4); nothing otherwise.
std::optional<IpAddr> AddrFromBytes(std::span<const uint8_t> bytes);

// One InterfaceInfo per host interface, in the host's order.
std::vector<InterfaceInfo> ConvertInterfaces(std::span<const HostInterface> host);

}  // namespace corvane::platform::internal
