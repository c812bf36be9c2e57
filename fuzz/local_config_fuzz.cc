// config.json: edited by people, in any editor and code page.
#include "config/local.h"
#include "fuzz_check.h"
#include "protocol/json_codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::Expected<corvane::config::Local> local = corvane::config::ParseLocal(text);
  if (!local) return 0;
  Require(local->managed.Valid(), "the managed configuration in force is valid");
  // What was read is what the agent saves again (SaveLocal's form).
  corvane::Expected<std::string> json = corvane::protocol::ToJson(*local, 2);
  Require(json.has_value(), "a configuration read writes");
  corvane::Expected<corvane::config::Local> again = corvane::config::ParseLocal(*json);
  Require(again.has_value() && *again == *local, "a saved configuration reads back as itself");
  return 0;
}
