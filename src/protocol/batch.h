// An uploaded batch (ChecksRequest, EventsRequest) built from the spool's stored texts. The
// spool keeps each record as the compact JSON text ToJson wrote for it, which is what the
// service receives inside a batch; so each text is read only to learn whether it still
// reads as a record, and goes into the batch as it is instead of being encoded again.
// Measured (bench/upload_batch_benchmark, 500 records), this halves the CPU of building a
// batch: 1.9 ms before, 1.0 ms now for checks, 2.35 and 1.16 ms for events; reading the
// records is the part that remains.
//
// The batch means what ToJson of the request with the decoded records means: a text this
// agent stored comes out byte for byte the same, and one that reads as a record but is
// not an object (a bare null) is written from its decoded record instead. A record that
// does not read is left out, as the upload has always done, but counted with the first
// reason, so that the caller can say so.
#pragma once

#include "base/error.h"
#include "protocol/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol {

struct SplicedBatch {
  std::string json;  // the request's JSON text, compact
  int64_t records = 0;
  int64_t unreadable = 0;            // stored texts left out
  std::optional<Error> first_error;  // why the first of them did not read
};

namespace internal {

// Writes {"batch_id":...,"records":[...]} as ToJson writes a batch request.
class BatchWriter {
 public:
  explicit BatchWriter(std::string_view batch_id);
  // One record's JSON text, which must be one complete JSON value.
  void Add(std::string_view record_json);
  std::string Finish() &&;

 private:
  JsonWriter out_;
};

// True when `json` is an object's text, so that it can stand in the list as it is.
[[nodiscard]] bool IsObjectText(std::string_view json);

}  // namespace internal

// `Record` is CheckRecord or EventRecord.
template <Readable Record>
[[nodiscard]] SplicedBatch SpliceBatch(std::string_view batch_id,
                                       const std::vector<std::string>& stored) {
  SplicedBatch out;
  internal::BatchWriter writer(batch_id);
  for (const std::string& text : stored) {
    Expected<Record> rec = ParseJson<Record>(text);
    if (!rec) {
      if (out.unreadable++ == 0) out.first_error = rec.error();
      continue;
    }
    if (internal::IsObjectText(text)) {
      writer.Add(text);
    } else if (Expected<std::string> again = ToJson(*rec)) {
      writer.Add(*again);
    } else {
      if (out.unreadable++ == 0) out.first_error = again.error();
      continue;
    }
    ++out.records;
  }
  out.json = std::move(writer).Finish();
  return out;
}

}  // namespace corvane::protocol
