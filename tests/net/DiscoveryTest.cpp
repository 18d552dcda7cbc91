/*
 * Tests the receiver-discovery helpers. They parse a receiver's discover request, compute directed
 * broadcast targets, judge which adapter carries the local network, and collect version-2 answers
 * without duplicates. They also build the search result text and start a search through window
 * callbacks. Each helper is pure over its inputs or calls only the injected callbacks, so every
 * test is a table of cases. The fixture forces the English UI language so that expected texts
 * match, and restores the previous language afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/UiLanguage.h"
#include "net/Discovery.h"

namespace oru {
namespace {

using platform::AdapterKind;
using platform::Ipv4Address;
using platform::Ipv4Endpoint;
using platform::NetworkAdapter;

// Packs four octets most-significant first: Ip(192, 168, 1, 20) is 0xC0A80114.
constexpr Ipv4Address Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Ipv4Address kLoopback = Ip(127, 0, 0, 1);

NetworkAdapter Adapter(std::string name, AdapterKind kind, bool up,
                       std::vector<platform::AdapterAddress> ipv4) {
    return NetworkAdapter{std::move(name), kind, up, std::move(ipv4)};
}

// Three up adapters: a Wi-Fi /24, an Ethernet /8, and a tunnel whose kind marks it as a VPN.
const NetworkAdapter kHomeWifi =
    Adapter("wlan0", AdapterKind::Wireless, true, {{Ip(192, 168, 1, 20), 24}});
const NetworkAdapter kOfficeCable =
    Adapter("eth0", AdapterKind::Ethernet, true, {{Ip(10, 0, 0, 5), 8}});
const NetworkAdapter kVpn = Adapter("tun0", AdapterKind::Tunnel, true, {{Ip(10, 8, 0, 2), 24}});

// Expected hints, compared exactly after the fixture switches the language to English.
constexpr const char* kNotReadable =
    "Unable to read Windows network status. Check Wi-Fi or Ethernet.";
constexpr const char* kInactive = "Local network is inactive. Enable Wi-Fi or connect Ethernet.";
constexpr const char* kOtherSubnet =
    "The receiver is on a different subnet. Discovery may fail; a manual IP address can still "
    "work if the router allows routing between subnets.";
constexpr const char* kVpnHint =
    "VPN detected. If devices are not found, disable the VPN and try again.";
constexpr const char* kLanHint =
    "If devices are not found, make sure both are on the same LAN, not Guest Wi-Fi, and "
    "AP/Client Isolation is disabled.";

// Every text here is compared in English.
class DiscoveryTest : public ::testing::Test {
  protected:
    // Restores the language that was current before the test.
    ~DiscoveryTest() override { ExchangeUiLanguage(savedLanguage_); }

  private:
    // Initialised on construction, so English is active before each test body runs;
    // ExchangeUiLanguage returns the language it replaced.
    std::uint32_t savedLanguage_ = ExchangeUiLanguage(kUiLanguageEnglish);
};

// A request needs the product exactly "ORU Stream Receiver", the command "discover", and
// protocolVersion 3 as a number or a quoted number. Member order, whitespace and extra members do
// not matter. The first "product" key in the text decides, even inside a nested object, so the
// nested "x" makes the datagram fail.
TEST_F(DiscoveryTest, DiscoverRequestNeedsProductCommandAndVersionThree) {
    struct Case {
        const char* name;
        std::string_view datagram;
        bool accepted;
    };
    const Case cases[] = {
        {"as receivers send it",
         R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":3})", true},
        {"version quoted",
         R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":"3"})", true},
        {"other order, blanks, more members",
         "{ \"device\":\"TV\",\r\n \"protocolVersion\" : 3 , \"command\" :\t\"discover\", "
         "\"product\" : \"ORU Stream Receiver\"}",
         true},
        {"version 2",
         R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":2})", false},
        {"version 4",
         R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":4})", false},
        {"no version", R"({"product":"ORU Stream Receiver","command":"discover"})", false},
        {"version not a number",
         R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":"three"})",
         false},
        {"blank after the product",
         R"({"product":"ORU Stream Receiver ","command":"discover","protocolVersion":3})", false},
        {"another product",
         R"({"product":"ORU Stream Host","command":"discover","protocolVersion":3})", false},
        {"another command",
         R"({"product":"ORU Stream Receiver","command":"startCast","protocolVersion":3})", false},
        {"the first product counts, however nested",
         R"({"meta":{"product":"x"},"product":"ORU Stream Receiver","command":"discover",)"
         R"("protocolVersion":3})",
         false},
        {"empty datagram", "", false},
        {"the probe the Host sends receivers", "ORU_STREAM_DISCOVER_V1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsDiscoveryRequest(c.datagram), c.accepted);
        // The byte-span overload must agree with the string overload on every case.
        const std::vector<std::uint8_t> bytes(c.datagram.begin(), c.datagram.end());
        EXPECT_EQ(IsDiscoveryRequest(std::span<const std::uint8_t>(bytes)), c.accepted);
    }
}

TEST_F(DiscoveryTest, BroadcastTargetsAreTheDirectedBroadcastsOfUsableAdapters) {
    struct Case {
        const char* name;
        std::vector<NetworkAdapter> adapters;
        std::vector<Ipv4Endpoint> targets;
    };
    const Case cases[] = {
        {"one Wi-Fi adapter /24", {kHomeWifi}, {{Ip(192, 168, 1, 255), 48201}}},
        {"a VPN adds nothing", {kHomeWifi, kVpn}, {{Ip(192, 168, 1, 255), 48201}}},
        {"/8 and /16 on one adapter, in order",
         {Adapter("eth0", AdapterKind::Ethernet, true,
                  {{Ip(10, 0, 0, 5), 8}, {Ip(172, 16, 4, 9), 16}})},
         {{Ip(10, 255, 255, 255), 48201}, {Ip(172, 16, 255, 255), 48201}}},
        {"/32 targets the address itself, /0 everyone",
         {Adapter("eth0", AdapterKind::Ethernet, true,
                  {{Ip(10, 1, 2, 3), 32}, {Ip(10, 1, 2, 4), 0}})},
         {{Ip(10, 1, 2, 3), 48201}, {Ip(255, 255, 255, 255), 48201}}},
        {"duplicates stay",
         {kHomeWifi, Adapter("eth1", AdapterKind::Ethernet, true, {{Ip(192, 168, 1, 21), 24}})},
         {{Ip(192, 168, 1, 255), 48201}, {Ip(192, 168, 1, 255), 48201}}},
        {"an adapter of another kind is probed",
         {Adapter("ib0", AdapterKind::Other, true, {{Ip(10, 9, 0, 1), 16}})},
         {{Ip(10, 9, 255, 255), 48201}}},
        {"down, loopback, tunnel and point-to-point adapters are not",
         {Adapter("wlan0", AdapterKind::Wireless, false, {{Ip(192, 168, 1, 20), 24}}),
          Adapter("lo", AdapterKind::Loopback, true, {{kLoopback, 8}}), kVpn,
          Adapter("ppp0", AdapterKind::PointToPoint, true, {{Ip(100, 64, 0, 1), 32}})},
         {}},
        {"a prefix beyond 32 bits is skipped",
         {Adapter("eth0", AdapterKind::Ethernet, true, {{Ip(10, 1, 2, 3), 33}})},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BroadcastTargetsOf(c.adapters), c.targets);
    }
}

// Nullopt adapters give the unreadable hint. If no up Ethernet or Wi-Fi adapter exists, the result
// is the inactive hint; here even an Other adapter does not count, though it is probed for
// broadcasts. An up tunnel sets tunnelActive. An adapter holding the routed address wins and stops
// the walk; otherwise the last usable adapter stands.
TEST_F(DiscoveryTest, NetworkCheckFindsTheRoutedAdapterAndGivesOneHint) {
    struct Case {
        const char* name;
        std::optional<std::vector<NetworkAdapter>> adapters;
        Ipv4Address routed;
        std::string_view target;
        LocalNetworkStatus expected;
    };
    const Case cases[] = {
        {"adapters cannot be read", std::nullopt, kLoopback, "", {.hint = kNotReadable}},
        {"nothing up",
         std::vector{Adapter("wlan0", AdapterKind::Wireless, false, {{Ip(192, 168, 1, 20), 24}}),
                     Adapter("lo", AdapterKind::Loopback, true, {{kLoopback, 8}})},
         kLoopback,
         "",
         {.hint = kInactive}},
        {"only a point-to-point link and another kind",
         std::vector{Adapter("ppp0", AdapterKind::PointToPoint, true, {{Ip(100, 64, 0, 1), 32}}),
                     Adapter("ib0", AdapterKind::Other, true, {{Ip(10, 9, 0, 1), 16}})},
         kLoopback,
         "",
         {.hint = kInactive}},
        {"one Wi-Fi adapter",
         std::vector{kHomeWifi},
         Ip(192, 168, 1, 20),
         "",
         {.found = true,
          .adapterName = "wlan0",
          .address = "192.168.1.20",
          .prefixLength = 24,
          .hint = kLanHint}},
        {"a VPN that is up",
         std::vector{kHomeWifi, kVpn},
         kLoopback,
         "",
         {.found = true,
          .tunnelActive = true,
          .adapterName = "wlan0",
          .address = "192.168.1.20",
          .prefixLength = 24,
          .hint = kVpnHint}},
        {"a VPN that is down",
         std::vector{kHomeWifi, Adapter("tun0", AdapterKind::Tunnel, false, {})},
         kLoopback,
         "",
         {.found = true,
          .adapterName = "wlan0",
          .address = "192.168.1.20",
          .prefixLength = 24,
          .hint = kLanHint}},
        {"the routed address wins and ends the walk",
         std::vector{kOfficeCable, kHomeWifi, kVpn},
         Ip(10, 0, 0, 5),
         "",
         {.found = true,
          .adapterName = "eth0",
          .address = "10.0.0.5",
          .prefixLength = 8,
          .hint = kLanHint}},
        {"without the routed address the last one stands",
         std::vector{kOfficeCable, kHomeWifi},
         kLoopback,
         "",
         {.found = true,
          .adapterName = "wlan0",
          .address = "192.168.1.20",
          .prefixLength = 24,
          .hint = kLanHint}},
        {"a target on another subnet comes before the VPN",
         std::vector{kHomeWifi, kVpn},
         kLoopback,
         "192.168.2.7",
         {.found = true,
          .tunnelActive = true,
          .sameSubnet = false,
          .adapterName = "wlan0",
          .address = "192.168.1.20",
          .prefixLength = 24,
          .hint = kOtherSubnet}},
        {"a target on the same subnet",
         std::vector{kHomeWifi},
         kLoopback,
         "192.168.1.77",
         {.found = true,
          .adapterName = "wlan0",
          .address = "192.168.1.20",
          .prefixLength = 24,
          .hint = kLanHint}},
        {"an adapter without a name",
         std::vector{Adapter("", AdapterKind::Ethernet, true, {{Ip(10, 0, 0, 5), 8}})},
         kLoopback,
         "",
         {.found = true,
          .adapterName = "Local network",
          .address = "10.0.0.5",
          .prefixLength = 8,
          .hint = kLanHint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalNetworkStatus status = AssessLocalNetwork(c.adapters, c.routed, c.target);
        EXPECT_EQ(status.found, c.expected.found);
        EXPECT_EQ(status.tunnelActive, c.expected.tunnelActive);
        EXPECT_EQ(status.sameSubnet, c.expected.sameSubnet);
        EXPECT_EQ(status.adapterName, c.expected.adapterName);
        EXPECT_EQ(status.address, c.expected.address);
        EXPECT_EQ(status.prefixLength, c.expected.prefixLength);
        EXPECT_EQ(status.hint, c.expected.hint);
    }
}

// An answer is taken only when protocolVersion is exactly 2, as a number or "2"; 2.0, 20, "2 " and
// 3 are refused. The device name is unescaped as JSON, and an invalid UTF-8 byte is replaced
// rather than causing a refusal. A missing name is kept as empty, and an empty source address
// refuses the answer.
TEST_F(DiscoveryTest, AnswerIsTakenOnlyWithRawVersionTwo) {
    struct Case {
        const char* name;
        std::string_view datagram;
        std::string_view source;
        std::optional<DiscoveredReceiver> taken;
    };
    const Case cases[] = {
        {"as receivers send it",
         R"({"product":"ORU Stream Receiver","protocolVersion":2,"device":"Living Room",)"
         R"("deviceId":"tv-1"})",
         "192.168.1.40", DiscoveredReceiver{"Living Room", "192.168.1.40", "tv-1"}},
        {"version quoted", R"({"protocolVersion":"2","device":"Den"})", "192.168.1.41",
         DiscoveredReceiver{"Den", "192.168.1.41", ""}},
        {"escapes in the name", R"({"protocolVersion":2,"device":"Den \"TV\"\n2"})", "192.168.1.41",
         DiscoveredReceiver{"Den \"TV\"\n2", "192.168.1.41", ""}},
        {"a name that is not UTF-8", "{\"protocolVersion\":2,\"device\":\"TV\xFF\"}",
         "192.168.1.41", DiscoveredReceiver{"TV\xEF\xBF\xBD", "192.168.1.41", ""}},
        {"no name", R"({"protocolVersion":2})", "192.168.1.41",
         DiscoveredReceiver{"", "192.168.1.41", ""}},
        {"version 3", R"({"protocolVersion":3,"device":"New"})", "192.168.1.42", std::nullopt},
        {"version 2.0", R"({"protocolVersion":2.0,"device":"Odd"})", "192.168.1.42", std::nullopt},
        {"version 20", R"({"protocolVersion":20,"device":"Odd"})", "192.168.1.42", std::nullopt},
        {"version with a blank inside quotes", R"({"protocolVersion":"2 ","device":"Odd"})",
         "192.168.1.42", std::nullopt},
        {"no version", R"({"device":"Old"})", "192.168.1.42", std::nullopt},
        {"the Host's own probe", "ORU_STREAM_DISCOVER_V1", "192.168.1.42", std::nullopt},
        {"no source address", R"({"protocolVersion":2,"device":"Den"})", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DiscoveredReceiver> found;
        // The return value reports whether the answer was appended to found.
        EXPECT_EQ(CollectSearchAnswer(c.datagram, c.source, found), c.taken.has_value());
        EXPECT_EQ(found, c.taken ? std::vector{*c.taken} : std::vector<DiscoveredReceiver>{});
    }
}

// An answer is refused when its source address or its non-empty deviceId is already in the list.
// The same tv-1 from another address is dropped, and so is a new deviceId from an already listed
// address. The first answer keeps its name and address.
TEST_F(DiscoveryTest, EachReceiverIsCollectedOnceByAddressOrDeviceId) {
    struct Answer {
        std::string_view datagram;
        std::string_view source;
        bool taken;
    };
    const Answer answers[] = {
        {R"({"protocolVersion":2,"device":"Living Room","deviceId":"tv-1"})", "192.168.1.40", true},
        {R"({"protocolVersion":2,"device":"Living Room","deviceId":"tv-1"})", "192.168.1.40",
         false},
        {R"({"protocolVersion":2,"device":"Living Room on Wi-Fi","deviceId":"tv-1"})",
         "192.168.1.41", false},
        {R"({"protocolVersion":2,"device":"Kitchen"})", "192.168.1.42", true},
        {R"({"protocolVersion":2,"device":"Garage"})", "192.168.1.43", true},
        {R"({"protocolVersion":2,"device":"Kitchen again","deviceId":"tv-9"})", "192.168.1.42",
         false},
    };
    std::vector<DiscoveredReceiver> found;
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.source);
        EXPECT_EQ(CollectSearchAnswer(answer.datagram, answer.source, found), answer.taken);
    }
    EXPECT_EQ(found, (std::vector<DiscoveredReceiver>{{"Living Room", "192.168.1.40", "tv-1"},
                                                      {"Kitchen", "192.168.1.42", ""},
                                                      {"Garage", "192.168.1.43", ""}}));
}

// Same version rule as search answers, but the receiver is stored without its deviceId even when
// the answer carries one.
TEST_F(DiscoveryTest, DirectInfoAnswerGivesAReceiverWithoutDeviceId) {
    std::vector<DiscoveredReceiver> found;
    EXPECT_FALSE(CollectInfoAnswer(R"({"protocolVersion":3,"device":"Den"})", "10.0.0.9", found));
    EXPECT_FALSE(CollectInfoAnswer(R"({"device":"Den"})", "10.0.0.9", found));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(CollectInfoAnswer(R"({"protocolVersion":2,"device":"Den","deviceId":"tv-7"})",
                                  "10.0.0.9", found));
    EXPECT_EQ(found, (std::vector<DiscoveredReceiver>{{"Den", "10.0.0.9", ""}}));
}

// No receivers fail with "No receivers found yet." followed directly by the given hint, with no
// space added. One receiver gives "1 receivers found." and selects it. Several receivers ask the
// user to select one and preselect the receiver whose address matches, or else the first. The list
// is returned unchanged.
TEST_F(DiscoveryTest, ResultSelectsAReceiverAndCountsThem) {
    const DiscoveredReceiver first{"Living Room", "192.168.1.40", "tv-1"};
    const DiscoveredReceiver second{"Kitchen", "192.168.1.42", ""};
    const DiscoveredReceiver third{"Garage", "192.168.1.43", "tv-3"};
    struct Case {
        const char* name;
        std::vector<DiscoveredReceiver> found;
        std::string_view selected;
        bool success;
        std::string message;
        DiscoveredReceiver chosen;
    };
    const Case cases[] = {
        {"nothing found",
         {},
         "192.168.1.42",
         false,
         std::string("No receivers found yet.") + kVpnHint,
         {}},
        {"one", {second}, "", true, "1 receivers found.", second},
        {"three, the second selected",
         {first, second, third},
         "192.168.1.42",
         true,
         "3 receivers found. Select one from the list.",
         second},
        {"the selected one not among them",
         {first, second, third},
         "192.168.1.99",
         true,
         "3 receivers found. Select one from the list.",
         first},
        {"two, none selected",
         {first, third},
         "",
         true,
         "2 receivers found. Select one from the list.",
         first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReceiverSearchResult result = CompleteSearch(c.found, c.selected, kVpnHint);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.selectedAddress, c.chosen.address);
        EXPECT_EQ(result.selectedName, c.chosen.name);
        EXPECT_EQ(result.receivers, c.found);
    }
}

// StartReceiverSearch asks checkNetwork first. When no adapter is found, it only warns, with a
// fixed caption and the network's hint, and returns false. Otherwise it shows the three searching
// texts and then starts the worker with the selected address and the network status. The return
// value matches found in both cases.
TEST_F(DiscoveryTest, SearchStartsOnlyOnAReadyNetwork) {
    struct Case {
        const char* name;
        LocalNetworkStatus network;
        std::vector<std::string> calls;
    };
    const LocalNetworkStatus ready{.found = true,
                                   .adapterName = "wlan0",
                                   .address = "192.168.1.20",
                                   .prefixLength = 24,
                                   .hint = kLanHint};
    const Case cases[] = {
        {"not ready",
         {.hint = kInactive},
         {std::string("warn: Local network is not ready / ") + kInactive}},
        {"ready",
         ready,
         {"searching: Searching for ORU Stream devices on the network / SEARCHING / SEARCHING FOR "
          "RECEIVERS",
          "worker: 192.168.1.42 from 192.168.1.20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        ReceiverSearchStart window;
        // Each callback appends to calls, so the test checks both which callbacks ran and their
        // order.
        window.checkNetwork = [&] { return c.network; };
        window.warn = [&](std::string_view caption, std::string_view text) {
            calls.push_back("warn: " + std::string(caption) + " / " + std::string(text));
        };
        window.showSearching = [&](std::string_view status, std::string_view search,
                                   std::string_view receiver) {
            calls.push_back("searching: " + std::string(status) + " / " + std::string(search) +
                            " / " + std::string(receiver));
        };
        // The worker here always reports success, so the ready case's true return does not show
        // what happens when starting fails.
        window.startWorker = [&](ReceiverSearchRequest request) {
            calls.push_back("worker: " + request.selectedAddress + " from " +
                            request.network.address);
            return true;
        };
        EXPECT_EQ(StartReceiverSearch("192.168.1.42", window), c.network.found);
        EXPECT_EQ(calls, c.calls);
    }
}

}  // namespace
}  // namespace oru
