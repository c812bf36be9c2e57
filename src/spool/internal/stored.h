// What the spool reads back from its own store: the pending marks, and the one member of a
// stored record that pruning looks at. The store is a file on disk, so whatever it holds is
// read as untrusted.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "protocol/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::spool::internal {

// The pending mark: the identifier of the batch handed out and the hex form of its last
// key, stored by the records' rules. last_seq is that key read back; it is not stored.
struct PendingMark {
  std::string batch_id;
  std::string last_key;
  uint64_t last_seq = 0;
};

void DescribeFields(protocol::FieldWriter& v, const PendingMark& r);
void DescribeFields(protocol::FieldReader& v, PendingMark& r);

// The mark, when it can be used: a readable object with an identifier and the hex form of
// a key. Anything else counts as no mark.
std::optional<PendingMark> readPendingMark(std::string_view text);

Expected<std::string> writePendingMark(std::string_view batch_id, std::string_view last_key);

// True when the record's "occurred_at" reads as a set time before the cutoff. A record
// that cannot be read, or carries no time, is never old enough: it stops pruning.
bool occurredBefore(std::string_view record, Timestamp cutoff);

}  // namespace corvane::spool::internal
