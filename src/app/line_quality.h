// Line quality in the running agent: the closed windows of the quality sampler
// (quality_sampler.h), one per target and minute. A window with too much loss or jitter
// gives "line_degraded"; the first clean window after it, "line_recovered". The last closed
// window of each target goes into the detail of the gateway and ICMP check results for it.
#pragma once

#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "checks/checks.h"
#include "protocol/records.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace corvane::app {

struct LineThresholds {
  // A window is degraded at this loss or more...
  double loss_pct = 2;
  // ...or at this jitter or more.
  Duration jitter{std::chrono::milliseconds(30)};

  bool operator==(const LineThresholds&) const = default;
};

class LineQuality {
 public:
  using EventSink = std::function<void(const protocol::EventRecord&)>;

  LineQuality(EventSink events, Logger log);

  // Takes the closed window of `target` (an address), which a check of `type` probes too,
  // and judges it by `thresholds`; the event of a change is stamped `at`. Safe to call from
  // several threads at once.
  void closed(const std::string& target, checks::Type type, const checks::EchoFigures& figures,
              const LineThresholds& thresholds, Timestamp at) EXCLUDES(mu_);

  // Adds the figures of the last closed window of `result`'s target to its detail, for a
  // gateway or ICMP result whose target has one; leaves every other result as it is.
  void addDetail(checks::Result& result) const EXCLUDES(mu_);

  // The last closed window of `target`, if one closed.
  std::optional<checks::EchoFigures> last(const std::string& target) const EXCLUDES(mu_);

 private:
  struct Target {
    checks::EchoFigures last{};
    bool degraded = false;
  };

  const EventSink events_;
  const Logger log_;
  mutable Mutex mu_;
  std::map<std::string, Target> targets_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
