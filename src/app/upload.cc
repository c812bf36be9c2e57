#include "app/upload.h"

#include "protocol/json_codec.h"
#include "protocol/records.h"

namespace corvane::app {
namespace {

constexpr Duration kUploadBatchLimit = std::chrono::seconds(30);

// The records of a batch that still read as records; the others are left out of the
// request but leave the spool with their batch.
template <typename Record>
std::vector<Record> decodeRecords(const std::vector<std::string>& stored) {
  std::vector<Record> records;
  records.reserve(stored.size());
  for (const std::string& text : stored) {
    if (auto rec = protocol::ParseJson<Record>(text)) records.push_back(std::move(*rec));
  }
  return records;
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
template <typename Request, typename Next, typename Post>
bool Uploader::drainKind(const Token& token, std::string_view read_error, Next next, Post post) {
  using Record = typename decltype(Request::records)::value_type::value_type;
  for (int i = 0; i < kBatchesPerDrain; ++i) {
    if (token.Done()) return false;
    Expected<std::optional<spool::Batch>> batch = next();
    if (!batch) {
      log_.Error().Err(batch.error()).Msg(read_error);
      return false;
    }
    if (!*batch) return true;
    const Request request{
        .batch_id = (*batch)->batch_id,
        .records = decodeRecords<Record>((*batch)->records),
    };
    auto send = [&](const Token& t) { return sent(post(t, request)); };
    if (!uploadBatch(token, **batch, send)) return false;
  }
  return true;
}

void Uploader::loop(const Token& token) {
  for (;;) {
    kick_.Wait(token, DeadlineAfter(token.clock().Now(), interval_));
    if (token.Done()) return;
    drain(token);
  }
}

bool Uploader::drain(const Token& token) {
  return drainKind<protocol::EventsRequest>(
             token, "read event spool", [this] { return spool_.NextEvents(kBatchRecords); },
             [this](const Token& t, const protocol::EventsRequest& r) {
               return client_.PostEvents(t, r);
             }) &&
         drainKind<protocol::ChecksRequest>(
             token, "read check spool", [this] { return spool_.NextChecks(kBatchRecords); },
             [this](const Token& t, const protocol::ChecksRequest& r) {
               return client_.PostChecks(t, r);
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
