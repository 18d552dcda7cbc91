#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The sound server's outputs and the capture of what one of them plays, for streaming the
// PC's sound.
namespace oru::platform {

struct AudioSink {
    std::string id;    // the server's name of the output
    std::string name;  // its description for people
};

// The outputs in the server's order. Throws std::runtime_error when no sound server answers.
std::vector<AudioSink> ListAudioSinks();

class AudioCapture {
  public:
    virtual ~AudioCapture() = default;

    // Blocks until `frames` frames of interleaved 32-bit float samples have been read.
    // Throws std::runtime_error when the sound server is lost.
    virtual void Read(float* samples, std::size_t frames) = 0;
};

// Captures what the output `sinkId` plays ("" or "default": the default output) at `rate`
// with 2, 6 or 8 channels, in the order front left, front right, then centre, low frequency,
// rear left, rear right, then side left, side right. Throws std::runtime_error when the server or
// the output is missing.
std::unique_ptr<AudioCapture> CaptureAudioSink(const std::string& sinkId, int channels, int rate);

}  // namespace oru::platform
