// Every check result and event goes into the spool the moment it is known; the upload task
// takes it from there.
#include "app/internal/agent.h"

namespace corvane::app {

void logResult(const Logger& log, const checks::Result& r) {
  LogRecord rec = r.status == checks::Status::kOK || r.status == checks::Status::kUnsupported
                      ? log.Debug()
                      : log.Warn();
  if (!rec.Enabled()) return;
  if (r.status == checks::Status::kOK) {
    rec.Str("check", checks::ToText(r.type))
        .Str("target", r.target)
        .Str("status", checks::ToText(r.status))
        .Dur("latency", r.latency);
  } else if (r.status == checks::Status::kUnsupported) {
    rec.Str("error", r.error)
        .Str("check", checks::ToText(r.type))
        .Str("target", r.target)
        .Str("status", checks::ToText(r.status));
  } else {
    rec.Str("category", r.error_category)
        .Str("error", r.error)
        .Str("check", checks::ToText(r.type))
        .Str("target", r.target)
        .Str("status", checks::ToText(r.status));
  }
  for (const auto& [key, value] : r.detail) rec.Str(key, value);
  rec.Msg("check result");
}

protocol::CheckRecord toCheckRecord(const checks::Result& r) {
  protocol::CheckRecord rec{
      .check_type = std::string(checks::ToText(r.type)),
      .target = r.target,
      .status = std::string(checks::ToText(r.status)),
      .latency_ms = Milliseconds(r.latency),
      .error_category = r.error_category,
      .occurred_at = r.occurred_at,
  };
  if (!r.detail.empty() || !r.error.empty()) {
    protocol::StringMap detail = r.detail;
    if (!r.error.empty()) detail["error"] = r.error;
    rec.detail = std::move(detail);
  }
  return rec;
}

void agentState::recordResult(const checks::Result& result) {
  // Stored first: a logged result is then one the spool holds, even when the process is
  // killed between the two, so the log can be held against what reached the service.
  if (auto stored = spool->AddCheck(toCheckRecord(result)); !stored) {
    log.Error().Err(stored.error()).Msg("spool check");
  }
  logResult(log, result);
}

void agentState::addEvent(const protocol::EventRecord& record) {
  if (auto stored = spool->AddEvent(record); !stored) {
    log.Error().Err(stored.error()).Msg("spool event");
  }
}

void agentState::kickUpload() { upload_kick.Kick(); }

}  // namespace corvane::app
