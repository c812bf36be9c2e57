/*
 * Turns a check result into a spool record and into a log line, and writes both in a fixed order.
 * Storage errors end here as log lines, so callers get no failure to handle.
 */
#include "app/recorder.h"

namespace corvane::app {

void logResult(const Logger& log, const checks::Result& r) {
  LogRecord rec = r.status == checks::Status::kOK || r.status == checks::Status::kUnsupported
                      ? log.Debug()
                      : log.Warn();
  // Leaves before any field is formatted when the logger drops this level.
  if (!rec.Enabled()) return;
  if (r.status == checks::Status::kOK) {
    rec.Str("check", checks::ToText(r.type))
        .Str("target", r.target)
        .Str("status", checks::ToText(r.status))
        .Dur("latency", r.latency);
  } else if (r.status == checks::Status::kUnsupported) {
    // The category is left out here, unlike for a failure, where it comes first.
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
  // With neither detail nor error text the member stays unset, so the JSON has no "detail" at all
  // instead of an empty object.
  if (!r.detail.empty() || !r.error.empty()) {
    protocol::StringMap detail = r.detail;
    // Assignment, not insertion: an "error" entry already in the detail gives way to the result's
    // own text.
    if (!r.error.empty()) detail["error"] = r.error;
    rec.detail = std::move(detail);
  }
  return rec;
}

Recorder::Recorder(spool::Spool& spool, Logger log, UploadKick& kick)
    : spool_(spool), log_(std::move(log)), kick_(kick) {}

void Recorder::recordResult(const checks::Result& result) {
  // Stored first: a logged result is then one the spool holds, even when the process is
  // killed between the two, so the log can be held against what reached the service.
  if (auto stored = spool_.AddCheck(toCheckRecord(result)); !stored) {
    // The result is not tried again, and the log line below is written even so.
    log_.Error().Err(stored.error()).Msg("spool check");
  }
  logResult(log_, result);
}

void Recorder::addEvent(const protocol::EventRecord& record) {
  if (auto stored = spool_.AddEvent(record); !stored) {
    log_.Error().Err(stored.error()).Msg("spool event");
  }
}

void Recorder::kickUpload() { kick_.Kick(); }

}  // namespace corvane::app
