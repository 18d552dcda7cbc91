#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/DeviceAuthorization.h"

// The one routine through which the Host asks a receiver something: a fresh TLS connection
// to the receiver's control port per attempt, one HTTP/1.1-framed request, the whole answer
// read to the close. It never throws.
namespace oru {

class SettingsStore;

inline constexpr std::uint16_t kReceiverControlPort = 28001;
inline constexpr std::size_t kControlResponseLimit = 4'194'304;
// While a receiver's user has not approved this Host yet, the call asks again this often,
// for this long after it started.
inline constexpr std::chrono::milliseconds kApprovalRetryDelay{500};
inline constexpr std::chrono::milliseconds kApprovalWindow{60'000};

struct ControlResponse {
    ReceiverIdentityChange identityChange;
    bool hasIdentityChange = false;
    bool success = false;
    std::int32_t status = 0;
    std::string body;
    std::string message;
};

struct ControlRequest {
    std::string address;  // IPv4 dotted-decimal text
    std::string token;    // "" for none
    std::string method;   // "GET" or "POST"
    std::string path;     // "/v1/info"
    std::string body;     // UTF-8, sent as is
    std::chrono::milliseconds timeout{5000};
    std::string deviceId;  // "" when unknown
    // When set, the whole call is over within this time, whatever the receiver does: one
    // attempt, no waiting for its user's approval, and connect, handshake, request and answer
    // share the one deadline. For callers that someone else waits on.
    std::optional<std::chrono::milliseconds> callLimit;
};

// What a call needs of the Host; the real Host passes its settings and data directory.
struct ControlClientContext {
    ControlClientContext(SettingsStore& settingsStore, std::filesystem::path dataDir)
        : settings(settingsStore), dataDirectory(std::move(dataDir)) {}

    SettingsStore& settings;
    std::filesystem::path dataDirectory;
    std::uint16_t port = kReceiverControlPort;  // tests and tools use others
    std::chrono::milliseconds approvalRetryDelay = kApprovalRetryDelay;
    std::chrono::milliseconds approvalWindow = kApprovalWindow;
    // How the calling thread waits between approval attempts; empty: it sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The setting that remembers the device identifier last learned at an address.
std::string ReceiverIdentityName(std::string_view address);

ControlResponse SendControlRequest(const ControlClientContext& context,
                                   const ControlRequest& request);

// The request text exactly as it goes on the wire.
std::string ComposeControlRequest(const ControlRequest& request, std::string_view requestId,
                                  std::string_view deviceName, std::string_view hostClientId);

// The same up to and including the empty line that ends the head.
std::string ComposeControlRequestHead(const ControlRequest& request, std::string_view requestId,
                                      std::string_view deviceName, std::string_view hostClientId);

// Parses a whole response text into status and body; false when it is malformed.
bool ParseControlResponse(std::string_view text, std::int32_t& status, std::string& body);

}  // namespace oru
