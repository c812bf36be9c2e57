// Moving records from the spool to the service. A batch leaves the spool only after the
// service accepted it; a failed one stays pending and goes out again, under the same batch
// id, at the next drain. Events go before checks in every drain.
#pragma once

#include "app/internal/upload_kick.h"
#include "app/service_health.h"
#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "spool/spool.h"
#include "telemetry/client.h"

#include <functional>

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

 private:
  template <typename Request, typename Next, typename Post>
  bool drainKind(const Token& token, std::string_view read_error, Next next, Post post);
  bool uploadBatch(const Token& token, const spool::Batch& batch,
                   const std::function<Expected<void>(const Token&)>& send);

  const telemetry::Client& client_;
  spool::Spool& spool_;
  UploadKick& kick_;
  ServiceHealth& service_;
  const Duration interval_;
  const Logger log_;
};

}  // namespace corvane::app
