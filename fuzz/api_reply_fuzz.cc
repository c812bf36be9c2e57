// The agent API's replies as the client reads them: a heartbeat, ingest or config record
// from a 200 reply, the service's error record from any other, and what a transfer that
// failed midway left. The first bytes pick the status, the operation, whether the transfer
// failed, and the agent's serial (which error texts must never show in full); the rest is
// the body.
#include "fuzz_check.h"
#include "identity/serial.h"
#include "protocol/json_codec.h"
#include "protocol/records.h"
#include "telemetry/internal/reply.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using corvane::fuzz::Require;
using corvane::platform::HttpResponse;

constexpr std::array<int, 10> kStatuses = {200, 400, 401, 403, 404, 409, 413, 429, 500, 503};
constexpr size_t kHeadBytes =
    3 + corvane::identity::kSerialGroups * corvane::identity::kSerialGroupLength;

std::string serialFrom(const uint8_t* data) {
  namespace id = corvane::identity;
  std::string serial(id::kSerialPrefix);
  for (size_t g = 0; g < id::kSerialGroups; ++g) {
    serial += '-';
    for (size_t i = 0; i < id::kSerialGroupLength; ++i) {
      serial +=
          id::kSerialAlphabet[data[g * id::kSerialGroupLength + i] % id::kSerialAlphabet.size()];
    }
  }
  return serial;
}

// A record read from a reply is one the agent may store and send again: it must write and
// read back as itself.
template <typename Out>
void read(const HttpResponse& reply, const std::string& serial) {
  corvane::Expected<Out> out = corvane::telemetry::internal::readReply<Out>(reply, serial);
  if (out) {
    Require(reply.status == 200, "only a 200 reply gives a record");
    corvane::Expected<std::string> json = corvane::protocol::ToJson(*out);
    Require(json.has_value(), "a record read writes");
    corvane::Expected<Out> again = corvane::protocol::ParseJson<Out>(*json);
    Require(again.has_value() && *again == *out, "a record read writes and reads back as itself");
    return;
  }
  Require(out.error().Text().find(serial) == std::string::npos, "errors never show the serial");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeadBytes) return 0;
  HttpResponse reply;
  reply.status = kStatuses[data[0] % kStatuses.size()];
  if (data[2] & 1) reply.body_error = corvane::Error("connection reset");
  const std::string serial = serialFrom(data + 3);
  reply.body.assign(reinterpret_cast<const char*>(data + kHeadBytes), size - kHeadBytes);
  switch (data[1] % 3) {
    case 0:
      read<corvane::protocol::HeartbeatResponse>(reply, serial);
      break;
    case 1:
      read<corvane::protocol::IngestResponse>(reply, serial);
      break;
    default:
      read<corvane::protocol::ConfigResponse>(reply, serial);
      break;
  }
  return 0;
}
