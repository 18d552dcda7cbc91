// Input: what the adb client printed for "devices -l", possibly followed by "\n#MDNS#\n" and
// its mDNS service listing, e.g.
//
//   List of devices attached
//   R5CX123  device usb:1-1 product:e1q model:Galaxy_S24 device:e1q transport_id:7
//
//   #MDNS#
//   adb-R5CX123-x  _adb-tls-connect._tcp  192.168.1.30:37001
//
// Devices name themselves (model, service instance), so the listing is outside input: no
// listing may crash the parser, and every row it keeps must be usable as a target.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "android/AdbRunner.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

using oru::android::AdbDeviceState;

// Rows are split at blanks and tabs only; other control characters stay inside a token.
bool HasBlank(std::string_view text) {
    return text.find_first_of(" \t\n") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto entries = oru::android::ParseAdbDevices(input);
    std::set<std::string> endpoints;
    bool servicesBegan = false;
    for (const auto& entry : entries) {
        Check(!entry.label.empty(), "every row has a label");
        Check(!HasBlank(entry.serial) && !HasBlank(entry.transportId) && !HasBlank(entry.endpoint),
              "serials, transport ids and addresses are single tokens");
        Check(entry.label.find(" · ") != std::string::npos, "labels carry their separator");
        const bool service = entry.state == AdbDeviceState::WifiDiscovered ||
                             entry.state == AdbDeviceState::PairingReady;
        if (service) {
            servicesBegan = true;
            Check(!entry.endpoint.empty() && entry.transportId.empty(),
                  "a service has an address and no transport");
            Check(endpoints.insert(entry.endpoint).second, "a service address is listed once");
            Check(entry.serial ==
                      (entry.state == AdbDeviceState::WifiDiscovered ? entry.endpoint : ""),
                  "a Wi-Fi service's serial is its address; a pairing service has none");
            Check(input.find("\n#MDNS#\n") != std::string_view::npos,
                  "services come only from the mDNS section");
        } else {
            Check(!servicesBegan, "device rows come before services");
            Check(!entry.serial.empty() && entry.endpoint.empty(), "a device row has a serial");
            Check(entry.state <= AdbDeviceState::Unauthorized, "a device row has a listing state");
        }
    }
    return 0;
}
