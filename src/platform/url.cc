#include "platform/url.h"

#include "base/ip.h"
#include "platform/internal/curl_init.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace corvane::platform {
namespace {

using internal::initCurl;

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// A text that does not parse as a URL may still hold a password: everything from the first
// ":" after the scheme's "//" (or the start, when no "://" comes before the last "@") to the
// last "@" is hidden. That may hide more than a password, never less.
std::string redactedText(std::string text) {
  size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  size_t start = text.find("://");
  start = start < at ? start + 3 : 0;
  size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  text.replace(colon + 1, at - colon - 1, "xxxxx");
  return text;
}

}  // namespace

// Error texts end up in logs.
std::string RedactURL(std::string_view url) {
  std::string text(url);
  UrlHandle h;
  if (text.find('\0') != std::string::npos ||
      curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return redactedText(std::move(text));
  }
  if (!h.get(CURLUPART_PASSWORD)) return text;
  curl_url_set(h.u, CURLUPART_PASSWORD, "xxxxx", 0);
  return h.get(CURLUPART_URL).value_or(redactedText(text));
}

bool IsLoopbackHost(std::string_view host) {
  if (std::ranges::equal(host, std::string_view("localhost"), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return true;
  }
  std::optional<IpAddr> ip = IpAddr::Parse(host);
  if (!ip) return false;
  IpAddr addr = ip->Unmap();
  if (addr.Is4()) return addr.As4()[0] == 127;
  return addr == IpAddr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

Expected<UrlParts> ParseUrl(std::string_view url) {
  initCurl();
  UrlHandle h;
  std::string text(url);
  if (text.find('\0') != std::string::npos) {
    return Unexpected(Error(fmt::format("parse URL {}: invalid character", RedactURL(text))));
  }
  CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Unexpected(
        Error(fmt::format("parse URL {}: {}", RedactURL(text), curl_url_strerror(rc))));
  }
  UrlParts parts;
  parts.scheme = h.get(CURLUPART_SCHEME).value_or("");
  std::ranges::transform(parts.scheme, parts.scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  parts.host = h.get(CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.zone = h.get(CURLUPART_ZONEID).value_or("");
  if (auto port = h.get(CURLUPART_PORT)) {
    int value = std::atoi(port->c_str());
    if (value >= 0 && value <= 65535) parts.port = static_cast<uint16_t>(value);
  }
  return parts;
}

}  // namespace corvane::platform
