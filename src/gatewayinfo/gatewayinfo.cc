#include "gatewayinfo/gatewayinfo.h"

#include "gatewayinfo/internal/text.h"
#include "gatewayinfo/internal/upnp.h"
#include "platform/socket.h"
#include "platform/url.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <optional>

namespace corvane::gatewayinfo {

using internal::equalFold;
using internal::trimSpace;

std::string Info::Model() const {
  if (!model_name.empty() && !friendly_name.empty() && !equalFold(model_name, friendly_name)) {
    return friendly_name + " (" + model_name + ")";
  }
  if (!model_name.empty()) return model_name;
  return friendly_name;
}

namespace internal {

using std::chrono::seconds;

std::string parseSSDPLocation(std::string_view payload) {
  while (!payload.empty()) {
    size_t nl = payload.find('\n');
    std::string_view line = payload.substr(0, nl);
    payload = nl == std::string_view::npos ? std::string_view() : payload.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equalFold(trimSpace(line.substr(0, colon)), "location")) {
      return std::string(trimSpace(line.substr(colon + 1)));
    }
  }
  return {};
}

MonoTime searchDeadline(MonoTime now, std::optional<Duration> token_remaining) {
  // The socket waits on the host's clock; a cancel of the token closes it.
  return now + std::min<Duration>(seconds(3), token_remaining.value_or(seconds(3)));
}

Expected<std::string> discoverLocation(const Token& token, const IpAddr& gateway,
                                       std::string_view destination) {
  using platform::AddressFamily;
  auto sock = platform::Socket::Open(AddressFamily::kIPv4, platform::SocketType::kDatagram,
                                     platform::Protocol::kUDP);
  if (!sock) return Unexpected(sock.error());
  if (auto bound = sock->Bind({IpAddr::V4(0, 0, 0, 0), 0}); !bound) {
    return Unexpected(bound.error());
  }
  auto to = AddrPort::Parse(destination);
  if (!to) return Unexpected(Error(fmt::format("resolve {}: invalid address", destination)));
  if (token.Done()) return std::string();
  auto search = std::span(reinterpret_cast<const uint8_t*>(kSearch.data()), kSearch.size());
  if (auto sent = sock->SendTo(search, *to); !sent) return Unexpected(sent.error());

  // The agent's stop ends the wait at once, and what arrives after it is not taken. Declared
  // after the socket, so it is deregistered before the socket closes.
  CancelCallback close_on_cancel = token.OnCancel([&sock] { sock->Close(); });
  (void)sock->SetDeadline(searchDeadline(MonoNow(), token.Remaining()));

  const IpAddr want = gateway.Unmap();
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto got = sock->ReceiveFrom(buf);
    if (!got) return std::string();
    if (got->from.addr.Unmap() != want) continue;
    std::string location =
        parseSSDPLocation(std::string_view(reinterpret_cast<const char*>(buf.data()), got->size));
    if (!location.empty()) return location;
  }
}

namespace {

// The address literal of a URL's host, zone included; nullopt for a host name.
std::optional<IpAddr> hostAddress(const platform::UrlParts& url) {
  return IpAddr::Parse(url.zone.empty() ? url.host : url.host + "%" + url.zone);
}

bool isGatewayUrl(const std::string& url, const IpAddr& gateway) {
  auto parts = platform::ParseUrl(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  auto host = hostAddress(*parts);
  return host && host->Unmap() == gateway.Unmap();
}

// Collects the three texts while expat reads the document. Only the root's direct `device`
// child counts, and of it only the direct children named below, by local name.
struct DescriptionReader {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool in_device = false;
  std::string* field = nullptr;  // the text being collected, inside one of the three
  std::string text;
  bool root_ended = false;
  bool refused = false;
  Info info;

  static std::string_view localName(const XML_Char* name) {
    std::string_view n(name);
    size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }

  void refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }

  static void onStart(void* user, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<DescriptionReader*>(user);
    ++r->depth;
    std::string_view local = localName(name);
    if (r->depth == 2 && local == "device") {
      r->in_device = true;
    } else if (r->depth == 3 && r->in_device) {
      if (local == "friendlyName") r->field = &r->info.friendly_name;
      if (local == "manufacturer") r->field = &r->info.manufacturer;
      if (local == "modelName") r->field = &r->info.model_name;
      r->text.clear();
    }
  }

  static void onEnd(void* user, const XML_Char*) {
    auto* r = static_cast<DescriptionReader*>(user);
    if (r->depth == 3 && r->field != nullptr) {
      // A repeated element replaces the earlier one.
      *r->field = std::string(trimSpace(r->text));
      r->field = nullptr;
    }
    if (r->depth == 2) r->in_device = false;
    if (--r->depth == 0) {
      // What follows the root element is never read, as a streaming reader would not.
      r->root_ended = true;
      XML_StopParser(r->parser, XML_FALSE);
    }
  }

  static void onText(void* user, const XML_Char* s, int len) {
    auto* r = static_cast<DescriptionReader*>(user);
    // Only text directly inside the element counts, not that of elements nested in it.
    if (r->field != nullptr && r->depth == 3) r->text.append(s, static_cast<size_t>(len));
  }

  static void onXmlDecl(void* user, const XML_Char* version, const XML_Char* encoding, int) {
    auto* r = static_cast<DescriptionReader*>(user);
    if (version != nullptr && std::string_view(version) != "1.0") return r->refuse();
    if (encoding != nullptr && !equalFold(encoding, "utf-8")) r->refuse();
  }

  // Entities declared by the document are never expanded: refusing the declaration rules out
  // expansion attacks and external references whatever the document does with them.
  static void onEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<DescriptionReader*>(user)->refuse();
  }
};

}  // namespace

std::optional<Info> parseDescription(std::string_view xml) {
  DescriptionReader reader;
  // The encoding given here overrides any declaration, so the bytes are always read as
  // UTF-8; a declaration naming another encoding is refused by onXmlDecl.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return std::nullopt;
  reader.parser = parser;
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, DescriptionReader::onStart, DescriptionReader::onEnd);
  XML_SetCharacterDataHandler(parser, DescriptionReader::onText);
  XML_SetXmlDeclHandler(parser, DescriptionReader::onXmlDecl);
  XML_SetEntityDeclHandler(parser, DescriptionReader::onEntityDecl);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // Reading stops at the end of the root element (reported as an abort), at a refusal or at
  // the first error; only the first counts as a document read.
  XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  XML_ParserFree(parser);
  if (!reader.root_ended || reader.refused) return std::nullopt;
  return reader.info;
}

Expected<Info> fetchDescription(const Token& token, const IpAddr& gateway,
                                const std::string& location,
                                const platform::HttpClientFactory& http) {
  // The description is only ever fetched from the gateway itself.
  if (!isGatewayUrl(location, gateway)) return Info{};

  CancelSource limit(token, seconds(3));
  auto request = platform::NewHttpRequest("GET", location);
  if (!request) return Unexpected(request.error());
  request->max_body_bytes = kMaxDescriptionBytes;

  platform::HttpClientOptions options;
  options.timeout = seconds(3);
  options.follow_redirects = true;
  options.max_redirects = 10;
  // A redirect could otherwise take the fetch to any host the gateway names.
  options.allow_redirect = [gateway](const std::string& url) { return isGatewayUrl(url, gateway); };
  std::unique_ptr<platform::HttpClient> client = http(std::move(options));
  auto response = client->Do(limit.token(), *request);
  if (!response || response->status != 200 || response->body_error) return Info{};
  return parseDescription(response->body).value_or(Info{});
}

}  // namespace internal

Expected<Info> Identify(const Token& token, const IpAddr& gateway,
                        const platform::HttpClientFactory& http) {
  auto location = internal::discoverLocation(token, gateway);
  if (!location) return Unexpected(location.error());
  if (location->empty()) return Info{};
  return internal::fetchDescription(token, gateway, *location, http);
}

}  // namespace corvane::gatewayinfo
