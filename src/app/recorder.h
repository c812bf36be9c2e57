// The recorder: every check result and event goes into the spool the moment it is known,
// and a result is logged once the spool holds it; the upload task takes them from there.
// Safe to use from every task at once: the spool and the upload kick lock themselves.
#pragma once

#include "app/internal/upload_kick.h"
#include "base/log.h"
#include "checks/checks.h"
#include "protocol/records.h"
#include "spool/spool.h"

namespace corvane::app {

class Recorder {
 public:
  Recorder(spool::Spool& spool, Logger log, UploadKick& kick);

  // Stores the result, then logs it. A result the spool cannot take is logged as an error
  // besides; the caller goes on either way.
  void recordResult(const checks::Result& result);
  void addEvent(const protocol::EventRecord& record);
  // Asks the upload task to drain now rather than at its next interval.
  void kickUpload();

 private:
  spool::Spool& spool_;
  const Logger log_;
  UploadKick& kick_;
};

// The "check result" log line: debug for "ok" and "unsupported", warn for "failed".
void logResult(const Logger& log, const checks::Result& result);
// The result as it is stored and uploaded; its error text goes into the detail.
protocol::CheckRecord toCheckRecord(const checks::Result& result);

}  // namespace corvane::app
