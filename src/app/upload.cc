// Moving records from the spool to the service, and keeping the spool bounded in time.
// A batch leaves the spool only after the service accepted it; a failed one stays pending
// and goes out again, under the same batch id, at the next drain.
#include "app/internal/agent.h"
#include "app/internal/wall_clock_gain.h"

namespace corvane::app {
namespace {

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

// Up to kBatchesPerDrain batches of one kind, oldest first. False when the drain must end:
// the token ended, the spool could not be read or a batch did not go out.
template <typename Request, typename Next, typename Post>
bool drainKind(agentState& s, const Token& token, std::string_view read_error, Next next,
               Post post) {
  using Record = typename decltype(Request::records)::value_type::value_type;
  for (int i = 0; i < kBatchesPerDrain; ++i) {
    if (token.Done()) return false;
    Expected<std::optional<spool::Batch>> batch = next();
    if (!batch) {
      s.log.Error().Err(batch.error()).Msg(read_error);
      return false;
    }
    if (!*batch) return true;
    const Request request{
        .batch_id = (*batch)->batch_id,
        .records = decodeRecords<Record>((*batch)->records),
    };
    auto send = [&](const Token& t) { return sent(post(t, request)); };
    if (!s.uploadBatch(token, **batch, send)) return false;
  }
  return true;
}

}  // namespace

void agentState::uploadLoop(const Token& token) {
  const Duration interval =
      opts.upload_interval > Duration::zero() ? opts.upload_interval : kDefaultUploadInterval;
  for (;;) {
    upload_kick.Wait(token, DeadlineAfter(token.clock().Now(), interval));
    if (token.Done()) return;
    drainSpool(token);
  }
}

bool agentState::drainSpool(const Token& token) {
  return drainKind<protocol::EventsRequest>(
             *this, token, "read event spool", [this] { return spool->NextEvents(kBatchRecords); },
             [this](const Token& t, const protocol::EventsRequest& r) {
               return client->PostEvents(t, r);
             }) &&
         drainKind<protocol::ChecksRequest>(
             *this, token, "read check spool", [this] { return spool->NextChecks(kBatchRecords); },
             [this](const Token& t, const protocol::ChecksRequest& r) {
               return client->PostChecks(t, r);
             });
}

bool agentState::uploadBatch(const Token& token, const spool::Batch& batch,
                             const std::function<Expected<void>(const Token&)>& send) {
  CancelSource limit(token, kUploadBatchLimit);
  if (auto ok = send(limit.token()); !ok) {
    log.Warn().Err(ok.error()).Msg("telemetry upload failed; will retry");
    return false;
  }
  if (auto acked = spool->Ack(batch); !acked) {
    log.Error().Err(acked.error()).Msg("ack spool batch");
    return false;
  }
  return true;
}

void agentState::pruneLoop(const Token& token) {
  const Clock& clock = token.clock();
  // Ages are judged by the records' wall-clock stamps, but what the wall clock gained on the
  // monotonic clock within the last day is not taken as time that passed: a clock set
  // forward (as a time service does to a box that booted with a stale clock) would
  // otherwise make up to a day of records that were never sent look old at once. The first
  // reading is taken now, so that records stamped before a correction soon after start are
  // judged by how long they have really waited.
  WallClockGain gain(kPruneAge);
  gain.Note(clock.Now(), clock.WallNow());
  // A fixed rate, as a ticker keeps it: the next prune is due an hour after the last was
  // due, however long that one took.
  MonoTime due = DeadlineAfter(clock.Now(), kPrunePeriod);
  while (token.SleepUntil(due)) {
    const Timestamp wall = clock.WallNow();
    gain.Note(clock.Now(), wall);
    if (auto pruned = spool->PruneBefore(wall - kPruneAge - gain.Gain()); !pruned) {
      log.Error().Err(pruned.error()).Msg("spool prune");
    }
    due = DeadlineAfter(due, kPrunePeriod);
  }
}

}  // namespace corvane::app
