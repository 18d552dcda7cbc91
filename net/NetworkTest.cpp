/*
 * Measures the link to a receiver through an injected control sender. RunNetworkTest times a
 * tokenless "/v1/info" call as the round trip and reads the receiver's "network" object from
 * "/v1/capabilities". It then times a 4 MiB POST and checks the byte count the receiver sends
 * back. The findings go to NetworkTestReport, which turns the upload rate into a suggested bitrate
 * and adds the adapter, the ports and the network hint. Any failing step ends the test with its
 * message, keeping a receiver identity change when the response carries one.
 */
#include "net/NetworkTest.h"

#include <algorithm>
#include <sstream>

#include "app/Text.h"
#include "base/JsonFields.h"

namespace oru {
namespace {

// kNetworkTestPayloadBytes times 8: 4,194,304 bytes are 33,554,432 bits.
constexpr double kPayloadBits = 33'554'432.0;
constexpr double kBitsPerMegabit = 1'000'000.0;
constexpr double kSuggestedShare = 0.7;
constexpr double kSuggestedCeiling = 100.0;
// Below this the suggestion is raised: no stream is usable at less.
constexpr std::int32_t kLeastSuggestion = 3;
constexpr std::int32_t kNotFound = 404;
constexpr std::string_view kLineEnd = "\r\n";

ControlRequest Call(std::string_view address, std::string method, std::string path,
                    std::string_view token, std::chrono::milliseconds timeout) {
    return ControlRequest{.address = std::string(address),
                          .token = std::string(token),
                          .method = std::move(method),
                          .path = std::move(path),
                          .body = {},
                          .timeout = timeout,
                          .deviceId = {}};
}

NetworkTestResult Failed(std::string message) {
    return NetworkTestResult{.success = false, .message = std::move(message), .identityChange = {}};
}

// The identity change is copied only when the response flags one; otherwise identityChange stays
// empty.
NetworkTestResult Failed(const ControlResponse& response) {
    NetworkTestResult result = Failed(response.message);
    if (response.hasIdentityChange) {
        result.identityChange = response.identityChange;
    }
    return result;
}

// Default stream formatting, as every number of the report is shown.
template <typename Number>
std::string Shown(Number value) {
    // Default ostream formatting prints six significant digits, so 16.777216 shows as 16.7772.
    std::ostringstream out;
    out << value;
    return out.str();
}

double Milliseconds(std::chrono::steady_clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

}  // namespace

double NetworkTestRateMbps(double seconds) {
    // Example: an upload that takes 2 s gives 33,554,432 / 2 / 1,000,000 = 16.777216 Mbps.
    return kPayloadBits / seconds / kBitsPerMegabit;
}

std::int32_t SuggestedBitrateMbps(double rateMbps) {
    // Example: 16.777216 Mbps gives 0.7 × 16.777216 = 11.74, which becomes 11; 200 Mbps gives 140,
    // which is capped at 100. The cast truncates toward zero.
    return static_cast<std::int32_t>(std::min(kSuggestedShare * rateMbps, kSuggestedCeiling));
}

std::string NetworkTestReport(const NetworkTestFindings& findings,
                              const LocalNetworkStatus& network) {
    std::string report;
    report.append("PC: ")
        .append(network.adapterName)
        .append(" ")
        .append(network.address)
        .append("/")
        .append(std::to_string(network.prefixLength))
        .append(kLineEnd);
    report.append("PC → Receiver: ")
        .append(Shown(findings.rateMbps))
        .append(" Mbps")
        .append(kLineEnd);
    report.append(Text("host_message_46"))
        .append(Shown(findings.roundTripMs))
        .append(" ms")
        .append(kLineEnd);
    report.append("Koneksi Receiver: ")
        .append(findings.transport.empty() ? std::string(Text("host_message_47"))
                                           : findings.transport)
        .append(kLineEnd);
    // The receiver's own link speed is listed only when it reports a positive value; 866,000 kbps
    // shows as 866 Mbps.
    if (findings.downstreamKbps > 0) {
        report.append("Link dilaporkan Android: ")
            .append(Shown(findings.downstreamKbps / 1000.0))
            .append(" Mbps")
            .append(kLineEnd);
    }
    // Example: a 3 Mbps rate suggests 2, which is raised to kLeastSuggestion, 3.
    report.append(Text("host_detail_6"))
        .append(std::to_string(std::max(SuggestedBitrateMbps(findings.rateMbps), kLeastSuggestion)))
        .append(" Mbps")
        .append(kLineEnd)
        .append(kLineEnd);
    // These port numbers are literal text and do not follow kEngineMediaPort or the discovery port
    // constants.
    report.append("Port media: 48300 TCP/UDP").append(kLineEnd);
    report.append("Discovery Host: 48301 UDP").append(kLineEnd);
    report.append("Discovery Receiver: 48201 UDP").append(kLineEnd).append(kLineEnd);
    report.append(Text("host_detail_7")).append(network.hint).append(kLineEnd);
    return report;
}

NetworkTestResult RunNetworkTest(std::string_view address, std::string_view token,
                                 const LocalNetworkStatus& network,
                                 const NetworkTestServices& services) {
    try {
        const auto now = [&services] {
            return services.now ? services.now() : std::chrono::steady_clock::now();
        };
        NetworkTestFindings findings;

        const auto infoStart = now();
        // Sent with an empty token; the time this call takes is the reported round trip.
        const ControlResponse info =
            services.send(Call(address, "GET", "/v1/info", "", kNetworkTestCallTimeout));
        findings.roundTripMs = Milliseconds(now() - infoStart);
        if (!info.success) {
            return Failed(info);
        }

        const ControlResponse capabilities =
            services.send(Call(address, "GET", "/v1/capabilities", token, kNetworkTestCallTimeout));
        if (!capabilities.success) {
            return Failed(capabilities);
        }
        // A missing "network" object leaves transport "" and downstreamKbps 0: the report then
        // shows a fixed text for the transport and leaves out the link line.
        const std::string link = JsonFieldObject(capabilities.body, "network");
        findings.transport = JsonFieldText(link, "transport");
        findings.downstreamKbps = JsonFieldInt(link, "downstreamKbps", 0);

        ControlRequest upload =
            Call(address, "POST", std::string(kNetworkTestPath), token, kNetworkTestUploadTimeout);
        upload.body.assign(kNetworkTestPayloadBytes, kNetworkTestPayloadByte);
        const auto uploadStart = now();
        const ControlResponse received = services.send(upload);
        // Only the send lies between the two clock reads, so building the 4 MiB body is not timed.
        const auto uploadEnd = now();
        // A 404 is checked before success, so it gets its own message instead of the response's.
        if (received.status == kNotFound) {
            return Failed(std::string(Text("host_message_44")));
        }
        if (!received.success) {
            return Failed(received);
        }
        // The -1 default means a missing "receivedBytes" never counts as a full arrival.
        if (JsonFieldInt(received.body, "receivedBytes", -1) !=
            static_cast<std::int32_t>(kNetworkTestPayloadBytes)) {
            return Failed(std::string(Text("host_message_45")));
        }
        findings.rateMbps =
            NetworkTestRateMbps(std::chrono::duration<double>(uploadEnd - uploadStart).count());
        return NetworkTestResult{
            .success = true, .message = NetworkTestReport(findings, network), .identityChange = {}};
    } catch (const std::exception& error) {
        // An exception from the sender or the clock becomes a failed result, so the worker never
        // sees a throw.
        return Failed(std::string(Text("host_message_74")) + error.what());
    } catch (...) {
        return Failed(std::string(Text("host_message_75")));
    }
}

}  // namespace oru
