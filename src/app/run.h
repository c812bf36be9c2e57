// The running agent: start-up, the long-running tasks (check loops, heartbeat, upload,
// prune) and the orderly shutdown. `run` hands it a token that the first interrupt or
// termination request cancels; Run returns once every task has ended.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/checks.h"
#include "checks/echo.h"
#include "checks/path.h"
#include "config/data_dir.h"
#include "gatewayinfo/gatewayinfo.h"
#include "platform/network_inspector.h"
#include "telemetry/client.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace corvane::app {

struct Options {
  config::DataDir data_dir{""};
  Logger logger = Logger::Discard();
  // The --server value exactly as given; empty when the command line names none.
  std::string server_url;
  // Where console announcements go (the live banner, the claimed notice); standard output
  // when null.
  std::ostream* banner = nullptr;
  // Fixed intervals; zero or less lets the agent choose (30 s heartbeat, or what the
  // service asks for; 10 s upload).
  Duration heartbeat_interval{0};
  Duration upload_interval{0};
  // The length of a line-quality window; zero or less for the built-in minute. Shorter
  // only in tests.
  Duration quality_window{0};

  // What the agent reaches the host and the network through. Left empty, the real ones;
  // tests put loopback peers and fakes here.
  struct Seams {
    std::shared_ptr<const platform::NetworkInspector> inspector;
    // The check configuration that managed public targets are applied to; the built-in one
    // when unset.
    std::optional<checks::Config> check_defaults;
    std::optional<checks::Facilities> check_facilities;
    telemetry::ClientOptions client_options;
    // Names the gateway device over UPnP; gatewayinfo::Identify when unset.
    std::function<Expected<gatewayinfo::Info>(const Token&, const IpAddr&)> identify_gateway;
    // Traces the path towards a public target; checks::DiscoverPath when unset.
    std::function<checks::Path(const Token&, const IpAddr&, const checks::PathOptions&)>
        trace_path;
    // Opens the quality sampler's echo engines; checks::OpenEchoEngine when unset.
    std::function<Expected<std::unique_ptr<checks::EchoEngine>>()> open_echo_engine;
  } seams;
};

// Blocks until `token` ends and every task has stopped. Fails only when start-up fails
// (serial, config.json, the server URL, the spool); nothing of the agent runs then.
[[nodiscard]] Expected<void> Run(const Token& token, Options options);

}  // namespace corvane::app
