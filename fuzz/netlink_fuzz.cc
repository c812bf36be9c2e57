// The kernel's routing netlink replies, read as the Linux inspector reads them: one
// datagram of a dump split into messages, each message parsed by its type, and the entries
// turned into interfaces, the default route and the gateway's hardware address.
#include "fuzz_check.h"
#include "platform/internal/interface_list.h"
#include "platform/internal/rtnetlink_linux.h"

#include <linux/rtnetlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace {

namespace internal = corvane::platform::internal;
using corvane::fuzz::Require;

// Sorts the messages by type first and combines them only after the loop, because an interface's
// link and its addresses come as separate messages and nothing here relies on which is first.
void inspect(const std::vector<internal::NetlinkMessage>& messages) {
  std::vector<internal::RouteEntry> routes;
  std::vector<internal::NeighEntry> neighbours;
  std::map<uint32_t, std::vector<internal::HostAddress>> addrs_by_index;
  std::vector<internal::LinkEntry> links;
  for (const internal::NetlinkMessage& m : messages) {
    switch (m.type) {
      case RTM_NEWROUTE:
        // A payload that does not parse is dropped alone; the messages after it are still read.
        if (auto route = internal::ParseRoute(m.payload)) routes.push_back(std::move(*route));
        break;
      case RTM_NEWNEIGH:
        if (auto entry = internal::ParseNeigh(m.payload)) neighbours.push_back(std::move(*entry));
        break;
      case RTM_NEWADDR:
        if (auto entry = internal::ParseAddr(m.payload)) {
          // The mask is made while entry->addr still has its bytes, since the push below moves
          // them out. A 4-byte address with prefix length 24 must give a 4-byte mask.
          std::vector<uint8_t> mask =
              internal::MaskFromPrefixLength(entry->prefix_len, entry->addr.size());
          Require(mask.size() == entry->addr.size(), "a mask as long as its address");
          addrs_by_index[entry->index].push_back({std::move(entry->addr), std::move(mask)});
        }
        break;
      case RTM_NEWLINK:
        if (auto link = internal::ParseLink(m.payload)) links.push_back(std::move(*link));
        break;
      default:
        break;
    }
  }

  std::vector<internal::HostInterface> host;
  for (const internal::LinkEntry& link : links) {
    // A link without addresses gets an empty list from the map's operator[]; addresses whose index
    // matches no link are left out.
    host.push_back(internal::HostInterface{
        .name = link.name,
        .hardware_addr = internal::ReportedHardwareAddr(link),
        .mtu = link.mtu,
        .addrs = addrs_by_index[link.index],
    });
  }
  (void)internal::ConvertInterfaces(host);

  if (std::optional<internal::RouteEntry> chosen = internal::ChooseDefaultRoute(routes)) {
    Require(internal::AddrFromBytes(chosen->gateway).has_value(),
            "the chosen default route's gateway is an address");
  }
  for (const internal::RouteEntry& r : routes) (void)internal::IsDefaultRoute(r);
  // One lookup uses a fixed gateway that the input may not contain; the loop after it asks for
  // each entry's own address and index, so keys present in the list are tried too.
  constexpr std::array<uint8_t, 4> kGateway4 = {192, 168, 1, 1};
  (void)internal::FormatHardwareAddr(internal::NeighbourAddr(neighbours, kGateway4, 0));
  for (const internal::NeighEntry& n : neighbours) {
    (void)internal::FormatHardwareAddr(internal::NeighbourAddr(neighbours, n.dst, n.index));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<internal::NetlinkMessage> messages;
  bool interrupted = false;
  corvane::Expected<bool> done =
      internal::ReadDumpDatagram(std::span(data, size), 1, messages, interrupted);
  // This tests that the datagram was read without error, not the bool inside, so messages are
  // inspected even when that bool is false.
  if (done) inspect(messages);
  return 0;
}
