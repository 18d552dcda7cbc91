#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/EncoderTuning.h"

struct AVCodecContext;
struct AVPacket;

// Turns captured frames into a low-latency compressed stream: no frames held back for
// reordering, a rate-control buffer of about one frame, a key frame every second and
// whenever a new receiver joins.
namespace oru::engine {

struct VideoEncoderSettings {
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    std::int32_t fps = 60;
    std::int32_t bitrateMbps = 20;
    std::string codec = "h264";  // "auto", "h264", "hevc" or "av1"
    bool fixedBitrate = false;
    bool fullRange = false;
    bool hdr = false;
    EncoderTuning tuning;
};

// One encoder of FFmpeg the engine may use, and what it is shown as.
struct EncoderChoice {
    const char* ffmpegName;  // "h264_vaapi", "libx264" ...
    const char* codec;       // "h264", "hevc" or "av1"
    bool hardware;
};

// The encoders to try for the settings, best first. "auto" prefers hardware, then H.264 (every
// receiver decodes it), then HEVC and AV1 unless the tuning disables them.
std::vector<EncoderChoice> EncoderCandidates(const VideoEncoderSettings& settings,
                                             bool renderNodeAvailable);

class VideoEncoder {
  public:
    // Opens the first candidate that opens. Throws std::runtime_error "No video encoder
    // available for <codec>" when none does.
    static std::unique_ptr<VideoEncoder> Open(const VideoEncoderSettings& settings);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    const EncoderChoice& choice() const { return choice_; }
    const AVCodecContext* context() const { return context_; }

    // Converts BGRX pixels of any size to the stream's size and format and encodes them at
    // `ptsMicroseconds`. Every packet that comes out is handed to `sink` before the call ends.
    void Encode(const std::uint8_t* bgrx, std::int32_t width, std::int32_t height,
                std::int32_t stride, std::int64_t ptsMicroseconds, bool keyFrame,
                const std::function<void(AVPacket&)>& sink);

  private:
    struct State;
    VideoEncoder(EncoderChoice choice, AVCodecContext* context, std::unique_ptr<State> state);

    EncoderChoice choice_;
    AVCodecContext* context_;
    std::unique_ptr<State> state_;
};

}  // namespace oru::engine
