#include "protocol/batch.h"

#include <utility>

namespace corvane::protocol::internal {

// The member names and order of the batch requests' descriptions (records.cc).
BatchWriter::BatchWriter(std::string_view batch_id) {
  out_.BeginObject().Key("batch_id").String(batch_id).Key("records").BeginArray();
}

void BatchWriter::Add(std::string_view record_json) { out_.Raw(record_json); }

// Nothing written can fail: the ids and the records' texts are strings and finished JSON.
std::string BatchWriter::Finish() && {
  out_.EndArray().EndObject();
  Expected<std::string> text = std::move(out_).Finish();
  return text ? std::move(*text) : std::string();
}

bool IsObjectText(std::string_view json) {
  const size_t first = json.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && json[first] == '{';
}

}  // namespace corvane::protocol::internal
