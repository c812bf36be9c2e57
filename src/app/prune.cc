#include "app/prune.h"

#include "app/internal/wall_clock_gain.h"

#include <utility>

namespace corvane::app {

Pruner::Pruner(spool::Spool& spool, Logger log) : spool_(spool), log_(std::move(log)) {}

void Pruner::loop(const Token& token) {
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
    if (auto pruned = spool_.PruneBefore(wall - kPruneAge - gain.Gain()); !pruned) {
      log_.Error().Err(pruned.error()).Msg("spool prune");
    }
    due = DeadlineAfter(due, kPrunePeriod);
  }
}

}  // namespace corvane::app
