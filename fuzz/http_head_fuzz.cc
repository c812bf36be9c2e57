// The head of an HTTP reply, from any server the checks or the client reach, or a proxy on
// the way: the lines as libcurl hands them over, and a redirect's target as the client
// reads it before following.
#include "fuzz_check.h"
#include "platform/http_client.h"
#include "platform/internal/http_head.h"
#include "platform/url.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace platform = corvane::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::internal::ReplyHead head;
  bool ended = false;
  // libcurl calls back once per line, the line end included.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    ended = platform::internal::addHeadLine(head, line);
  }
  corvane::fuzz::Require(!ended || head.done, "a head that ended is done");
  platform::HttpResponse response;
  response.status = head.status;
  response.headers = std::move(head.headers);
  if (std::optional<std::string> location = response.Header("location")) {
    (void)platform::ParseUrl(*location);
    const std::string shown = platform::RedactURL(*location);
    corvane::fuzz::Require(!shown.empty() || location->empty(), "a redacted URL shows something");
  }
  return 0;
}
