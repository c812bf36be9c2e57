// What the host's network looks like, for the heartbeat and the start-up log. Every host
// fact comes from the inspector; whatever it cannot supply is left out.
#pragma once

#include "app/gateway_identity.h"
#include "base/log.h"
#include "base/token.h"
#include "platform/network_inspector.h"
#include "protocol/records.h"

namespace corvane::app {

// The summary the heartbeat carries. A default route's gateway is handed to `gateway` to be
// identified; what it found so far is included.
protocol::NetworkSummary networkSummary(const Token& token,
                                        const platform::NetworkInspector& inspector,
                                        GatewayIdentity& gateway);

// "default route" and "dns resolvers" at start-up.
void logNetworkSnapshot(const Token& token, const Logger& log,
                        const platform::NetworkInspector& inspector);

}  // namespace corvane::app
