#include "app/line_quality.h"

#include <utility>

namespace corvane::app {

LineQuality::LineQuality(EventSink events, Logger log, LineThresholds thresholds)
    : events_(std::move(events)), log_(std::move(log)), thresholds_(thresholds) {}

void LineQuality::note(const Token& token, const checks::Result& result) {
  if (result.echoes.Empty()) return;
  const MonoTime now = token.clock().Now();
  std::optional<protocol::EventRecord> event;
  {
    MutexLock lock(mu_);
    auto [it, opened] = targets_.try_emplace(result.target);
    Target& t = it->second;
    if (opened || t.window.Empty()) t.opened = now;
    t.type = result.type;
    t.window.Merge(result.echoes);
    if (now - t.opened >= thresholds_.window) {
      event = judge(it->first, t, token.clock().WallNow());
      t.window = checks::EchoWindow();
    }
  }
  if (event) events_(*event);
}

std::optional<protocol::EventRecord> LineQuality::judge(const std::string& name, Target& t,
                                                        Timestamp at) {
  const checks::EchoFigures f = t.window.Figures();
  const bool degraded =
      f.loss_pct >= thresholds_.loss_pct || (f.jitter && *f.jitter >= thresholds_.jitter);
  if (degraded == t.degraded) return std::nullopt;
  t.degraded = degraded;

  protocol::StringMap metadata{{"target", name},
                               {"check_type", std::string(checks::ToText(t.type))}};
  checks::AddQualityDetail(f, metadata);
  (degraded ? log_.Warn() : log_.Info())
      .Str("target", name)
      .Str("loss_pct", metadata["loss_pct"])
      .Str("jitter_ms", metadata.contains("jitter_ms") ? metadata["jitter_ms"] : "-")
      .Msg(degraded ? "line degraded" : "line recovered");
  return protocol::EventRecord{
      .event_type = degraded ? "line_degraded" : "line_recovered",
      .severity = degraded ? "warning" : "info",
      .occurred_at = at,
      .metadata = std::move(metadata),
  };
}

}  // namespace corvane::app
