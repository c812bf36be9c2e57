// The steps of gateway identification, exposed to the module's tests.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/token.h"
#include "gatewayinfo/gatewayinfo.h"
#include "platform/http_client.h"

#include <string>
#include <string_view>

namespace corvane::gatewayinfo::internal {

// The SSDP search, byte for byte (137 bytes).
inline constexpr std::string_view kSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";
inline constexpr std::string_view kSearchDestination = "239.255.255.250:1900";
inline constexpr size_t kMaxDescriptionBytes = 65536;

// When the wait for answers ends on the host's clock: 3 s from `now`, or earlier when the
// token has less time left (Token::Remaining).
MonoTime searchDeadline(MonoTime now, std::optional<Duration> token_remaining);

// Sends the search to `destination` (the SSDP group; tests use a loopback responder) and
// returns the LOCATION of the first answer from `gateway`, or "" when none comes within 3 s
// or before the token's deadline.
[[nodiscard]] Expected<std::string> discoverLocation(
    const Token& token, const IpAddr& gateway, std::string_view destination = kSearchDestination);

// The value of the first LOCATION header of an SSDP answer, trimmed; "" when there is none.
std::string parseSSDPLocation(std::string_view payload);

// Fetches the description at `location` if it is an http(s) URL naming the gateway's own
// address, and reads it.
[[nodiscard]] Expected<Info> fetchDescription(const Token& token, const IpAddr& gateway,
                                              const std::string& location,
                                              const platform::HttpClientFactory& http);

// Reads a device description; nullopt when it is not a well-formed XML 1.0 document in
// UTF-8 whose root element ends within `xml`.
std::optional<Info> parseDescription(std::string_view xml);

}  // namespace corvane::gatewayinfo::internal
