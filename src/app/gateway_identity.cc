/*
 * Runs the slow lookup of a gateway on a background thread and keeps its last complete result for
 * readers. maybeIdentify claims the single slot by setting running_ and spawns identify, which
 * collects its findings in locals without the lock, then under mu_ frees the slot and publishes
 * the gateway and the findings together. found() copies the result out under the same lock, so a
 * reader gets the old set or the new one, not a mix.
 */
#include "app/gateway_identity.h"

#include "base/errors.h"
#include "gatewayinfo/oui.h"

#include <utility>

namespace corvane::app {
namespace {

constexpr Duration kGatewayProbeLimit = std::chrono::seconds(15);

}  // namespace

GatewayIdentity::GatewayIdentity(const Token& token,
                                 std::shared_ptr<const platform::NetworkInspector> inspector,
                                 Identify identify, TaskGroup& threads, Logger log)
    : token_(token),
      inspector_(std::move(inspector)),
      identify_(std::move(identify)),
      threads_(threads),
      log_(std::move(log)) {}

GatewayIdentity::Found GatewayIdentity::found() const {
  MutexLock lock(mu_);
  return found_;
}

void GatewayIdentity::maybeIdentify(const IpAddr& gateway) {
  {
    MutexLock lock(mu_);
    // identified_ starts empty and then equals no address, so the first gateway is not mistaken
    // for one already known.
    if (running_ || identified_ == gateway) return;
    running_ = true;
  }
  // The previous identification has cleared `running_` and is returning, if it has not
  // already.
  threads_.Wait();
  auto started =
      threads_.Spawn(token_, [this, gateway](const Token& token) { identify(token, gateway); });
  if (!started) {
    log_.Error().Err(started.error()).Msg("gateway identification not started");
    // Without this reset the failed start would keep the slot and block later calls.
    MutexLock lock(mu_);
    running_ = false;
  }
}

void GatewayIdentity::identify(const Token& token, const IpAddr& gateway) {
  std::string mac, vendor, model;
  bool finished = false;
  {
    CancelSource limit(token, kGatewayProbeLimit);
    const Token& t = limit.token();
    if (auto found = inspector_->GatewayMAC(t, gateway); !found) {
      if (!Is(found.error(), ErrUnsupported)) {
        log_.Debug().Err(found.error()).Msg("gateway mac lookup");
      }
    } else if (!found->empty()) {
      mac = *found;
      vendor = std::string(gatewayinfo::VendorFromMAC(mac));
    }
    // Shares the 15 s limit with the MAC lookup above, so a slow lookup there leaves less time
    // here.
    auto device = identify_ ? identify_(t, gateway) : gatewayinfo::Identify(t, gateway);
    if (!device) {
      log_.Debug().Err(device.error()).Msg("gateway upnp identify");
    } else {
      model = device->Model();
      if (vendor.empty()) vendor = device->manufacturer;
    }
    // An identification cut short (the agent stopping, the limit) is not taken as the
    // gateway's answer: a later heartbeat tries again.
    finished = !t.Done();
  }
  {
    MutexLock lock(mu_);
    running_ = false;
    // Leaves found_ and identified_ untouched, so readers keep the earlier findings.
    if (!finished) return;
    identified_ = gateway;
    found_ = Found{mac, vendor, model};
  }
  if (!mac.empty() || !model.empty()) {
    log_.Info().Str("vendor", vendor).Str("model", model).Msg("gateway identified");
  }
}

}  // namespace corvane::app
