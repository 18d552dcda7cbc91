#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/Discovery.h"
#include "net/ReceiverConnect.h"

// How fast the link to a receiver is: one timed control round trip, a fixed upload whose
// arrival the receiver confirms, and a report with the suggested bitrate, the PC's adapter,
// the receiver's own view of its link and the ports that must be reachable.
namespace oru {

inline constexpr std::size_t kNetworkTestPayloadBytes = 4'194'304;
inline constexpr char kNetworkTestPayloadByte = 'S';
inline constexpr std::chrono::milliseconds kNetworkTestUploadTimeout{15'000};
inline constexpr std::chrono::milliseconds kNetworkTestCallTimeout{5000};
inline constexpr std::string_view kNetworkTestPath = "/v1/network-test";

struct NetworkTestResult {
    bool success = false;
    std::string message;  // the report, or what ended the test
    // The receiver's key is unknown or changed: for the user's review.
    std::optional<ReceiverIdentityChange> identityChange;
};

struct NetworkTestServices {
    ControlSender send;  // required
    // The steady clock; tests hand in their own so durations are chosen, not measured.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Megabits per second for the whole payload sent in `seconds`.
double NetworkTestRateMbps(double seconds);
// 70 % of the rate, at most 100, truncated.
std::int32_t SuggestedBitrateMbps(double rateMbps);

// What the exchange found, and the report made of it.
struct NetworkTestFindings {
    double rateMbps = 0;
    double roundTripMs = 0;
    std::string transport;  // "" when the receiver does not say
    std::int32_t downstreamKbps = 0;
};
std::string NetworkTestReport(const NetworkTestFindings& findings,
                              const LocalNetworkStatus& network);

// The worker body: blocking, never throws.
NetworkTestResult RunNetworkTest(std::string_view address, std::string_view token,
                                 const LocalNetworkStatus& network,
                                 const NetworkTestServices& services);

}  // namespace oru
