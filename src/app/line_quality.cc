/*
 * Judges each closed window against the thresholds and keeps, per target, its latest figures and
 * whether it is degraded. Only a change of that state is logged and sent to the event sink; check
 * results pick up the stored figures later. One mutex guards the map.
 */
#include "app/line_quality.h"

#include <utility>

namespace corvane::app {

LineQuality::LineQuality(EventSink events, Logger log)
    : events_(std::move(events)), log_(std::move(log)) {}

void LineQuality::closed(const std::string& target, checks::Type type,
                         const checks::EchoFigures& f, const LineThresholds& thresholds,
                         Timestamp at) {
  // A window in which nothing was sent (the sampler was off, or could not send) says
  // nothing about the line.
  if (f.sent == 0) return;
  // Jitter may be absent, as when no echo was answered; loss alone then decides.
  const bool degraded =
      f.loss_pct >= thresholds.loss_pct || (f.jitter && *f.jitter >= thresholds.jitter);
  {
    MutexLock lock(mu_);
    // A target seen for the first time starts as not degraded, so a clean first window raises no
    // event.
    Target& t = targets_[target];
    // Stored before the early return, so that results carry the newest figures even when the state
    // stays the same.
    t.last = f;
    if (degraded == t.degraded) return;
    t.degraded = degraded;
  }

  protocol::StringMap metadata{{"target", target},
                               {"check_type", std::string(checks::ToText(type))}};
  // Fills in the figures that the log line reads back, so it must come before it; the event then
  // takes the map by move.
  checks::AddQualityDetail(f, metadata);
  (degraded ? log_.Warn() : log_.Info())
      .Str("target", target)
      .Str("loss_pct", metadata["loss_pct"])
      .Str("jitter_ms", metadata.contains("jitter_ms") ? metadata["jitter_ms"] : "-")
      .Msg(degraded ? "line degraded" : "line recovered");
  events_(protocol::EventRecord{
      .event_type = degraded ? "line_degraded" : "line_recovered",
      .severity = degraded ? "warning" : "info",
      .occurred_at = at,
      .metadata = std::move(metadata),
  });
}

void LineQuality::addDetail(checks::Result& result) const {
  if (result.type != checks::Type::kGateway && result.type != checks::Type::kICMP) return;
  if (auto f = last(result.target)) checks::AddQualityDetail(*f, result.detail);
}

std::optional<checks::EchoFigures> LineQuality::last(const std::string& target) const {
  MutexLock lock(mu_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return std::nullopt;
  return it->second.last;
}

}  // namespace corvane::app
