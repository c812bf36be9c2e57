// Who made the gateway: its MAC address and the maker the address names, and its model
// from UPnP. Identified in the background, one gateway at a time, so that the heartbeat
// that asks never waits; a later heartbeat carries what was found.
#pragma once

#include "app/internal/task_group.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/token.h"
#include "gatewayinfo/gatewayinfo.h"
#include "platform/network_inspector.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::app {

class GatewayIdentity {
 public:
  // Names the gateway device over UPnP: gatewayinfo::Identify, or a test's stand-in.
  using Identify = std::function<Expected<gatewayinfo::Info>(const Token&, const IpAddr&)>;

  struct Found {
    std::string mac;
    std::string vendor;
    std::string model;
  };

  // Identifications run on threads of `threads` and end with `token` (the agent's, not a
  // heartbeat's: a UPnP search outlasts the heartbeat that started it).
  GatewayIdentity(const Token& token, std::shared_ptr<const platform::NetworkInspector> inspector,
                  Identify identify, TaskGroup& threads, Logger log);

  // Starts identifying `gateway` unless an identification runs or this gateway was the last
  // one identified. The thread of the previous identification, which has ended, is joined
  // first, so at most one is ever held; one that cannot be started is logged, and a later
  // call tries again.
  void maybeIdentify(const IpAddr& gateway) EXCLUDES(mu_);
  // What the last finished identification found; empty before.
  Found found() const EXCLUDES(mu_);

 private:
  void identify(const Token& token, const IpAddr& gateway) EXCLUDES(mu_);

  const Token token_;
  const std::shared_ptr<const platform::NetworkInspector> inspector_;
  const Identify identify_;
  TaskGroup& threads_;
  const Logger log_;

  mutable Mutex mu_;
  std::optional<IpAddr> identified_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  Found found_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
