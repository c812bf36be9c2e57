// The resolver configuration file of POSIX hosts, read for its name servers only.
#pragma once

#include "base/ip.h"

#include <string_view>
#include <vector>

namespace corvane::platform::internal {

// The addresses of the "nameserver" lines in file order, IPv6 zones kept. Comment lines
// ("#" or ";") and entries that are not a plain IP address are skipped.
std::vector<IpAddr> ParseResolvConf(std::string_view text);

}  // namespace corvane::platform::internal
