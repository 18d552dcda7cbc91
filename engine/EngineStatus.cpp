/*
 * Renders EngineStatus as one JSON object on one line and hands the text to
 * platform::ReplaceFileAtomically.
 */
#include "engine/EngineStatus.h"

#include <cstdio>

#include "base/JsonEscape.h"
#include "platform/File.h"

namespace oru::engine {

namespace {

// One decimal place, e.g. 12.345 becomes "12.3"; 32 bytes hold any ordinary figure in that format.
std::string Decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string Quoted(std::string_view text) {
    return "\"" + JsonEscape(text) + "\"";
}

}  // namespace

std::string EngineStatusText(const EngineStatus& s) {
    std::string text = "{\"state\":" + Quoted(s.state);
    // The message key is left out entirely when empty, rather than written as "".
    if (!s.message.empty()) {
        text += ",\"message\":" + Quoted(s.message);
    }
    // Integers go through to_string and doubles through Decimal; the trailing newline ends the
    // object's single line.
    text += ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
            ",\"fps\":" + std::to_string(s.fps) + ",\"codec\":" + Quoted(s.codec) +
            ",\"targetBitrateMbps\":" + std::to_string(s.targetBitrateMbps) +
            ",\"receiverTargetFps\":" + std::to_string(s.receiverTargetFps) +
            ",\"receiverFps\":" + Decimal(s.receiverFps) + ",\"encodeMs\":" + Decimal(s.encodeMs) +
            ",\"packetLossPercent\":" + Decimal(s.packetLossPercent) +
            ",\"sendRateMbps\":" + Decimal(s.sendRateMbps) +
            ",\"receiverAvailableMemoryMb\":" + std::to_string(s.receiverAvailableMemoryMb) +
            ",\"receiverMaxDecoderQueue\":" + std::to_string(s.receiverMaxDecoderQueue) +
            ",\"receiverThermalStatus\":" + Quoted(s.receiverThermalStatus) + "}\n";
    return text;
}

bool WriteEngineStatus(const std::filesystem::path& file, const EngineStatus& status) {
    // Only Replaced counts as success; any other result of the replacement gives false.
    return platform::ReplaceFileAtomically(file, EngineStatusText(status)) ==
           platform::FileReplaceResult::Replaced;
}

}  // namespace oru::engine
