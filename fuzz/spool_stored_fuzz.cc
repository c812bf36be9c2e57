// What the spool reads back from its file on disk: stored check and event records (read
// again before an upload and by pruning) and the pending marks of handed-out batches.
#include "fuzz_check.h"
#include "protocol/json_codec.h"
#include "protocol/records.h"
#include "spool/internal/stored.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using corvane::fuzz::Require;

// A stored record that reads is sent on in a batch, and so must write and read back as
// itself.
template <typename Record>
void readRecord(std::string_view text) {
  corvane::Expected<Record> rec = corvane::protocol::ParseJson<Record>(text);
  if (!rec) return;
  corvane::Expected<std::string> json = corvane::protocol::ToJson(*rec);
  Require(json.has_value(), "a stored record read writes");
  corvane::Expected<Record> again = corvane::protocol::ParseJson<Record>(*json);
  Require(again.has_value() && *again == *rec, "a stored record reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace internal = corvane::spool::internal;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  readRecord<corvane::protocol::CheckRecord>(text);
  readRecord<corvane::protocol::EventRecord>(text);
  (void)internal::occurredBefore(text, corvane::Timestamp::FromUnix(1'800'000'000, 0));
  if (auto mark = internal::readPendingMark(text)) {
    Require(!mark->batch_id.empty(), "a usable mark names its batch");
    corvane::Expected<std::string> written =
        internal::writePendingMark(mark->batch_id, mark->last_key);
    Require(written.has_value(), "a mark read writes");
    auto again = internal::readPendingMark(*written);
    Require(again && again->batch_id == mark->batch_id && again->last_seq == mark->last_seq,
            "a written mark reads back as itself");
  }
  return 0;
}
