/*
 * Finds stream receivers on the local network and judges whether that network is fit to search.
 * SearchReceivers sends the probe to the directed broadcast address of each suitable adapter and
 * gathers answers until the search window closes, keeping one entry per device id or address. When
 * nothing answers and an address was selected, it asks that address's info path over the control
 * client. CompleteSearch turns the list into a result that prefers the selected address.
 * StartReceiverSearch checks the network first and hands the request to the window's worker only
 * when a local adapter was found.
 */
#include "net/Discovery.h"

#include <algorithm>
#include <utility>

#include "app/Text.h"
#include "base/JsonFields.h"
#include "base/Utf.h"
#include "net/ControlClient.h"

namespace oru {
namespace {

using platform::AdapterKind;
using platform::Ipv4Address;

// A probe is recognised only when product, command and the integer protocolVersion all match;
// answers are checked against kReceiverVersion as text instead.
constexpr std::string_view kReceiverProduct = "ORU Stream Receiver";
constexpr std::string_view kDiscoverCommand = "discover";
constexpr std::int32_t kDiscoverVersion = 3;
// Receivers answer the probe and "/v1/info" with this raw "protocolVersion".
constexpr std::string_view kReceiverVersion = "2";
constexpr std::string_view kInfoPath = "/v1/info";
constexpr int kAddressBits = 32;
// Where the routing table is asked for the local address when no receiver is named: any
// public address will do, since nothing is sent there.
constexpr Ipv4Address kPublicAddress = 0x08080808;
// Only used to ask the routing table which local address would be used; no socket is opened on it.
constexpr std::uint16_t kRoutingProbePort = 28000;
constexpr Ipv4Address kLoopbackAddress = 0x7F000001;

// Example: prefix 24 gives ~0 << 8 = 0xFFFFFF00. Prefix 0 or below returns 0 directly, since
// shifting by all 32 bits is undefined in C++.
Ipv4Address PrefixMask(int prefixLength) {
    return prefixLength <= 0 ? 0 : ~Ipv4Address{0} << (kAddressBits - prefixLength);
}

// Both callers skip addresses outside 0..32, so PrefixMask never gets a length above 32.
bool HasUsablePrefix(const platform::AdapterAddress& address) {
    return address.prefixLength >= 0 && address.prefixLength <= kAddressBits;
}

// A broadcast sent there would go nowhere useful: back to this machine, into a VPN, or to
// the one peer of a point-to-point link.
bool TakesBroadcasts(const platform::NetworkAdapter& adapter) {
    return adapter.up && adapter.kind != AdapterKind::Loopback &&
           adapter.kind != AdapterKind::Tunnel && adapter.kind != AdapterKind::PointToPoint;
}

// Stricter than TakesBroadcasts: only Ethernet and Wireless count when judging the local network.
bool IsLocalNetworkAdapter(const platform::NetworkAdapter& adapter) {
    return adapter.kind == AdapterKind::Ethernet || adapter.kind == AdapterKind::Wireless;
}

// Checks run in order, so a missing adapter hides a subnet mismatch, and a mismatch hides an
// active tunnel.
const char* NetworkHint(const LocalNetworkStatus& status) {
    if (!status.found) {
        return Text("host_message_4");
    }
    if (!status.sameSubnet) {
        return Text("host_message_5");
    }
    if (status.tunnelActive) {
        return Text("host_message_6");
    }
    return Text("host_message_7");
}

// A match on device id counts only when the new answer has one; otherwise only the address
// decides.
bool IsKnown(const std::vector<DiscoveredReceiver>& found, const DiscoveredReceiver& receiver) {
    return std::any_of(found.begin(), found.end(), [&](const DiscoveredReceiver& known) {
        return (!receiver.deviceId.empty() && receiver.deviceId == known.deviceId) ||
               receiver.address == known.address;
    });
}

// The span views the string's bytes without copying and is valid only while `text` lives.
std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each Receive may block for the timeout the socket was opened with, so the loop can run that much
// past kSearchWindow.
std::vector<DiscoveredReceiver> CollectAnswers(const platform::BroadcastSocket& socket) {
    std::vector<DiscoveredReceiver> found;
    const auto deadline = std::chrono::steady_clock::now() + kSearchWindow;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<platform::Datagram> datagram = socket.Receive(kSearchAnswerLimit);
        // A longer answer is no receiver's; one that arrives once the window has closed is
        // late, even when the wait for it began inside the window.
        if (!datagram || datagram->truncated || std::chrono::steady_clock::now() >= deadline) {
            // Continues rather than breaks, so the deadline test in the loop header ends the
            // search.
            continue;
        }
        CollectSearchAnswer(datagram->bytes, platform::FormatIpv4(datagram->source.address), found);
    }
    return found;
}

}  // namespace

// Reads the bytes as characters in place, so both overloads apply the same test.
bool IsDiscoveryRequest(std::span<const std::uint8_t> datagram) {
    return IsDiscoveryRequest(
        std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
}

bool IsDiscoveryRequest(std::string_view datagram) {
    return JsonFieldText(datagram, "product") == kReceiverProduct &&
           JsonFieldText(datagram, "command") == kDiscoverCommand &&
           JsonFieldInt(datagram, "protocolVersion", 0) == kDiscoverVersion;
}

// If the adapters cannot be listed, nothing is broadcast and the search depends on the direct
// request.
std::vector<platform::Ipv4Endpoint> BroadcastTargets() {
    const auto adapters = platform::ListNetworkAdapters();
    return adapters ? BroadcastTargetsOf(*adapters) : std::vector<platform::Ipv4Endpoint>{};
}

std::vector<platform::Ipv4Endpoint> BroadcastTargetsOf(
    const std::vector<platform::NetworkAdapter>& adapters) {
    std::vector<platform::Ipv4Endpoint> targets;
    for (const platform::NetworkAdapter& adapter : adapters) {
        if (!TakesBroadcasts(adapter)) {
            continue;
        }
        for (const platform::AdapterAddress& address : adapter.ipv4) {
            if (HasUsablePrefix(address)) {
                targets.push_back(
                    {address.address | ~PrefixMask(address.prefixLength), kReceiverDiscoveryPort});
            }
        }
    }
    return targets;
}

// An empty or unparsable target routes towards kPublicAddress; with no routed answer, loopback is
// used, and the walk keeps the last usable address unless an Ethernet or Wireless adapter carries
// it.
LocalNetworkStatus CheckLocalNetwork(std::string_view target) {
    const platform::Ipv4Endpoint towards{platform::ParseIpv4(target).value_or(kPublicAddress),
                                         kRoutingProbePort};
    return AssessLocalNetwork(platform::ListNetworkAdapters(),
                              platform::RoutedLocalAddress(towards).value_or(kLoopbackAddress),
                              target);
}

LocalNetworkStatus AssessLocalNetwork(
    const std::optional<std::vector<platform::NetworkAdapter>>& adapters,
    platform::Ipv4Address routedLocalAddress, std::string_view target) {
    LocalNetworkStatus status;
    // found stays false, so the caller treats an unlisted network like one without an adapter.
    if (!adapters) {
        status.hint = Text("host_message_2");
        return status;
    }
    Ipv4Address chosen = 0;
    bool tookRouted = false;
    // The adapter that carries the routed address is the one; until it turns up, each later
    // address stands in. The walk ends with it, so adapters after it are not looked at.
    for (const platform::NetworkAdapter& adapter : *adapters) {
        if (tookRouted) {
            break;
        }
        if (!adapter.up) {
            continue;
        }
        // Only tunnels listed before the routed adapter are seen, because the walk stops there.
        if (adapter.kind == AdapterKind::Tunnel) {
            status.tunnelActive = true;
            continue;
        }
        if (!IsLocalNetworkAdapter(adapter)) {
            continue;
        }
        for (const platform::AdapterAddress& address : adapter.ipv4) {
            if (!HasUsablePrefix(address)) {
                continue;
            }
            status.found = true;
            status.address = platform::FormatIpv4(address.address);
            status.prefixLength = address.prefixLength;
            status.adapterName = adapter.name.empty() ? Text("host_message_3") : adapter.name;
            chosen = address.address;
            if (address.address == routedLocalAddress) {
                tookRouted = true;
                break;
            }
        }
    }
    const std::optional<Ipv4Address> targetAddress = platform::ParseIpv4(target);
    if (status.found && targetAddress) {
        const Ipv4Address mask = PrefixMask(status.prefixLength);
        status.sameSubnet = (*targetAddress & mask) == (chosen & mask);
    }
    status.hint = NetworkHint(status);
    return status;
}

bool CollectSearchAnswer(std::string_view datagram, std::string_view sourceAddress,
                         std::vector<DiscoveredReceiver>& found) {
    // An answer without a source address cannot be connected to, so it is dropped like one of
    // another version.
    if (JsonFieldText(datagram, "protocolVersion") != kReceiverVersion || sourceAddress.empty()) {
        return false;
    }
    DiscoveredReceiver receiver{ReplaceInvalidUtf8(JsonFieldText(datagram, "device")),
                                std::string(sourceAddress),
                                ReplaceInvalidUtf8(JsonFieldText(datagram, "deviceId"))};
    // Returns false for duplicates, so the caller can tell a new receiver from a repeated answer.
    if (IsKnown(found, receiver)) {
        return false;
    }
    found.push_back(std::move(receiver));
    return true;
}

bool CollectInfoAnswer(std::string_view body, std::string_view address,
                       std::vector<DiscoveredReceiver>& found) {
    if (JsonFieldText(body, "protocolVersion") != kReceiverVersion) {
        return false;
    }
    // The device id stays empty here; the control client has already stored the one of this
    // answer for the address.
    found.push_back({ReplaceInvalidUtf8(JsonFieldText(body, "device")), std::string(address), {}});
    return true;
}

ReceiverSearchResult CompleteSearch(std::vector<DiscoveredReceiver> found,
                                    std::string_view selectedAddress, std::string_view hint) {
    ReceiverSearchResult result;
    result.receivers = std::move(found);
    // The message is the not-found text followed by the network hint the search started with.
    if (result.receivers.empty()) {
        result.message = std::string(Text("host_message_148")) + std::string(hint);
        return result;
    }
    const auto selected =
        std::find_if(result.receivers.begin(), result.receivers.end(),
                     [&](const DiscoveredReceiver& r) { return r.address == selectedAddress; });
    // Falls back to the first receiver when the selected address did not answer; the list is
    // non-empty here.
    const DiscoveredReceiver& chosen =
        selected != result.receivers.end() ? *selected : result.receivers.front();
    result.success = true;
    result.selectedAddress = chosen.address;
    result.selectedName = chosen.name;
    // The count is followed by singular or plural text, chosen by whether exactly one receiver was
    // found.
    result.message = std::to_string(result.receivers.size()) +
                     Text(result.receivers.size() == 1 ? "host_message_149" : "host_message_150");
    return result;
}

ReceiverSearchResult SearchReceivers(const ReceiverSearchRequest& request,
                                     const ControlClientContext& client) {
    std::vector<DiscoveredReceiver> found;
    {
        // The socket is scoped to this block, so it is closed before any direct request is made.
        const std::optional<platform::BroadcastSocket> socket =
            platform::BroadcastSocket::Open(kSearchReceiveTimeout);
        if (!socket) {
            ReceiverSearchResult failed;
            failed.message = Text("host_message_147");
            return failed;
        }
        // Send errors are not reported: an adapter that cannot take the probe simply has no
        // receivers to answer it.
        for (const platform::Ipv4Endpoint& target : BroadcastTargets()) {
            socket->SendTo(target, Bytes(kSearchProbe));
        }
        found = CollectAnswers(*socket);
    }
    // A receiver behind a router that drops broadcasts can still be asked directly.
    if (found.empty() && !request.selectedAddress.empty()) {
        ControlRequest info;
        info.address = request.selectedAddress;
        info.method = "GET";
        info.path = std::string(kInfoPath);
        info.timeout = kInfoProbeTimeout;
        const ControlResponse response = SendControlRequest(client, info);
        if (response.success) {
            CollectInfoAnswer(response.body, request.selectedAddress, found);
        }
    }
    return CompleteSearch(std::move(found), request.selectedAddress, request.network.hint);
}

bool StartReceiverSearch(std::string_view selectedAddress, const ReceiverSearchStart& window) {
    // A window may supply its own network check; the result moves into the request so the worker's
    // empty-result message carries its hint.
    LocalNetworkStatus network =
        window.checkNetwork ? window.checkNetwork() : CheckLocalNetwork("");
    if (!network.found) {
        window.warn(Text("local_network_not_ready"), network.hint);
        return false;
    }
    window.showSearching(Text("host_message_144"), Text("host_message_146"),
                         Text("host_message_145"));
    return window.startWorker(
        ReceiverSearchRequest{std::string(selectedAddress), std::move(network)});
}

}  // namespace oru
