// The head of a reply, read from the lines libcurl hands over one at a time. Interim (1xx)
// heads and a proxy's reply to CONNECT come before the final head and are replaced by it.
#pragma once

#include "platform/http_client.h"

#include <string_view>
#include <vector>

namespace corvane::platform::internal {

struct ReplyHead {
  int status = 0;
  std::vector<HttpHeader> headers;
  bool done = false;  // the final head has ended
};

// Takes one line of a head, with or without its line end; true when it ended the final
// head.
bool addHeadLine(ReplyHead& head, std::string_view line);

// Whether the header name `name` is `lower` (given in lower case), compared without regard
// to case.
[[nodiscard]] bool isNamed(std::string_view name, std::string_view lower);

// Whether a request header of this name carries credentials meant for the server alone:
// Authorization, WWW-Authenticate, Cookie, Cookie2.
[[nodiscard]] bool isCredentialHeader(std::string_view name);

}  // namespace corvane::platform::internal
