// The serial file: on disk, where anything may have written it.
#include "fuzz_check.h"
#include "identity/internal/serial_internal.h"
#include "identity/serial.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  namespace id = corvane::identity;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::Expected<std::string> serial = id::internal::parseSerialFile(text, "serial");
  // What logs show of any text, and of the serial read.
  (void)id::Redact(text);
  if (!serial) return 0;
  Require(id::Valid(*serial), "a serial read is valid");
  Require(id::Redact(*serial).find(*serial) == std::string::npos,
          "the shown form hides the serial");
  return 0;
}
