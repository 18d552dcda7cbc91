#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/StreamRequest.h"

// What the control server needs of the rest of the Host. The server knows nothing of the
// window or the application object: the main thread's decisions, the Steam library, the
// engine and the driver probe all come in as callables, so tests and tools drive the server
// with their own.
namespace oru {

class SettingsStore;

inline constexpr std::uint16_t kControlServerPort = 48301;
// The streaming engine's own port: advertised to receivers, never opened by the server.
inline constexpr std::uint16_t kEngineMediaPort = 48300;
// A hung window must not hold the server longer than this.
inline constexpr std::chrono::milliseconds kStreamDecisionTimeout{4000};
// A receiver that stalls must not hold the server longer than this per send or receive (the
// handshake and the request share one deadline besides, kRequestDeadline).
inline constexpr std::chrono::milliseconds kReceiverIoTimeout{2000};
// The server's call back to the receiver that asked (POST "/v1/pair/automatic"): the limit
// of each send and receive, and of the whole call.
inline constexpr std::chrono::milliseconds kAutomaticPairingTimeout{1500};

// The answer of a decision on the main thread (message 0x8004).
inline constexpr std::int64_t kDecisionAccepted = 1;
inline constexpr std::int64_t kDecisionCodeRequired = 2;
inline constexpr std::int64_t kDecisionBusy = 3;
inline constexpr std::int64_t kDecisionUnavailable = 4;

// One installed game as the receiver's game list shows it.
struct SteamGameEntry {
    std::string appId;  // decimal digits
    std::string name;
    bool hasArtwork = false;
};

// The gamepad driver as the driver probe saw it, with the restarts recorded in this run.
struct GamepadDriverReport {
    std::string name;
    bool installed = false;
    std::string version;
    std::string status = "unknown";
    bool installNeedsRestart = false;
    bool uninstallNeedsRestart = false;
};

struct ControlServerContext {
    ControlServerContext(SettingsStore& settingsStore, std::filesystem::path dataDir)
        : settings(settingsStore), dataDirectory(std::move(dataDir)) {}

    SettingsStore& settings;
    // The engine data directory: TLS identity, device access, "status.json",
    // "encoder-settings.ini".
    std::filesystem::path dataDirectory;
    // Both sockets use this address and port; port 0 picks a free port for both (tests).
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = kControlServerPort;

    // The main thread's decision on a stream or capability request, waiting at most
    // `timeout`; it may fill `captureOutput`. std::nullopt: no answer in time, or no window.
    // Empty: no window.
    std::function<std::optional<std::int64_t>(StreamRequest& request,
                                              std::chrono::milliseconds timeout)>
        decideStream;
    // Hands a receiver whose identity is unknown or changed to the user's review (message
    // 0x8005), with the stream it asked for. False when it could not be handed over.
    std::function<bool(const ReceiverIdentityChange& change, std::optional<StreamRequest> request)>
        postIdentityChange;
    // The call back to a receiver. Empty: SendControlRequest with this context's settings and
    // data directory.
    std::function<ControlResponse(const ControlRequest& request)> sendControlRequest;
    // Whether a "steam" URL handler is installed. Empty: SettingsStore::IsSteamInstalled.
    std::function<bool()> isSteamInstalled;
    // The installed games in list order. Empty: none.
    std::function<std::vector<SteamGameEntry>()> listSteamGames;
    // The bytes of one game's artwork image; "" when there is none. Empty: none.
    std::function<std::string(std::string_view appId)> readSteamArtwork;
    // Runs the engine's encoder probe with these arguments (as the engine receives them) and
    // returns its standard output; may throw when the engine cannot run. Empty: no output.
    std::function<std::string(const std::vector<std::string>& arguments)> runEncoderProbe;
    // Whether the streaming engine process is running. Empty: it is not.
    std::function<bool()> isEngineRunning;
    // The gamepad driver for the host description. Empty: nothing installed, "unknown".
    std::function<GamepadDriverReport()> gamepadDriver;
};

}  // namespace oru
