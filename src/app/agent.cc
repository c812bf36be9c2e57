/*
 * Builds the agent, starts its loops and shuts them down. Create first runs prepare, which does
 * the start-up work that can fail and hands back the serial, configuration, client and spool; the
 * constructor then moves these into the parts that share them. Start announces the run and spawns
 * the loops, which all run under one stop token and in one task group. Without a server URL there
 * is no client, and so no heartbeat and no uploader. Stop and the destructor both cancel that
 * token and wait, because the loops use the agent's members.
 */
#include "app/agent.h"

#include "app/network_summary.h"
#include "base/file.h"
#include "base/random.h"
#include "identity/serial.h"
#include "platform/url.h"
#include "version/version.h"

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <ostream>
#include <utility>

namespace corvane::app {
namespace {

constexpr std::string_view kSpoolFile = "spool.db";

}  // namespace

// Eight random bytes become 16 hex digits; the zero padding keeps the length fixed, so a byte of
// 10 is written 0a. Without randomness the run still starts, under the name unknown.
std::string newRunID() {
  std::array<uint8_t, 8> bytes{};
  if (!SecureRandom(bytes)) return "unknown";
  std::string id;
  for (uint8_t b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// Strips every trailing slash from the server URL, so a base ending in two slashes still gets
// exactly one before the path.
std::string agentURL(std::string_view server_url, std::string_view serial) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  return fmt::format("{}/a/{}", server_url, serial);
}

std::string buildLiveBanner(std::string_view live_url) {
  std::string rule;
  // Sixty line-drawing characters, each three bytes in UTF-8: the rule is 60 columns wide but 180
  // bytes long.
  for (int i = 0; i < 60; ++i) rule += "\u2500";
  return fmt::format(
      "\n{rule}\n  Watch this agent live:\n\n    {url}\n\n"
      "  (Add it to a free account from that page to name it\n   and get alerts.)\n{rule}\n\n",
      fmt::arg("rule", rule), fmt::arg("url", live_url));
}

// Returns at the first step that fails, before an Agent exists, so the constructor has no error to
// report. The order matters: the data directory is checked before the serial, configuration or
// spool in it is touched.
Expected<Agent::Prepared> Agent::prepare(const Options& options, const Logger& log,
                                         const Clock& clock) {
  Prepared p;
  if (auto trusted = config::CheckDataDir(options.data_dir); !trusted) {
    return Unexpected(trusted.error());
  }
  const std::string dir = options.data_dir.Path();
  auto serial = identity::EnsureSerial(dir);
  if (!serial) return Unexpected(serial.error());
  p.serial = std::move(*serial);

  auto local = config::LoadLocal(dir);
  if (!local) return Unexpected(local.error());
  p.local = std::move(*local);

  // An empty result means a local-only run: the client stays null and the live URL stays empty.
  std::string server_url = config::ResolveServerURL(options.server_url, p.local);
  // The client is made before anything is stored, so a server URL it refuses (one that
  // would carry the serial in clear text) is never saved as the choice for later runs.
  if (!server_url.empty()) {
    auto client = telemetry::Client::New(server_url, p.serial, options.seams.client_options);
    if (!client) return Unexpected(client.error());
    p.client = std::move(*client);
    p.live_url = agentURL(server_url, p.serial);
  }
  // Saves only a changed URL, and a local-only run leaves the stored one as it was. After this,
  // p.local holds the URL in use whenever there is a client, which the constructor relies on.
  if (!server_url.empty() && server_url != p.local.server_url) {
    p.local.server_url = server_url;
    if (auto saved = config::SaveLocal(dir, p.local); !saved) return Unexpected(saved.error());
  }

  const std::string spool_path = JoinPath(dir, kSpoolFile);
  auto spool = spool::Spool::Open(spool_path, clock);
  // Only damage leads to a fresh spool; other failures to open go back to the caller with the file
  // left in place.
  if (!spool && spool::Spool::IsDamaged(spool.error())) {
    // An agent nobody watches must not stay down for good over a damaged outbox. What was
    // in it is kept under another name for a person to look at.
    auto aside = spool::Spool::SetAside(spool_path, clock.WallNow());
    // If the file cannot be moved, the error returned also carries the text of the damage that led
    // here.
    if (!aside) return Unexpected(Wrap(aside.error(), spool.error().Text()));
    log.Error()
        .Str("file", spool_path)
        .Str("moved_to", *aside)
        .Err(spool.error())
        .Msg("spool damaged; moved aside, starting with an empty spool");
    // Tried once more only; a second failure is returned by the check below.
    spool = spool::Spool::Open(spool_path, clock);
  }
  if (!spool) return Unexpected(spool.error());
  p.spool = std::move(*spool);
  return p;
}

Expected<std::unique_ptr<Agent>> Agent::Create(const Token& token, Options options) {
  auto prepared = prepare(options, options.logger, token.clock());
  if (!prepared) return Unexpected(prepared.error());
  return std::unique_ptr<Agent>(new Agent(token, std::move(options), std::move(*prepared)));
}

Agent::Agent(const Token& token, Options options, Prepared p)
    : opts_(std::move(options)),
      log_(opts_.logger),
      stop_(token),
      serial_(std::move(p.serial)),
      run_id_(newRunID()),
      started_(token.clock().Now()),
      server_url_(p.client ? p.local.server_url : std::string()),
      live_url_(std::move(p.live_url)),
      start_revision_(p.local.managed.revision),
      banner_(opts_.banner ? *opts_.banner : std::cout),
      spool_(std::move(p.spool)),
      client_(std::move(p.client)),
      inspector_(opts_.seams.inspector ? opts_.seams.inspector : platform::NewInspector()),
      recorder_(*spool_, log_, upload_kick_),
      managed_(opts_.data_dir.Path(), std::move(p.local),
               opts_.seams.check_defaults.value_or(checks::DefaultConfig()), inspector_,
               opts_.seams.check_facilities.value_or(checks::DefaultFacilities()), log_),
      gateway_(stop_.token(), inspector_, opts_.seams.identify_gateway, identifications_, log_),
      line_quality_([this](const protocol::EventRecord& e) { recorder_.addEvent(e); }, log_),
      quality_sampler_(managed_, inspector_, line_quality_, log_,
                       QualitySampler::Options{
                           .window = opts_.quality_window > Duration(0)
                                         ? opts_.quality_window
                                         : QualitySampler::Options().window,
                           .open_engine = opts_.seams.open_echo_engine}),
      diagnostician_(managed_, inspector_, recorder_, service_health_, opts_.seams.trace_path,
                     log_),
      check_loops_(managed_, recorder_, diagnostician_, log_, &line_quality_),
      heartbeat_(client_ ? std::make_unique<Heartbeat>(
                               *client_, *spool_, managed_, recorder_, *inspector_, gateway_,
                               diagnostician_, service_health_,
                               Heartbeat::Run{.id = run_id_, .started = started_, .tasks = &tasks_},
                               banner_, opts_.heartbeat_interval, log_)
                         : nullptr),
      uploader_(client_ ? std::make_unique<Uploader>(*client_, *spool_, upload_kick_,
                                                     service_health_, opts_.upload_interval, log_)
                        : nullptr),
      pruner_(*spool_, log_) {}

// Cancels before waiting, since the loops run until their token ends, and waits before any member
// is destroyed, since the tasks hold a pointer to this agent. It repeats Stop's steps so that an
// agent destroyed without Stop ends its tasks too.
Agent::~Agent() {
  stop_.Cancel();
  tasks_.Wait();
  identifications_.Wait();
}

void Agent::spawn(TaskBody body) {
  // A task that cannot start is logged and the agent carries on without it.
  if (auto started = tasks_.Spawn(stop_.token(), std::move(body)); !started) {
    log_.Error().Err(started.error()).Msg("task not started");
  }
}

void Agent::Start() {
  const Token token = stop_.token();
  // The log gets the serial and server URL in redacted form; the banner below shows the live URL
  // with the whole serial.
  log_.Info()
      .Str("version", version::Version)
      .Str("serial", identity::Redact(serial_))
      .Str("data_dir", opts_.data_dir.Path())
      .Str("server", platform::RedactURL(server_url_))
      .Int64("config_revision", start_revision_)
      .Msg("agent starting");
  if (!client_) {
    log_.Warn().Msg(fmt::format(
        "running local-only (checks and logs, no upload); remove --server local to report to {}",
        version::DefaultServerURL));
  }
  if (!live_url_.empty()) banner_ << buildLiveBanner(live_url_) << std::flush;
  logNetworkSnapshot(token, log_, *inspector_);

  // Recorded before any loop is spawned, so it comes ahead of the events they add. The heartbeat
  // is given the same run id.
  recorder_.addEvent(protocol::EventRecord{
      .event_type = "agent_started",
      .occurred_at = token.clock().WallNow(),
      .metadata =
          protocol::StringMap{{"version", std::string(version::Version)}, {"run_id", run_id_}},
  });

  // The local name hides the method, hence the explicit this inside. Each part spawns through it,
  // so all their loops join tasks_ and end with stop_.
  Spawn spawn = [this](TaskBody body) { this->spawn(std::move(body)); };
  spawn([this](const Token& t) { diagnostician_.loop(t); });
  check_loops_.start(spawn);
  if (heartbeat_) spawn([this](const Token& t) { heartbeat_->loop(t); });
  if (uploader_) spawn([this](const Token& t) { uploader_->loop(t); });
  spawn([this](const Token& t) { pruner_.loop(t); });
  quality_sampler_.start(spawn);
}

// A second call returns at once. The spool is closed last, because the loops may use it until both
// waits have returned.
void Agent::Stop() {
  if (stopped_) return;
  stopped_ = true;
  log_.Info().Msg("shutting down");
  stop_.Cancel();
  tasks_.Wait();
  // A gateway identification still running ends with the agent's token too.
  identifications_.Wait();
  log_.Info().Msg("agent stopped");
  (void)spool_->Close();
}

}  // namespace corvane::app
