#include "app/run.h"

#include "app/internal/agent.h"
#include "base/file.h"
#include "base/random.h"
#include "identity/serial.h"
#include "platform/url.h"
#include "version/version.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <ostream>

namespace corvane::app {
namespace {

constexpr std::string_view kSpoolFile = "spool.db";

// Start-up steps up to the open spool: everything that may still fail. On success the
// state holds the serial, the local configuration in force, the client (unless local-only)
// and the spool.
Expected<void> prepare(agentState& s, const std::string& dir, const Clock& clock) {
  if (auto trusted = config::CheckDataDir(s.opts.data_dir); !trusted) return trusted;
  auto serial = identity::EnsureSerial(dir);
  if (!serial) return Unexpected(serial.error());
  s.serial = std::move(*serial);

  auto local = config::LoadLocal(dir);
  if (!local) return Unexpected(local.error());
  s.local = std::move(*local);

  std::string server_url = config::ResolveServerURL(s.opts.server_url, s.local);
  // The client is made before anything is stored, so a server URL it refuses (one that
  // would carry the serial in clear text) is never saved as the choice for later runs.
  if (!server_url.empty()) {
    auto client = telemetry::Client::New(server_url, s.serial, s.opts.seams.client_options);
    if (!client) return Unexpected(client.error());
    s.client = std::move(*client);
    s.live_url = agentURL(server_url, s.serial);
  }
  if (!server_url.empty() && server_url != s.local.server_url) {
    s.local.server_url = server_url;
    if (auto saved = config::SaveLocal(dir, s.local); !saved) return saved;
  }

  const std::string spool_path = JoinPath(dir, kSpoolFile);
  auto spool = spool::Spool::Open(spool_path, clock);
  if (!spool && spool::Spool::IsDamaged(spool.error())) {
    // An agent nobody watches must not stay down for good over a damaged outbox. What was
    // in it is kept under another name for a person to look at.
    auto aside = spool::Spool::SetAside(spool_path, clock.WallNow());
    if (!aside) return Unexpected(Wrap(aside.error(), spool.error().Text()));
    s.log.Error()
        .Str("file", spool_path)
        .Str("moved_to", *aside)
        .Err(spool.error())
        .Msg("spool damaged; moved aside, starting with an empty spool");
    spool = spool::Spool::Open(spool_path, clock);
  }
  if (!spool) return Unexpected(spool.error());
  s.spool = std::move(*spool);
  return {};
}

void waitForEnd(const Token& token) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  token.WaitUntil(lock, cv, std::nullopt, [] { return false; });
}

}  // namespace

std::string newRunID() {
  std::array<uint8_t, 8> bytes{};
  if (!SecureRandom(bytes)) return "unknown";
  std::string id;
  for (uint8_t b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

std::string agentURL(std::string_view server_url, std::string_view serial) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  return fmt::format("{}/a/{}", server_url, serial);
}

std::string buildLiveBanner(std::string_view live_url) {
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "\u2500";
  return fmt::format(
      "\n{rule}\n  Watch this agent live:\n\n    {url}\n\n"
      "  (Add it to a free account from that page to name it\n   and get alerts.)\n{rule}\n\n",
      fmt::arg("rule", rule), fmt::arg("url", live_url));
}

Timestamp agentState::now(const Token& token) const { return token.clock().WallNow(); }

Expected<void> Run(const Token& token, Options options) {
  auto state = std::make_unique<agentState>();
  agentState& s = *state;
  s.opts = std::move(options);
  s.run_token = token;
  s.log = s.opts.logger;
  const std::string dir = s.opts.data_dir.Path();

  if (auto ready = prepare(s, dir, token.clock()); !ready) {
    if (s.spool) (void)s.spool->Close();
    return ready;
  }
  s.run_id = newRunID();
  s.started = token.clock().Now();
  s.inspector = s.opts.seams.inspector ? s.opts.seams.inspector : platform::NewInspector();
  s.applyManaged(s.local.managed, /*persist=*/false);
  s.banner = s.opts.banner ? s.opts.banner : &std::cout;

  const std::string server_url = s.client ? s.local.server_url : std::string();
  s.log.Info()
      .Str("version", version::Version)
      .Str("serial", identity::Redact(s.serial))
      .Str("data_dir", dir)
      .Str("server", platform::RedactURL(server_url))
      .Int64("config_revision", s.local.managed.revision)
      .Msg("agent starting");
  if (!s.client) {
    s.log.Warn().Msg(fmt::format(
        "running local-only (checks and logs, no upload); remove --server local to report to {}",
        version::DefaultServerURL));
  }
  if (!s.live_url.empty()) *s.banner << buildLiveBanner(s.live_url) << std::flush;
  logNetworkSnapshot(token, s.log, *s.inspector);

  s.addEvent(protocol::EventRecord{
      .event_type = "agent_started",
      .occurred_at = s.now(token),
      .metadata =
          protocol::StringMap{{"version", std::string(version::Version)}, {"run_id", s.run_id}},
  });

  Spawn spawn = [&s, &token](TaskBody body) { s.tasks.Spawn(token, std::move(body)); };
  s.startCheckLoops(spawn);
  if (s.client) {
    spawn([&s](const Token& t) { s.heartbeatLoop(t); });
    spawn([&s](const Token& t) { s.uploadLoop(t); });
  }
  spawn([&s](const Token& t) { s.pruneLoop(t); });

  waitForEnd(token);
  s.log.Info().Msg("shutting down");
  s.tasks.Wait();
  s.log.Info().Msg("agent stopped");
  (void)s.spool->Close();
  // A gateway identification still running ends with the token too; it is not waited for
  // before "agent stopped", only before its state goes away.
  s.probes.Wait();
  return {};
}

}  // namespace corvane::app
