#include "config/local.h"

#include "base/env.h"
#include "base/errors.h"
#include "base/file.h"
#include "base/utf8.h"
#include "version/version.h"

#include <fmt/format.h>

namespace corvane::config {
namespace {

template <typename V, typename R>
void describeLocal(V& v, R& r) {
  v.Field("server_url", r.server_url, protocol::Emit::kOmitEmpty);
  v.Field("managed", r.managed, protocol::Emit::kAlways);
}

constexpr uint32_t kDirMode = 0700;
constexpr std::string_view kTempPattern = ".config-*.tmp";
// Far beyond any configuration the service can send (it allows 32 public targets).
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

void DescribeFields(protocol::FieldWriter& v, const Local& r) { describeLocal(v, r); }
void DescribeFields(protocol::FieldReader& v, Local& r) { describeLocal(v, r); }

Expected<Local> LoadLocal(const std::string& data_dir) {
  Expected<std::string> text = ReadPrivateFile(JoinPath(data_dir, kLocalConfigFile), kMaxFileBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return Local{};
    return Unexpected(Wrap(text.error(), "read local config"));
  }
  return ParseLocal(*text);
}

Expected<Local> ParseLocal(std::string_view text) {
  Local local;
  // A person may have saved the file in a legacy code page; bytes that are not UTF-8 are
  // replaced rather than making the whole file unreadable.
  if (Expected<void> ok = protocol::ReadJson(ToValidUtf8(text), local); !ok) {
    return Unexpected(Error::WithCause(fmt::format("parse local config: {} (fix or remove {})",
                                                   ok.error().Text(), kLocalConfigFile),
                                       ok.error()));
  }
  if (!local.managed.Valid()) local.managed = protocol::DefaultAgentConfig();
  return local;
}

Expected<void> SaveLocal(const std::string& data_dir, const Local& local) {
  if (Expected<void> ok = MakeDirs(data_dir, kDirMode); !ok) return ok;
  Expected<std::string> json = protocol::ToJson(local, 2);
  if (!json) return Unexpected(json.error());
  json->push_back('\n');

  Expected<File> tmp = CreateTemp(data_dir, kTempPattern);
  if (!tmp) return Unexpected(tmp.error());
  // After a successful rename there is nothing left to remove; the outcome is not needed.
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { (void)Remove(path); }
  } cleanup{tmp->Path()};

  // A failed write or sync closes the file on the way out (File's destructor).
  if (Expected<void> ok = tmp->Write(*json); !ok) return ok;
  if (Expected<void> ok = tmp->Sync(); !ok) return ok;
  if (Expected<void> ok = tmp->Close(); !ok) return ok;
  if (Expected<void> ok = Rename(tmp->Path(), JoinPath(data_dir, kLocalConfigFile)); !ok) {
    return ok;
  }
  // Without this the rename itself may not survive a power cut, and an applied managed
  // configuration would be lost. A directory that cannot be flushed changes nothing.
  (void)SyncDir(data_dir);
  return {};
}

std::string ResolveServerURL(std::string_view flag_value, const Local& local) {
  const std::string env = GetEnv(kServerURLEnv).value_or("");
  for (std::string_view candidate :
       {flag_value, std::string_view(env), std::string_view(local.server_url)}) {
    if (candidate == kLocalOnly) return "";
    if (!candidate.empty()) return std::string(candidate);
  }
  return std::string(version::DefaultServerURL);
}

}  // namespace corvane::config
