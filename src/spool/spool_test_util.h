// Shared by the spool's tests: a scratch directory and records whose content says which
// record they are.
#pragma once

#include "base/random.h"
#include "base/time.h"
#include "protocol/records.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::spool {

// Owns a directory of its own under the system's temporary directory and deletes it, with its
// contents, when it goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::array<uint8_t, 8> random{};
    // A constructor has no result to report failure with, so the test program stops.
    if (!SecureRandom(random)) std::abort();
    std::string name = "spool-test-";
    for (uint8_t b : random) name += fmt::format("{:02x}", b);
    auto path = std::filesystem::temp_directory_path() / name;
    // create_directory returns false for a directory that already exists, so one made by somebody
    // else is never adopted and later deleted.
    if (!std::filesystem::create_directory(path)) std::abort();
    path_ = path.string();
  }
  // A copy would delete the same directory a second time, perhaps while the other is still using
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // With an error code remove_all does not throw for file system errors, which a destructor must
    // not let out.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  // Only joins the names and creates nothing.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Check number `i`, with its number in the target so a stored record shows which it is.
inline protocol::CheckRecord testCheck(int64_t i, Timestamp at) {
  protocol::CheckRecord rec;
  rec.check_type = "internet_tcp";
  rec.target = fmt::format("c{}", i);
  rec.status = "ok";
  rec.latency_ms = 12.5;
  rec.occurred_at = at;
  return rec;
}

// The number goes into the metadata, as text, so each event's JSON differs.
inline protocol::EventRecord testEvent(int64_t i, Timestamp at) {
  protocol::EventRecord rec;
  rec.event_type = "internet_lost";
  rec.severity = "critical";
  rec.occurred_at = at;
  rec.metadata = protocol::StringMap{{"n", fmt::format("{}", i)}};
  return rec;
}

// Encodes the same record that testCheck gives to AddCheck, so stored text can be compared
// directly.
inline std::string checkJson(int64_t i, Timestamp at) {
  auto text = protocol::ToJson(testCheck(i, at));
  if (!text) std::abort();
  return *text;
}

inline std::string eventJson(int64_t i, Timestamp at) {
  auto text = protocol::ToJson(testEvent(i, at));
  if (!text) std::abort();
  return *text;
}

}  // namespace corvane::spool
