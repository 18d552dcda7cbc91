/*
 * Answers the Host's three probes as single JSON texts, quoting every string through JsonEscape.
 * EncoderCapabilities opens the video encoder the stream would pick at growing picture sizes. It
 * reports the largest size that both opens and encodes a frame, describing the device from the
 * first DRM render node. AudioDeviceList and GamepadProbe wrap what the platform layer reports.
 */
#include "engine/EngineProbes.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/JsonEscape.h"
#include "engine/VideoEncoder.h"
#include "platform/AudioCapture.h"
#include "platform/RenderNodes.h"
#include "platform/UinputAccess.h"

namespace oru::engine {

namespace {

struct Size {
    std::int32_t width, height;
};
// The picture classes the Host tells apart, largest first.
constexpr Size kProbeSizes[] = {{7680, 4320}, {3840, 2160}, {2560, 1440}, {1920, 1080},
                                {1280, 720},  {854, 480},   {640, 360}};
constexpr std::int32_t kProbeFps = 30;
constexpr std::int32_t kProbeBitrateMbps = 10;
constexpr std::int32_t kProbePictureSide = 16;
// An all-zero 16×16 picture of 4 bytes a pixel (1024 bytes) is fed to each trial encoder; all that
// matters is that a frame goes through.
const std::vector<std::uint8_t> kProbePicture(kProbePictureSide* kProbePictureSide * 4, 0);
// Once one size has succeeded, no further size is started after this much time.
constexpr auto kProbeBudget = std::chrono::milliseconds(1000);

std::string Quoted(std::string_view text) {
    return "\"" + JsonEscape(text) + "\"";
}

// The PCI vendor of the first render node, as the kernel names it ("0x8086").
std::string RenderNodeVendor() {
    const auto nodes = platform::RenderNodes();
    if (nodes.empty()) {
        return "";
    }
    // Reads the first line of the sysfs attribute; a missing file leaves vendor empty because
    // getline then reads nothing.
    std::ifstream file("/sys/class/drm/" + nodes.front().filename().string() + "/device/vendor");
    std::string vendor;
    std::getline(file, vendor);
    return vendor;
}

std::string CapabilityLine(const VideoEncoder& encoder, const Size& size) {
    const EncoderChoice& choice = encoder.choice();
    const auto nodes = platform::RenderNodes();
    const bool hardware = choice.hardware;
    // The first render node's path names the GPU only for a hardware encoder and only if a node
    // exists; otherwise the GPU is "CPU".
    const std::string gpu = hardware && !nodes.empty() ? nodes.front().string() : "CPU";
    return "{\"gpu\":" + Quoted(gpu) + ",\"backend\":" + Quoted(hardware ? "vaapi" : "software") +
           ",\"vendor\":" + Quoted(hardware ? RenderNodeVendor() : "cpu") +
           ",\"encoder\":" + Quoted(choice.ffmpegName) + ",\"codec\":" + Quoted(choice.codec) +
           ",\"maxWidth\":" + std::to_string(size.width) +
           ",\"maxHeight\":" + std::to_string(size.height) + "}";
}

}  // namespace

std::string EncoderCapabilities(const EngineOptions& options) {
    VideoEncoderSettings settings{
        .fps = kProbeFps,
        .bitrateMbps = kProbeBitrateMbps,
        .codec = options.videoCodec,
        .hdr = options.hdr,
        .tuning = LoadEncoderTuning(options.encoderConfig),
    };
    // From the smallest class up, as long as each opens and the Host's patience lasts: some
    // encoders take seconds to set up a picture of 8K.
    const auto started = std::chrono::steady_clock::now();
    std::string answer;
    // Reverse iteration runs from 640×360 up to 7680×4320.
    for (auto size = std::rbegin(kProbeSizes); size != std::rend(kProbeSizes); ++size) {
        // The budget never applies before a first success, so the smallest size is always tried
        // however slow it is. If 1920×1080 finishes at 1.2 s, 2560×1440 is not started and the
        // 1080 line stands.
        if (!answer.empty() && std::chrono::steady_clock::now() - started > kProbeBudget) {
            break;
        }
        settings.width = size->width;
        settings.height = size->height;
        try {
            // An encoder that opens but cannot encode a frame at this size is no use either.
            const auto encoder = VideoEncoder::Open(settings);
            encoder->Encode(kProbePicture.data(), kProbePictureSide, kProbePictureSide,
                            kProbePictureSide * 4, 0, true, [](AVPacket&) {});
            // Overwritten on each success, so answer ends as the line of the largest size that
            // worked.
            answer = CapabilityLine(*encoder, *size);
        } catch (const std::runtime_error&) {
            // The first failing size ends the search: larger sizes are not tried, and the answer
            // from the sizes below it stays.
            break;
        }
    }
    // answer is empty only when the smallest size already failed.
    if (answer.empty()) {
        throw std::runtime_error("No video encoder available for " + options.videoCodec);
    }
    return answer;
}

std::string AudioDeviceList() {
    std::string list = "[";
    for (const platform::AudioSink& sink : platform::ListAudioSinks()) {
        // list.size() > 1 means an entry already follows "[", so commas go only between entries;
        // with no sinks the result is "[]".
        list += (list.size() > 1 ? "," : "") + std::string("{\"id\":") + Quoted(sink.id) +
                ",\"name\":" + Quoted(sink.name) + "}";
    }
    return list + "]";
}

std::string GamepadProbe(const EngineOptions& options) {
    // The backend and profile are echoed unchanged from the options; "available" follows
    // platform::UinputWritable().
    return "{\"backend\":" + Quoted(options.gamepadBackend) +
           ",\"profile\":" + Quoted(options.gamepadProfile) +
           ",\"available\":" + (platform::UinputWritable() ? "true" : "false") + "}";
}

}  // namespace oru::engine
