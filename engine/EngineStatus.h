#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// "status.json": how the Host follows the stream. It is rewritten whole at least once a second
// so that a reader always finds one complete object.
namespace oru::engine {

struct EngineStatus {
    std::string state = "ready";  // "ready", "streaming", "reconnecting", "error", "stopped"
    std::string message;          // left out when empty
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;  // the rate the engine encodes at
    std::string codec;
    std::int32_t targetBitrateMbps = 0;
    std::int32_t receiverTargetFps = 0;
    double receiverFps = 0;  // frames the receiver acknowledged per second
    double encodeMs = 0;
    double packetLossPercent = 0;
    double sendRateMbps = 0;
    std::int32_t receiverAvailableMemoryMb = 0;
    std::int32_t receiverMaxDecoderQueue = 0;
    std::string receiverThermalStatus = "none";
};

std::string EngineStatusText(const EngineStatus& status);

// Replaces the file atomically; false when it could not.
bool WriteEngineStatus(const std::filesystem::path& file, const EngineStatus& status);

}  // namespace oru::engine
