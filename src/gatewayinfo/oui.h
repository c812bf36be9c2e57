// Names a device's maker from the first three bytes (the OUI) of its MAC address, using a
// table of the IEEE's MA-L assignments compiled into the program. Works offline; the table
// is read-only static data, so lookups are safe from any thread.
#pragma once

#include <string_view>

namespace corvane::gatewayinfo {

// The vendor's display name for a MAC address written with ":", "-" or "." separators in
// any mix and either letter case ("00:00:0C:12:34:56", "0000.0c12.3456", "00000c"), or ""
// when the address's first six characters after removing separators are not a known OUI.
// Nothing else is stripped or checked: "00 00 0c ..." and "0:0:c:..." find nothing. The
// result points into static storage and stays valid for the life of the program.
std::string_view VendorFromMAC(std::string_view mac);

}  // namespace corvane::gatewayinfo
