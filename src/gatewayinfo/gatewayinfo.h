// Names the gateway device from UPnP: one SSDP search for an Internet Gateway Device, the
// answer that comes from the gateway's own address, and the manufacturer, model name and
// friendly name from the device description it points to. Best effort: a network without
// UPnP, a silent gateway or an unreadable description give an empty Info and no error.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/token.h"
#include "platform/http_client.h"

#include <string>

namespace corvane::gatewayinfo {

struct Info {
  std::string manufacturer{};
  std::string model_name{};
  std::string friendly_name{};

  // The model as shown to users: "Home Router (RT-1000)" when the friendly name and the
  // model name both exist and differ other than in letter case; else the model name, else
  // the friendly name.
  std::string Model() const;

  bool Empty() const { return manufacturer.empty() && model_name.empty() && friendly_name.empty(); }
  bool operator==(const Info&) const = default;
};

// Takes about 3 s for the search (less when the token ends or its deadline is earlier) plus
// at most 3 s for the description. Fails only when the local socket cannot be used or the
// request cannot be built.
[[nodiscard]] Expected<Info> Identify(
    const Token& token, const IpAddr& gateway,
    const platform::HttpClientFactory& http = platform::DefaultHttpClientFactory());

}  // namespace corvane::gatewayinfo
