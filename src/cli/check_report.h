// The report of the `check` command: one line per check result and the internet verdict.
#pragma once

#include "checks/checks.h"

#include <iosfwd>

namespace corvane::cli {

// One report line: type, target and status in columns of 8, 38 and 12 characters, then
// the latency, the failure or the reason it is unsupported, and the HTTP status if any.
void printResult(const checks::Result& result, std::ostream& out);

// The whole report of a cycle; returns the internet verdict it ends with.
checks::Verdict writeCheckReport(const checks::CycleResult& cycle, std::ostream& out);

}  // namespace corvane::cli
