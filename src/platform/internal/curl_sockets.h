// What the HTTP client needs from the host's sockets when libcurl makes the connections;
// implemented beside Socket, one file per platform.
#pragma once

#include "base/error.h"

#include <curl/curl.h>

#include <string_view>

namespace corvane::platform::internal {

// The error for a code the socket layer reported through libcurl (CURLINFO_OS_ERRNO): an
// errno value on POSIX hosts, a WSA code on Windows.
[[nodiscard]] Error socketError(long code, std::string_view context);

// CURLOPT_OPENSOCKETFUNCTION. An IPv4-mapped IPv6 destination is dialled as the IPv4
// address it carries, as ConnectTCP does: IPv6 sockets on Windows do not reach IPv4 peers.
curl_socket_t openCurlSocket(void* unused, curlsocktype purpose, curl_sockaddr* address);

}  // namespace corvane::platform::internal
