// config.json: the one file of the agent's state that a person may edit. It holds the
// server URL last in force and the last managed configuration received from the service,
// written indented with a final line feed and always replaced whole, so a reader sees the
// old file or the new one, never a mix.
#pragma once

#include "base/error.h"
#include "protocol/json_codec.h"
#include "protocol/records.h"

#include <string>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view kServerURLEnv = "CORVANE_SERVER_URL";
// The server value that switches uploading off; only this exact spelling.
inline constexpr std::string_view kLocalOnly = "local";
inline constexpr std::string_view kLocalConfigFile = "config.json";

struct Local {
  std::string server_url{};  // left out when empty
  protocol::AgentConfig managed = protocol::DefaultAgentConfig();

  bool operator==(const Local&) const = default;
};

void DescribeFields(protocol::FieldWriter& v, const Local& r);
void DescribeFields(protocol::FieldReader& v, Local& r);

// The stored configuration. A missing file (or directory) gives an empty server URL and
// the default managed configuration. Keys the file leaves out keep those defaults, inside
// "managed" too; a managed configuration that is not Valid() is replaced by the defaults as
// a whole. Never writes.
[[nodiscard]] Expected<Local> LoadLocal(const std::string& data_dir);
// The file's contents read as LoadLocal reads them.
[[nodiscard]] Expected<Local> ParseLocal(std::string_view text);

// Replaces config.json with `local`, creating the directory (owner-only) if needed.
[[nodiscard]] Expected<void> SaveLocal(const std::string& data_dir, const Local& local);

// The server base URL in force: the first non-empty of `flag_value`, CORVANE_SERVER_URL and
// local.server_url, or the build's default URL when all are empty. The empty string when
// that first non-empty value is "local" (uploading off). Returned as given, untrimmed.
std::string ResolveServerURL(std::string_view flag_value, const Local& local);

}  // namespace corvane::config
