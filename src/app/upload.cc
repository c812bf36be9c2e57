#include "app/upload.h"

#include "protocol/batch.h"
#include "protocol/records.h"

namespace corvane::app {
namespace {

constexpr Duration kUploadBatchLimit = std::chrono::seconds(30);

// The spool's name for the kind, as the log shows it.
std::string_view kindText(spool::Kind kind) {
  switch (kind) {
    case spool::Kind::kChecks:
      return "checks";
    case spool::Kind::kEvents:
      return "events";
  }
  return "unknown";
}

template <typename Response>
Expected<void> sent(const Expected<Response>& reply) {
  if (!reply) return Unexpected(reply.error());
  return {};
}

}  // namespace

Uploader::Uploader(const telemetry::Client& client, spool::Spool& spool, UploadKick& kick,
                   ServiceHealth& service, Duration interval, Logger log)
    : client_(client),
      spool_(spool),
      kick_(kick),
      service_(service),
      interval_(interval > Duration::zero() ? interval : kDefaultUploadInterval),
      log_(std::move(log)) {}

// Up to kBatchesPerDrain batches of one kind, oldest first. False when the drain must end:
// the token ended, the spool could not be read or a batch did not go out.
template <typename Record, typename Next, typename Post>
bool Uploader::drainKind(const Token& token, std::string_view read_error, Next next, Post post) {
  for (int i = 0; i < kBatchesPerDrain; ++i) {
    if (token.Done()) return false;
    Expected<std::optional<spool::Batch>> batch = next();
    if (!batch) {
      log_.Error().Err(batch.error()).Msg(read_error);
      return false;
    }
    if (!*batch) return true;
    protocol::SplicedBatch body =
        protocol::SpliceBatch<Record>((*batch)->batch_id, (*batch)->records);
    if (body.unreadable > 0) noteUnreadable(**batch, body);
    auto send = [&](const Token& t) { return sent(post(t, body.json)); };
    if (!uploadBatch(token, **batch, send)) return false;
  }
  return true;
}

// Once per batch, however many of its records did not read and however often the batch is
// sent: they leave the spool with their batch once it is accepted.
void Uploader::noteUnreadable(const spool::Batch& batch, const protocol::SplicedBatch& body) {
  std::string& last = batch.kind == spool::Kind::kEvents ? last_events_noted_ : last_checks_noted_;
  if (last == batch.batch_id) return;
  last = batch.batch_id;
  unreadable_records_.fetch_add(body.unreadable, std::memory_order_relaxed);
  LogRecord line = log_.Warn();
  line.Str("kind", kindText(batch.kind))
      .Str("batch_id", batch.batch_id)
      .Int64("count", body.unreadable);
  if (body.first_error) line.Err(*body.first_error);
  line.Msg("stored records do not read; left out of the upload");
}

void Uploader::loop(const Token& token) {
  for (;;) {
    kick_.Wait(token, DeadlineAfter(token.clock().Now(), interval_));
    if (token.Done()) return;
    drain(token);
  }
}

bool Uploader::drain(const Token& token) {
  return drainKind<protocol::EventRecord>(
             token, "read event spool", [this] { return spool_.NextEvents(kBatchRecords); },
             [this](const Token& t, const std::string& json) {
               return client_.PostEventsJson(t, json);
             }) &&
         drainKind<protocol::CheckRecord>(
             token, "read check spool", [this] { return spool_.NextChecks(kBatchRecords); },
             [this](const Token& t, const std::string& json) {
               return client_.PostChecksJson(t, json);
             });
}

bool Uploader::uploadBatch(const Token& token, const spool::Batch& batch,
                           const std::function<Expected<void>(const Token&)>& send) {
  const MonoTime started = token.clock().Now();
  CancelSource limit(token, kUploadBatchLimit);
  if (auto ok = send(limit.token()); !ok) {
    // An upload the agent's stop cut short says nothing about the service.
    if (!token.Done()) service_.noteUpload(false, started);
    log_.Warn().Err(ok.error()).Msg("telemetry upload failed; will retry");
    return false;
  }
  service_.noteUpload(true, started);
  if (auto acked = spool_.Ack(batch); !acked) {
    log_.Error().Err(acked.error()).Msg("ack spool batch");
    return false;
  }
  return true;
}

}  // namespace corvane::app
