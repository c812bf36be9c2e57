/*
 * Builds error values for replies that carry no record, and shortens the serial wherever the
 * service's or the JSON reader's text quotes it. Both functions rely on one replacement loop, and
 * an empty serial leaves the text as it is.
 */
#include "telemetry/internal/reply.h"

#include "identity/serial.h"

#include <fmt/format.h>

#include <string>

namespace corvane::telemetry::internal {
namespace {

std::string shortenSerial(std::string text, std::string_view serial) {
  if (serial.empty()) return text;
  const std::string shortened = identity::Redact(serial);
  // The search resumes past the inserted text, so the loop ends even if the shortened form
  // contains the serial.
  for (size_t at = text.find(serial); at != std::string::npos;
       at = text.find(serial, at + shortened.size())) {
    text.replace(at, serial.size(), shortened);
  }
  return text;
}

}  // namespace

Error withoutSerial(const Error& err, std::string_view serial) {
  if (serial.empty() || err.Text().find(serial) == std::string::npos) return err;
  return Error::WithCause(shortenSerial(err.Text(), serial), err);
}

Error apiError(const platform::HttpResponse& reply, std::string_view serial) {
  Expected<protocol::ErrorResponse> body =
      protocol::ParseFirstJson<protocol::ErrorResponse>(reply.body);
  if (body && !body->code.empty()) {
    std::string said = fmt::format("{}: {}", body->code, body->message);
    return Error(
        fmt::format("server returned {} {}", reply.status, shortenSerial(std::move(said), serial)));
  }
  return Error(fmt::format("server returned status {}", reply.status));
}

}  // namespace corvane::telemetry::internal
