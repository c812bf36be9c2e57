// What a reply of the agent API means, apart from the exchange that brought it: the record
// of a 200 reply, or the error for any other status.
#pragma once

#include "base/error.h"
#include "platform/http_client.h"
#include "protocol/json_codec.h"
#include "protocol/records.h"

#include <string_view>

namespace corvane::telemetry::internal {

// The error for a reply whose status is not 200. The service's own words may quote the
// serial back; errors end up in the log, so it is shortened there as everywhere else.
[[nodiscard]] Error apiError(const platform::HttpResponse& reply, std::string_view serial);

// `err` with every occurrence of the serial in its text shortened, its cause kept. The JSON
// reader's errors quote the text around the fault, which may hold the serial.
[[nodiscard]] Error withoutSerial(const Error& err, std::string_view serial);

// The record of a reply, or its error. A body cut by the limit is read as far as it goes: a
// record complete within it counts. So does one that was complete before the connection
// failed; otherwise the failure of the transfer (time limit, token, connection) says more
// than the incomplete JSON.
template <typename Out>
[[nodiscard]] Expected<Out> readReply(const platform::HttpResponse& reply,
                                      std::string_view serial) {
  if (reply.status != 200) return Unexpected(apiError(reply, serial));
  Expected<Out> out = protocol::ParseFirstJson<Out>(reply.body);
  if (out) return out;
  if (reply.body_error) return Unexpected(reply.body_error.value());
  return Unexpected(withoutSerial(out.error(), serial));
}

}  // namespace corvane::telemetry::internal
