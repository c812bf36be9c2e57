// The report of the `check` command: one line per check result, the internet verdict, the
// diagnosis and the line quality.
#pragma once

#include "checks/checks.h"
#include "diagnosis/diagnosis.h"

#include <iosfwd>

namespace corvane::cli {

// One report line: type, target and status in columns of 8, 38 and 12 characters, then
// the latency, the failure or the reason it is unsupported, and the HTTP status if any.
void printResult(const checks::Result& result, std::ostream& out);

// The whole report of a cycle; returns the internet verdict it ends with.
checks::Verdict writeCheckReport(const checks::CycleResult& cycle, std::ostream& out);

// The line after the verdict: "diagnosis: WORD: explanation".
void writeDiagnosis(const diagnosis::Diagnosis& d, std::ostream& out);

// After the diagnosis, one line for each gateway or ICMP check that sent a quality train:
// "quality: TARGET loss N% p50 X ms p95 Y ms jitter Z ms", "-" for a figure without
// answers to compute it from.
void writeQuality(const checks::CycleResult& cycle, std::ostream& out);

}  // namespace corvane::cli
