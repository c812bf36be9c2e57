// libcurl's process-wide set-up, shared by the URL parser, the transfer and the TLS roots.
#pragma once

namespace corvane::platform::internal {

// Done once, before the first use of libcurl; later calls return at once.
void initCurl();

}  // namespace corvane::platform::internal
