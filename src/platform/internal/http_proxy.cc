/*
 * Picks the proxy for a request from a snapshot of the environment. proxyEnvNow takes the
 * snapshot; proxyFor chooses the value for the target's scheme, unless the host is loopback or
 * exemptFromProxy finds it in the list. Host and entries both go through canonical before they are
 * compared.
 */
#include "platform/internal/http_proxy.h"

#include "base/env.h"
#include "base/ip.h"

#include <algorithm>
#include <cctype>

namespace corvane::platform::internal {
namespace {

// A variable set to nothing counts as unset, so the next name gets its turn.
std::string firstSet(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = GetEnv(name); value && !value->empty()) return *value;
  }
  return "";
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// An address in its one canonical text, so that "::1" and "0:0::1" are the same entry.
std::string canonical(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto ip = IpAddr::Parse(host)) return ip->ToString();
  return lowered(trimDot(host));
}

}  // namespace

ProxyEnv proxyEnvNow() {
  return ProxyEnv{firstSet({"HTTPS_PROXY", "https_proxy"}), firstSet({"http_proxy"}),
                  firstSet({"NO_PROXY", "no_proxy"})};
}

std::string proxyFor(const UrlParts& target, const ProxyEnv& env) {
  const std::string& proxy = target.scheme == "https" ? env.https_proxy : env.http_proxy;
  if (proxy.empty() || IsLoopbackHost(target.host) || exemptFromProxy(target.host, env.no_proxy)) {
    return "";
  }
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

bool exemptFromProxy(std::string_view host, std::string_view no_proxy) {
  const std::string name = canonical(host);
  const bool is_address = IpAddr::Parse(name).has_value();
  size_t pos = 0;
  while (pos < no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "*.example.com" loses its star here and its dot on the next line.
    if (entry.starts_with("*.")) entry.remove_prefix(1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    const std::string want = canonical(entry);
    // An entry such as "." has nothing left by now.
    if (want.empty()) continue;
    if (name == want) return true;
    // "api.example.com" (15) against "example.com" (11) finds a dot at index 3 and matches;
    // "badexample.com" has a "d" at index 2. The size test keeps that index from wrapping.
    if (!is_address && name.size() > want.size() && name.ends_with(want) &&
        name[name.size() - want.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace corvane::platform::internal
