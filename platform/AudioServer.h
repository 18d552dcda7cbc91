#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The user's sound server: its outputs (sinks), which one is the default, their mute state,
// and null sinks the Host loads on it itself.
namespace oru::platform {

// Every failure to reach the server or of one request; what() says which, in English.
class AudioServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class AudioSampleFormat { Signed16, Float32 };

// A sink's sample format. `channelMask` uses the bit order of WAVEFORMATEXTENSIBLE's
// dwChannelMask (front left, front right, centre, LFE, back left, back right, ..., side left,
// side right), the order receivers speak of surround layouts in.
struct AudioSampleSpec {
    AudioSampleFormat format = AudioSampleFormat::Signed16;
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t channelMask = 0x3;

    bool operator==(const AudioSampleSpec&) const = default;
};

struct AudioSink {
    std::string name;         // the server's unique name: the endpoint id
    std::string description;  // the name people see
    bool muted = false;
    // The module that made the sink; only a sink with an owner can be re-created.
    std::optional<std::uint32_t> ownerModule;
    // std::nullopt when the server's format has no WAVEFORMATEXTENSIBLE equivalent.
    std::optional<AudioSampleSpec> spec;
};

// One connection to the server, opened on first use and opened again after the server went
// away. Each request waits at most the time given at construction; one that ran out of time
// was sent all the same and may still be carried out later. Safe to use from any thread;
// requests run one at a time.
class AudioServer {
  public:
    virtual ~AudioServer() = default;

    // The default sink's name; "" when the server has none.
    virtual std::string DefaultSink() = 0;
    virtual std::vector<AudioSink> Sinks() = 0;
    virtual void SetDefaultSink(std::string_view name) = 0;
    virtual bool SinkMuted(std::string_view name) = 0;
    virtual void SetSinkMuted(std::string_view name, bool muted) = 0;
    // Loads a null sink (one whose sound goes nowhere but to its monitor) and returns its
    // module.
    virtual std::uint32_t LoadNullSink(std::string_view name, std::string_view description,
                                       const AudioSampleSpec& spec) = 0;
    virtual void UnloadModule(std::uint32_t module) = 0;
};

inline constexpr std::chrono::milliseconds kAudioServerTimeout{2000};

// The server libpulse finds for this user (PULSE_SERVER, the user's runtime folder); never
// started on demand. Nothing is contacted before the first request.
std::unique_ptr<AudioServer> OpenAudioServer(
    std::chrono::milliseconds timeout = kAudioServerTimeout);

}  // namespace oru::platform
