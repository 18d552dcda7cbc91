/*
 * Builds the Host's answer to a discover datagram. DescribeHost gathers the current facts through
 * the control server context's callbacks and the settings store. EngineStateName turns the
 * engine's status file into the public state, and ComposeHostDescription writes the JSON text by
 * hand in a fixed member order. Before it is written, Corrected adjusts the driver report so that
 * a restart pending in this run outranks what the driver probe says.
 */
#include "net/HostDescription.h"

#include <array>
#include <fstream>

#include "app/SettingsStore.h"
#include "base/JsonEscape.h"
#include "base/JsonFields.h"
#include "platform/System.h"

namespace oru {
namespace {

constexpr std::string_view kUnknownComputer = "Windows PC";
constexpr std::string_view kStatusFileName = "status.json";
// The engine writes a few hundred bytes; a status file beyond this is not the engine's.
constexpr std::size_t kLongestStatusFile = 1'048'576;
constexpr std::size_t kStatusReadChunk = 4096;
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kStarting = "starting";
constexpr std::string_view kStreaming = "streaming";
constexpr std::string_view kEngineReady = "ready";
constexpr std::string_view kDriverReady = "ready";
constexpr std::string_view kRestartRequired = "restart_required";
// Chosen by steamInstalled: the Steam modes only when Steam is found, otherwise desktop alone.
constexpr std::string_view kSteamLaunchModes = R"(["desktop","steam_big_picture","steam_game"])";
constexpr std::string_view kDesktopLaunchModes = R"(["desktop"])";

std::string_view Flag(bool value) {
    return value ? "true" : "false";
}

// The restarts recorded in this run outweigh what the driver probe still reports.
GamepadDriverReport Corrected(GamepadDriverReport driver) {
    // If an uninstall is waiting for a restart while the probe still sees the driver installed,
    // the driver is reported as restart_required.
    if (driver.uninstallNeedsRestart && driver.installed) {
        driver.status = kRestartRequired;
    }
    // If an install is waiting for a restart and the probe does not yet report "ready", the driver
    // is reported installed with restart_required; a driver already "ready" keeps its status.
    if (driver.installNeedsRestart && driver.status != kDriverReady) {
        driver.installed = true;
        driver.status = kRestartRequired;
    }
    return driver;
}

std::optional<std::string> ReadStatusFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, kStatusReadChunk> chunk{};
    // On the last partial chunk, read fails but gcount still holds its bytes, so they are
    // appended; the next read gets zero bytes and ends the loop. Text over 1 MiB is rejected as
    // soon as it passes the limit, before the rest of the file is read.
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > kLongestStatusFile) {
            return std::nullopt;
        }
    }
    // Reaching the end of the file sets only eofbit and failbit; badbit marks a real read error,
    // which gives nullopt just as a missing file does.
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::string ComposeHostDescription(const HostDescription& description) {
    const GamepadDriverReport driver = Corrected(description.gamepadDriver);
    std::string text;
    // kHostProduct and kHostAppVersion are appended unescaped; every value that comes from outside
    // passes through JsonEscape.
    text.append(R"({"product":")").append(kHostProduct);
    text.append(R"(","name":")").append(JsonEscape(description.name));
    text.append(R"(","hostId":")").append(JsonEscape(description.hostId));
    text.append(R"(","os":"windows","appVersion":")").append(kHostAppVersion);
    text.append(R"(","protocolVersion":3,"enginePort":)").append(std::to_string(kEngineMediaPort));
    text.append(R"(,"controlPort":)").append(std::to_string(kControlServerPort));
    text.append(R"(,"state":")").append(JsonEscape(description.state));
    text.append(R"(","launchModes":)");
    text.append(description.steamInstalled ? kSteamLaunchModes : kDesktopLaunchModes);
    text.append(R"(,"gamepadDriver":{"name":")").append(JsonEscape(driver.name));
    text.append(R"(","installed":)").append(Flag(driver.installed));
    text.append(R"(,"version":")").append(JsonEscape(driver.version));
    // The probe's status is one of a few fixed words and goes out as it came.
    text.append(R"(","status":")").append(driver.status);
    // Closes the status string, the gamepadDriver object and the outer object.
    text.append(R"("}})");
    return text;
}

std::string EngineStateName(bool engineRunning, std::optional<std::string_view> statusText) {
    if (!engineRunning) {
        return std::string(kAvailable);
    }
    // A missing or unreadable status file gives an empty state, which falls through to "starting".
    const std::string state = statusText ? JsonFieldText(*statusText, "state") : std::string();
    if (state == kStreaming) {
        return std::string(kStreaming);
    }
    return std::string(state == kEngineReady ? kAvailable : kStarting);
}

HostDescription DescribeHost(const ControlServerContext& context) {
    HostDescription description;
    description.name = platform::ComputerName().value_or(std::string(kUnknownComputer));
    description.hostId = context.settings.GetHostClientId();
    // An unset isEngineRunning callback counts as a stopped engine: the status file is then never
    // read and the state is "available".
    const bool running = context.isEngineRunning && context.isEngineRunning();
    std::optional<std::string> status;
    if (running) {
        status = ReadStatusFile(context.dataDirectory / kStatusFileName);
    }
    description.state = EngineStateName(running, status);
    // When the context has no Steam callback, Steam presence comes from the settings store.
    description.steamInstalled =
        context.isSteamInstalled ? context.isSteamInstalled() : context.settings.IsSteamInstalled();
    // Without a driver callback the driver report stays default-constructed.
    if (context.gamepadDriver) {
        description.gamepadDriver = context.gamepadDriver();
    }
    return description;
}

}  // namespace oru
