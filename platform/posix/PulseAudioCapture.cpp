// PulseAudio: the outputs through the asynchronous API (the simple one cannot list), and the
// capture of an output's monitor source through the simple API on the caller's thread.
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <stdexcept>

#include "platform/AudioCapture.h"

namespace oru::platform {
namespace {

constexpr const char* kClientName = "oru-engine-host";
constexpr const char* kMonitorSuffix = ".monitor";
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
// Short reads keep the capture's delay low: 10 ms of sound per fragment.
constexpr std::uint32_t kFragmentMilliseconds = 10;

// Stereo, 5.1 and 7.1 in the order encoders expect them.
constexpr pa_channel_position_t kPositions[] = {
    PA_CHANNEL_POSITION_FRONT_LEFT,   PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_SIDE_LEFT,    PA_CHANNEL_POSITION_SIDE_RIGHT,
};

// Takes the first channels entries of kPositions: 2 gives front left and right, 6 adds center, LFE
// and the rear pair, 8 adds the side pair; any other count throws before the server is contacted.
pa_channel_map ChannelMap(int channels) {
    if (channels != 2 && channels != 6 && channels != 8) {
        throw std::runtime_error("Unsupported channel count");
    }
    pa_channel_map map{};
    map.channels = static_cast<std::uint8_t>(channels);
    for (int i = 0; i < channels; ++i) {
        map.map[i] = kPositions[i];
    }
    return map;
}

// Shared with OnSink through the callback's data pointer; ListAudioSinks iterates until done, and
// failed records a negative end marker.
struct Listing {
    std::vector<AudioSink> sinks;
    bool done = false;
    bool failed = false;
};

// Runs once per sink with end 0, then once with a nonzero end: positive closes the list, negative
// is an error. A sink lacking a description is listed under its name.
void OnSink(pa_context*, const pa_sink_info* info, int end, void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (end != 0) {
        listing->failed = end < 0;
        listing->done = true;
        return;
    }
    listing->sinks.push_back(
        {info->name, info->description != nullptr ? info->description : info->name});
}

class PulseCapture : public AudioCapture {
  public:
    PulseCapture(const std::string& sinkId, int channels, int rate) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate),
                                  static_cast<std::uint8_t>(channels)};
        const pa_channel_map map = ChannelMap(channels);
        // Bytes in 10 ms at this spec: 48000 Hz stereo float is 480 frames of 8 bytes, so 3840.
        const std::uint32_t fragment = static_cast<std::uint32_t>(
            pa_usec_to_bytes(kFragmentMilliseconds * PA_USEC_PER_MSEC, &spec));
        // The (uint32_t)-1 fields leave maxlength, tlength, prebuf and minreq to the server; only
        // fragsize is set.
        const pa_buffer_attr attributes{
            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), fragment};
        // Empty or "default" reads the default monitor; otherwise "speakers" is read from
        // "speakers.monitor".
        const std::string source = sinkId.empty() || sinkId == "default"
                                       ? std::string(kDefaultMonitor)
                                       : sinkId + kMonitorSuffix;
        int error = 0;
        simple_ = pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, source.c_str(), "stream",
                                &spec, &map, &attributes, &error);
        if (simple_ == nullptr) {
            throw std::runtime_error(std::string("Cannot capture the audio device: ") +
                                     pa_strerror(error));
        }
        // Four bytes per channel: 8 per frame for stereo, 24 for 5.1, 32 for 7.1.
        frameBytes_ = pa_frame_size(&spec);
    }
    ~PulseCapture() override { pa_simple_free(simple_); }
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Blocks until all frames have arrived; samples must hold frames times channels interleaved
    // floats.
    void Read(float* samples, std::size_t frames) override {
        int error = 0;
        if (pa_simple_read(simple_, samples, frames * frameBytes_, &error) < 0) {
            throw std::runtime_error(std::string("Lost the sound server: ") + pa_strerror(error));
        }
    }

  private:
    pa_simple* simple_ = nullptr;
    std::size_t frameBytes_ = 0;
};

}  // namespace

// Drives a private main loop on the calling thread, asking for the sink list once the context is
// ready and blocking one iteration per pass. It stops when OnSink sets done, the context leaves
// the good states or iteration fails.
std::vector<AudioSink> ListAudioSinks() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), kClientName);
    Listing listing;
    bool connected = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    pa_operation* operation = nullptr;
    while (connected && !listing.done) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (!PA_CONTEXT_IS_GOOD(state)) {
            connected = false;
            break;
        }
        if (state == PA_CONTEXT_READY && operation == nullptr) {
            operation = pa_context_get_sink_info_list(context, OnSink, &listing);
        }
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) {
            connected = false;
        }
    }
    // Cleanup runs before any throw, so the loop and context are freed on every path.
    if (operation != nullptr) {
        pa_operation_unref(operation);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    // An empty but complete list is returned; only a lost connection or error marker throws.
    if (!connected || listing.failed) {
        throw std::runtime_error("No sound server");
    }
    return listing.sinks;
}

std::unique_ptr<AudioCapture> CaptureAudioSink(const std::string& sinkId, int channels, int rate) {
    return std::make_unique<PulseCapture>(sinkId, channels, rate);
}

}  // namespace oru::platform
