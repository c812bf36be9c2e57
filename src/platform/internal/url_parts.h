// Questions about a parsed URL that the transfer and the redirect policy both ask.
#pragma once

#include "base/ip.h"
#include "platform/url.h"

#include <cstdint>
#include <string>

namespace corvane::platform::internal {

inline bool isIpLiteral(const UrlParts& parts) {
  std::string host = parts.zone.empty() ? parts.host : parts.host + "%" + parts.zone;
  return IpAddr::Parse(host).has_value();
}

inline uint16_t effectivePort(const UrlParts& parts) {
  if (parts.port) return *parts.port;
  return parts.scheme == "https" ? 443 : 80;
}

}  // namespace corvane::platform::internal
