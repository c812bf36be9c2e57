/*
 * Turns text into address values and back. IpAddr::Parse picks the family by whether a colon is
 * present, cuts off the zone and hands the rest to ParseV4 or ParseV6, which must use up the whole
 * text or fail. AddrPort::Parse splits at the last colon and leaves the host to IpAddr::Parse,
 * while the ToString methods of prefixes and pairs build on IpAddr::ToString. An IPv4 address and
 * its mapped IPv6 form are distinct values, which Unmap and As16 bring to a common form.
 */
#include "base/ip.h"

#include <fmt/format.h>

namespace corvane {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits stops before the int can overflow; 256
      // fails at its third digit.
      if (value > 255) return std::nullopt;
      ++i;
    }
    size_t digits = i - start;
    // A lone "0" passes, while "01" and an empty field do not.
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<uint8_t>(value);
    if (field == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the bytes from the left, two per group, and notes where "::" stood; at the end the bytes
// after that mark move to the right end. "2001:db8::1" fills six bytes with the mark at 4, so
// bytes 4 and 5 move to 14 and 15.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t n = 0;       // bytes filled
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (n < 16) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && i - start < 4 && HexValue(s[i]) >= 0) {
      value = value * 16 + HexValue(s[i]);
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && (s[i] == '.' || HexValue(s[i]) >= 0)) {
      // An embedded IPv4 address ends the text; a fifth hex digit is an error.
      if (s[i] != '.' || n > 12 || (ellipsis < 0 && n != 12)) return std::nullopt;
      // The digits just read as hex are parsed again from the start of the group, now as decimal.
      // At most 12 bytes are filled here, so the four new ones fit.
      auto v4 = ParseV4(s.substr(start));
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[n++] = b;
      i = s.size();
      break;
    }
    out[n++] = static_cast<uint8_t>(value >> 8);
    out[n++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  // The loop also ends once 16 bytes are filled, which can leave text over, such as a ninth group.
  if (i != s.size()) return std::nullopt;
  if (ellipsis >= 0) {
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    size_t tail = n - static_cast<size_t>(ellipsis);
    // Copies from the last byte backwards, because source and target can overlap and a forward
    // copy would overwrite bytes still to be read.
    for (size_t k = 0; k < tail; ++k) {
      out[15 - k] = out[ellipsis + tail - 1 - k];
    }
    // Clears the gap, which may still hold the old copies of the moved bytes.
    for (size_t k = ellipsis; k < 16 - tail; ++k) out[k] = 0;
  } else if (n != 16) {
    return std::nullopt;
  }
  return out;
}

void AppendV4(std::string& out, const uint8_t* b) {
  out += fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

IpAddr IpAddr::V4(const std::array<uint8_t, 4>& bytes) {
  IpAddr addr;
  addr.kind_ = Kind::kV4;
  // The other twelve bytes stay zero, which the defaulted comparison needs, as it looks at the
  // whole array.
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin());
  return addr;
}

IpAddr IpAddr::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IpAddr addr;
  addr.kind_ = Kind::kV6;
  addr.bytes_ = bytes;
  addr.zone_ = std::move(zone);
  return addr;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // Without a colon a "%" stays in the text, so ParseV4 refuses an IPv4 address with a zone.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4(*v4);
  }
  std::string zone;
  // The first "%" splits the text, so a zone may itself contain one.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  return V6(*v6, std::move(zone));
}

bool IpAddr::Is4In6() const {
  return Is6() && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // This builds a new IPv4 value, so a zone on the mapped address does not carry over.
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::array<uint8_t, 4> IpAddr::As4() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

std::array<uint8_t, 16> IpAddr::As16() const {
  // An unset address gives sixteen zero bytes, just as "::" does; callers that must tell them
  // apart need IsValid().
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> out{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), out.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  return out;
}

int IpAddr::BitLen() const {
  switch (kind_) {
    case Kind::kV4:
      return 32;
    case Kind::kV6:
      return 128;
    case Kind::kInvalid:
      break;
  }
  return 0;
}

std::string IpAddr::ToString() const {
  std::string out;
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::kV4:
      AppendV4(out, bytes_.data());
      return out;
    case Kind::kV6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    // RFC 5952: the longest run of two or more zero groups becomes "::", the first one on
    // a tie; hex digits in lower case without leading zeros.
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g)
      groups[g] = static_cast<uint16_t>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    int best_start = -1, best_len = 0;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) ++g;
      // The strict comparison keeps the earlier of two equally long runs.
      if (g - start > best_len && g - start >= 2) {
        best_start = start;
        best_len = g - start;
      }
    }
    for (int g = 0; g < 8; ++g) {
      // Without a run to shorten, best_start stays -1 and matches no group.
      if (g == best_start) {
        out += "::";
        // The loop's own increment takes the last step past the run.
        g += best_len - 1;
        continue;
      }
      // No colon goes before the first group or after "::", which already ends in one.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[g]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::string IpPrefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  // Host bits are printed as given, not cleared to match the length.
  return fmt::format("{}/{}", addr_.ToString(), bits_);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon belongs to the port. In "2001:db8::1:443" the host "2001:db8::1" then parses,
  // but fails the IPv4 check because it has no brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Five digits reach at most 99999, which fits the integer, so the range can be checked after the
  // loop. Leading zeros are allowed: "0080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;

  std::optional<IpAddr> addr;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    addr = IpAddr::Parse(host.substr(1, host.size() - 2));
    if (!addr || !addr->Is6()) return std::nullopt;
  } else {
    addr = IpAddr::Parse(host);
    if (!addr || !addr->Is4()) return std::nullopt;
  }
  return AddrPort{*addr, static_cast<uint16_t>(port)};
}

std::string AddrPort::ToString() const {
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.ToString(), port);
  return fmt::format("{}:{}", addr.ToString(), port);
}

}  // namespace corvane
