#include "telemetry/internal/reply.h"

#include "identity/serial.h"

#include <fmt/format.h>

#include <string>

namespace corvane::telemetry::internal {

Error apiError(const platform::HttpResponse& reply, std::string_view serial) {
  Expected<protocol::ErrorResponse> body =
      protocol::ParseFirstJson<protocol::ErrorResponse>(reply.body);
  if (body && !body->code.empty()) {
    std::string said = fmt::format("{}: {}", body->code, body->message);
    if (!serial.empty()) {
      const std::string shortened = identity::Redact(serial);
      for (size_t at = said.find(serial); at != std::string::npos;
           at = said.find(serial, at + shortened.size())) {
        said.replace(at, serial.size(), shortened);
      }
    }
    return Error(fmt::format("server returned {} {}", reply.status, said));
  }
  return Error(fmt::format("server returned status {}", reply.status));
}

}  // namespace corvane::telemetry::internal
