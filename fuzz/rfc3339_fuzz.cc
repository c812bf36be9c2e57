// RFC 3339 times as peers write them: in replies, in config.json and in stored records.
#include "base/time.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::Expected<corvane::Timestamp> t = corvane::ParseRFC3339(text);
  if (!t) return 0;
  Require(t->Nanos() >= 0 && t->Nanos() < 1'000'000'000, "nanoseconds within a second");
  // What is read is written back in UTC and reads back as the same instant.
  const std::string written = corvane::FormatRFC3339(*t);
  corvane::Expected<corvane::Timestamp> again = corvane::ParseRFC3339(written);
  Require(again.has_value(), "a written time reads back");
  Require(*again == *t, "a written time reads back as the same instant");
  return 0;
}
