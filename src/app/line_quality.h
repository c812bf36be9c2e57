// Line quality in the running agent: the quality trains of the gateway and ICMP checks,
// gathered per target into windows of a minute. A closed window with too much loss or
// jitter gives "line_degraded"; the first clean window after it, "line_recovered". The
// check results themselves carry each train's own figures in their detail.
#pragma once

#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/checks.h"
#include "protocol/records.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace corvane::app {

struct LineThresholds {
  // A window is degraded at this loss or more...
  double loss_pct = 2;
  // ...or at this jitter or more.
  Duration jitter{std::chrono::milliseconds(30)};
  // A target's window closes at the first train that comes this long after it opened.
  Duration window{std::chrono::minutes(1)};
};

class LineQuality {
 public:
  using EventSink = std::function<void(const protocol::EventRecord&)>;

  LineQuality(EventSink events, Logger log, LineThresholds thresholds = {});

  // Takes the quality train of a result (nothing when it has none) into its target's
  // window, on the token's clock, and judges the window if that closes it. Safe to call
  // from every check loop at once.
  void note(const Token& token, const checks::Result& result) EXCLUDES(mu_);

 private:
  struct Target {
    checks::Type type{};
    checks::EchoWindow window{};
    MonoTime opened{};
    bool degraded = false;
  };
  // The event for a window that changed the target's state, if it did.
  std::optional<protocol::EventRecord> judge(const std::string& name, Target& target, Timestamp at)
      REQUIRES(mu_);

  const EventSink events_;
  const Logger log_;
  const LineThresholds thresholds_;
  Mutex mu_;
  std::map<std::string, Target> targets_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
