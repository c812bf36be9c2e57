#include "protocol/batch.h"

#include "protocol/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace {

const Timestamp kNoon = Timestamp::FromUnix(1765800000, 120000000);

std::vector<CheckRecord> someChecks() {
  return {
      {.check_type = "gateway", .target = "192.0.2.1", .status = "ok", .occurred_at = kNoon},
      {.check_type = "https",
       .target = "https://example.test/\"quoted\"",
       .status = "error",
       .latency_ms = 0.1 + 0.2,
       .error_category = "tls",
       .occurred_at = kNoon,
       .detail = StringMap{{"error", "x509: \u00e9\t\x01"}, {"a", ""}}},
      {},  // nothing set: the zero time, no detail
  };
}

template <typename Record>
std::vector<std::string> stored(const std::vector<Record>& records) {
  std::vector<std::string> texts;
  for (const Record& r : records) texts.push_back(*ToJson(r));
  return texts;
}

// What the service received before batches were spliced: each record decoded and the
// request encoded again. A spliced batch of stored records must be the same bytes.
TEST(BatchTest, SplicedBatchIsTheEncodedRequestByteForByte) {
  const std::vector<CheckRecord> checks = someChecks();
  const std::vector<EventRecord> events = {
      {.event_type = "internet_lost",
       .severity = "warning",
       .occurred_at = kNoon,
       .metadata = StringMap{{"gateway", "192.0.2.1"}, {"resolvers", "[]"}}},
      {.event_type = "agent_started", .occurred_at = kNoon},
  };
  for (const std::string id : {"b-1", "", "odd \"id\"\n\u00e9"}) {
    SCOPED_TRACE(id);
    SplicedBatch c = SpliceBatch<CheckRecord>(id, stored(checks));
    EXPECT_EQ(c.json, *ToJson(ChecksRequest{.batch_id = id, .records = checks}));
    EXPECT_EQ(c.records, 3);
    EXPECT_EQ(c.unreadable, 0);
    EXPECT_FALSE(c.first_error);

    SplicedBatch e = SpliceBatch<EventRecord>(id, stored(events));
    EXPECT_EQ(e.json, *ToJson(EventsRequest{.batch_id = id, .records = events}));

    // A batch whose records all went away (or never read) still has its list, empty.
    EXPECT_EQ(SpliceBatch<CheckRecord>(id, {}).json,
              *ToJson(ChecksRequest{.batch_id = id, .records = std::vector<CheckRecord>{}}));
  }
}

TEST(BatchTest, RecordsThatDoNotReadAreLeftOutAndCounted) {
  const std::vector<CheckRecord> checks = someChecks();
  const std::string cut = R"({"check_type":)";
  const std::string wrong_type = R"({"check_type":"dns","latency_ms":"slow"})";
  const std::vector<std::string> texts = {*ToJson(checks[0]), cut,   wrong_type,
                                          *ToJson(checks[1]), "[1]", "\xff"};
  SplicedBatch b = SpliceBatch<CheckRecord>("b-2", texts);
  EXPECT_EQ(b.json,
            *ToJson(ChecksRequest{.batch_id = "b-2",
                                  .records = std::vector<CheckRecord>{checks[0], checks[1]}}));
  EXPECT_EQ(b.records, 2);
  EXPECT_EQ(b.unreadable, 4);
  // The first one's reason, as the reader gives it.
  ASSERT_TRUE(b.first_error);
  EXPECT_EQ(b.first_error->Text(), ParseJson<CheckRecord>(cut).error().Text());
}

// A stored text that reads as a record without being an object's text goes out as its
// decoded record, as before: the service gets an object in the list, never a bare value.
TEST(BatchTest, TextsThatAreNotObjectsGoOutEncodedFromTheirRecord) {
  const std::vector<std::string> texts = {"null", " \n{\"target\":\"192.0.2.9\"} "};
  ASSERT_TRUE(ParseJson<CheckRecord>("null"));
  SplicedBatch b = SpliceBatch<CheckRecord>("b-3", texts);
  EXPECT_EQ(b.records, 2);
  EXPECT_EQ(b.unreadable, 0);
  const std::string want = R"({"batch_id":"b-3","records":[)" + *ToJson(CheckRecord{}) +
                           R"(, )"
                           "\n"
                           R"({"target":"192.0.2.9"} ]})";
  EXPECT_EQ(b.json, want);
  // The same in meaning as the records decoded and encoded again.
  Expected<ChecksRequest> back = ParseJson<ChecksRequest>(b.json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ChecksRequest{.batch_id = "b-3",
                                  .records = std::vector<CheckRecord>{
                                      CheckRecord{}, CheckRecord{.target = "192.0.2.9"}}}));
}

}  // namespace
}  // namespace corvane::protocol
