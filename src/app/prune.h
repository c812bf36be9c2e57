// Keeping the spool bounded in time: once an hour, records older than a day leave it,
// uploaded or not.
#pragma once

#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "spool/spool.h"

namespace corvane::app {

inline constexpr Duration kPrunePeriod = std::chrono::hours(1);
inline constexpr Duration kPruneAge = std::chrono::hours(24);

class Pruner {
 public:
  Pruner(spool::Spool& spool, Logger log);

  void loop(const Token& token);

 private:
  spool::Spool& spool_;
  const Logger log_;
};

}  // namespace corvane::app
