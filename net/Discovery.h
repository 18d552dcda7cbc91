#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Network.h"

// Discovery in both directions on the local IPv4 network: receivers find the Host with a
// JSON datagram to UDP 48301 (the control server answers it), and the Host finds receivers
// by broadcasting a fixed probe to UDP 48201 and collecting their JSON answers.
namespace oru {

struct ControlClientContext;

inline constexpr std::uint16_t kHostDiscoveryPort = 48301;
inline constexpr std::uint16_t kReceiverDiscoveryPort = 48201;
// How much of a receiver's discover request the responder reads.
inline constexpr std::size_t kDiscoveryRequestLimit = 4096;
// How much of a receiver's answer to the probe the search reads.
inline constexpr std::size_t kSearchAnswerLimit = 2048;
inline constexpr std::string_view kSearchProbe = "ORU_STREAM_DISCOVER_V1";
inline constexpr std::chrono::milliseconds kSearchWindow{1750};
inline constexpr std::chrono::milliseconds kSearchReceiveTimeout{250};
inline constexpr std::chrono::milliseconds kInfoProbeTimeout{5000};

// Whether a datagram that reached the Host's UDP port is a receiver's discover request:
// "product" is "ORU Stream Receiver", "command" is "discover" and "protocolVersion" reads
// as the integer 3. Anything else is dropped without an answer. A request reads
//
//   {"product":"ORU Stream Receiver","command":"discover","protocolVersion":3}
bool IsDiscoveryRequest(std::span<const std::uint8_t> datagram);
bool IsDiscoveryRequest(std::string_view datagram);

// A receiver that answered the search (or the direct "/v1/info" probe).
struct DiscoveredReceiver {
    std::string name;      // its "device" value
    std::string address;   // the IPv4 address its answer came from
    std::string deviceId;  // its "deviceId" value, "" when it sent none

    bool operator==(const DiscoveredReceiver&) const = default;
};

// The local network as a search sees it, and the hint shown when nothing is found.
struct LocalNetworkStatus {
    bool found = false;         // an Ethernet or Wi-Fi adapter that is up has an IPv4 address
    bool tunnelActive = false;  // a tunnel adapter is up: taken as a VPN
    bool sameSubnet = true;     // the target lies in that adapter's subnet
    std::string adapterName;
    std::string address;
    int prefixLength = 0;
    std::string hint;

    bool operator==(const LocalNetworkStatus&) const = default;
};

struct ReceiverSearchRequest {
    std::string selectedAddress;  // the receiver selected in the window, "" for none
    LocalNetworkStatus network;
};

// What a search hands to the window: the receivers in order of arrival, the one to select
// and the status text.
struct ReceiverSearchResult {
    bool success = false;
    std::string message;
    std::string selectedAddress;
    std::string selectedName;
    std::vector<DiscoveredReceiver> receivers;
};

// The directed broadcast address (port 48201) of every IPv4 address of every adapter that
// is up and is neither loopback, tunnel nor point-to-point, in the adapters' order.
std::vector<platform::Ipv4Endpoint> BroadcastTargets();
std::vector<platform::Ipv4Endpoint> BroadcastTargetsOf(
    const std::vector<platform::NetworkAdapter>& adapters);

// The adapter a search goes out on and the hint for an empty result. `target` may be "":
// then no subnet is compared.
LocalNetworkStatus CheckLocalNetwork(std::string_view target);
// The same from a given adapter list (std::nullopt: it could not be read) and the local
// address the routing table uses towards the target.
LocalNetworkStatus AssessLocalNetwork(
    const std::optional<std::vector<platform::NetworkAdapter>>& adapters,
    platform::Ipv4Address routedLocalAddress, std::string_view target);

// Takes one answer to the probe from `sourceAddress` into `found`, such as
//
//   {"product":"ORU Stream Receiver","protocolVersion":2,"device":"Living Room","deviceId":"tv-1"}
//
// unless its raw "protocolVersion" is not exactly "2", the source has no address text, or a
// receiver with the same address or the same non-empty device id is already there. True
// when taken.
bool CollectSearchAnswer(std::string_view datagram, std::string_view sourceAddress,
                         std::vector<DiscoveredReceiver>& found);

// Adds the receiver of a "/v1/info" answer when its raw "protocolVersion" is exactly "2".
bool CollectInfoAnswer(std::string_view body, std::string_view address,
                       std::vector<DiscoveredReceiver>& found);

// The result for what was found: the selected address's receiver (else the first one) and
// the count message, or the "nothing found" message followed by the network hint.
ReceiverSearchResult CompleteSearch(std::vector<DiscoveredReceiver> found,
                                    std::string_view selectedAddress, std::string_view hint);

// The search itself, run on a worker thread: the probe to every broadcast target, answers
// collected for 1.75 s, then, when none came, the selected receiver asked directly through
// the control client.
ReceiverSearchResult SearchReceivers(const ReceiverSearchRequest& request,
                                     const ControlClientContext& client);

// What starting a search needs of the window, which the search itself never touches.
struct ReceiverSearchStart {
    // The network check; CheckLocalNetwork("") when empty.
    std::function<LocalNetworkStatus()> checkNetwork;
    // A warning message box.
    std::function<void(std::string_view caption, std::string_view text)> warn;
    // Puts the window into its searching state: the status line, the search-in-progress
    // flag, the receiver controls disabled, the search button's caption and the caption of
    // the other receiver button.
    std::function<void(std::string_view status, std::string_view searchCaption,
                       std::string_view receiverCaption)>
        showSearching;
    // Starts SearchReceivers on a worker; false when no worker could be started.
    std::function<bool(ReceiverSearchRequest)> startWorker;
};

// The "Find devices" command on the window's thread: a network that is not ready is
// reported and nothing starts; otherwise the window shows the search and the worker starts.
// True when the worker started.
bool StartReceiverSearch(std::string_view selectedAddress, const ReceiverSearchStart& window);

}  // namespace oru
