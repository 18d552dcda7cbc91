#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's command line. The Host builds it, so anything it does not know is a fault on
// one side or the other: the engine refuses it rather than stream something else than asked.
namespace oru::engine {

enum class EngineTask {
    Stream,
    RestoreDisplay,
    EncoderCapabilities,
    ListAudioDevices,
    ProbeGamepad,
};

struct CaptureArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct EngineOptions {
    EngineTask task = EngineTask::Stream;
    std::filesystem::path statusFile;
    std::filesystem::path controlFile;
    std::filesystem::path encoderConfig;
    std::filesystem::path displayState;  // "--restore-display"
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    std::int32_t fps = 60;
    std::int32_t bitrateMbps = 20;
    std::string videoCodec = "h264";  // "auto", "h264", "hevc" or "av1"
    std::string gamepadBackend = "all";
    std::string gamepadProfile = "auto";
    bool hdr = false;
    bool fullRange = false;
    bool fixedBitrate = false;
    bool audioMuted = false;
    bool showCursor = false;
    std::string audioDevice;  // "" or "default": the default sink
    double audioVolume = 1.0;
    std::int32_t audioChannels = 2;
    std::uint64_t sessionToken = 0;

    // The capture source; without any of them the primary monitor.
    std::string captureOutput;
    std::uint64_t captureWindow = 0;
    std::uint32_t captureProcess = 0;
    std::string captureApplication;
    std::string captureWindowTitle;
    std::optional<CaptureArea> captureArea;
};

inline constexpr std::int32_t kMaxPictureSide = 8192;
inline constexpr std::int32_t kMaxFps = 360;
inline constexpr std::int32_t kMaxBitrateMbps = 1000;

// Reads the arguments after the program name. Throws std::invalid_argument naming the first
// switch that is unknown, repeated, missing its value or given a value out of its range, and a
// stream without "--status-file" or "--session-token".
EngineOptions ParseEngineSwitches(const std::vector<std::string>& arguments);

}  // namespace oru::engine
