/*
 * Converts pending marks to and from JSON and judges whether a stored record is old enough to
 * prune. On the reading side, bad content yields an empty result or false rather than an error.
 */
#include "spool/internal/stored.h"

#include "spool/internal/keys.h"

#include <nlohmann/json.hpp>

namespace corvane::spool::internal {
namespace {

// Shared by writer and reader so that the field names cannot drift apart.
template <typename V, typename R>
void pendingMarkFields(V& v, R& r) {
  v.Field("batch_id", r.batch_id);
  v.Field("last_key", r.last_key);
}

// The year-1 instant that peers write for "no time".
const Timestamp kZeroTime = Timestamp::FromUnix(-62135596800, 0);

}  // namespace

void DescribeFields(protocol::FieldWriter& v, const PendingMark& r) { pendingMarkFields(v, r); }
void DescribeFields(protocol::FieldReader& v, PendingMark& r) { pendingMarkFields(v, r); }

std::optional<PendingMark> readPendingMark(std::string_view text) {
  auto mark = protocol::ParseJson<PendingMark>(text);
  if (!mark || mark->batch_id.empty()) return std::nullopt;
  auto seq = parseKeyHex(mark->last_key);
  if (!seq) return std::nullopt;
  mark->last_seq = *seq;
  return *std::move(mark);
}

Expected<std::string> writePendingMark(std::string_view batch_id, std::string_view last_key) {
  return protocol::ToJson(
      PendingMark{.batch_id = std::string(batch_id), .last_key = std::string(last_key)});
}

bool occurredBefore(std::string_view record, Timestamp cutoff) {
  auto json = nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return false;
  auto it = json.find("occurred_at");
  // get_ref throws on a value that is not a string, so the type is checked first.
  if (it == json.end() || !it->is_string()) return false;
  auto t = ParseRFC3339(it->get_ref<const std::string&>());
  // The year-1 value precedes any ordinary cutoff and would otherwise make a record without a time
  // look old.
  if (!t || *t == kZeroTime) return false;
  return *t < cutoff;
}

}  // namespace corvane::spool::internal
