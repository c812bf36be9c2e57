// Moving records from the spool to the service. A batch leaves the spool only after the
// service accepted it; a failed one stays pending and goes out again, under the same batch
// id, at the next drain. Events go before checks in every drain.
#pragma once

#include "app/internal/upload_kick.h"
#include "app/service_health.h"
#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "protocol/batch.h"
#include "spool/spool.h"
#include "telemetry/client.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::app {

inline constexpr Duration kDefaultUploadInterval = std::chrono::seconds(10);
inline constexpr int kBatchRecords = 500;
inline constexpr int kBatchesPerDrain = 20;

class Uploader {
 public:
  // Drains every `interval` (10 s when zero or less), and at once when `kick` is kicked.
  // Each upload's outcome goes to `service`.
  Uploader(const telemetry::Client& client, spool::Spool& spool, UploadKick& kick,
           ServiceHealth& service, Duration interval, Logger log);

  void loop(const Token& token);
  // Up to kBatchesPerDrain batches of each kind, events first. False when the drain ended on
  // a failure or on the token.
  bool drain(const Token& token);

  // Stored records that did not read as records, left out of the batches sent since the
  // start (a batch sent again is not counted again). Each batch that has some logs the
  // warning "stored records do not read; left out of the upload" once, with the count and
  // the first reason.
  int64_t unreadableRecords() const { return unreadable_records_.load(std::memory_order_relaxed); }

 private:
  template <typename Record, typename Next, typename Post>
  bool drainKind(const Token& token, std::string_view read_error, Next next, Post post);
  void noteUnreadable(const spool::Batch& batch, const protocol::SplicedBatch& body);
  bool uploadBatch(const Token& token, const spool::Batch& batch,
                   const std::function<Expected<void>(const Token&)>& send);

  const telemetry::Client& client_;
  spool::Spool& spool_;
  UploadKick& kick_;
  ServiceHealth& service_;
  const Duration interval_;
  const Logger log_;
  std::atomic<int64_t> unreadable_records_{0};
  // The last batch of each kind noted by noteUnreadable; only drains touch them, and they
  // run one at a time on the upload task.
  std::string last_checks_noted_;
  std::string last_events_noted_;
};

}  // namespace corvane::app
