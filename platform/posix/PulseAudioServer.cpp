#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <array>
#include <bit>
#include <mutex>
#include <string>

#include "platform/AudioServer.h"

// The sound server through libpulse (PipeWire's PulseAudio server answers the same). One
// threaded main loop per connection runs libpulse's callbacks; a request is issued with the
// loop's lock held and waited for on the loop's condition, which the answer, a change of the
// connection's state and the request's own timer all signal.
namespace oru::platform {
namespace {

constexpr const char* kClientName = "ORU Stream Host";

// WAVEFORMATEXTENSIBLE's speaker bits, lowest first, and the server's names for them.
constexpr std::array<pa_channel_position_t, 11> kMaskPositions = {
    PA_CHANNEL_POSITION_FRONT_LEFT,
    PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,
    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER,
    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,
};

std::optional<AudioSampleSpec> SpecOf(const pa_sample_spec& sample, const pa_channel_map& map) {
    AudioSampleSpec spec;
    if (sample.format == PA_SAMPLE_S16LE) {
        spec.format = AudioSampleFormat::Signed16;
    } else if (sample.format == PA_SAMPLE_FLOAT32LE) {
        spec.format = AudioSampleFormat::Float32;
    } else {
        return std::nullopt;
    }
    spec.rate = sample.rate;
    spec.channels = sample.channels;
    spec.channelMask = 0;
    std::uint32_t previous = 0;
    for (int channel = 0; channel < map.channels; ++channel) {
        std::uint32_t bit = 0;
        for (std::size_t index = 0; index < kMaskPositions.size(); ++index) {
            if (kMaskPositions[index] == map.map[channel]) {
                bit = 1u << index;
            }
        }
        // A position without a speaker bit, or channels out of the bits' order, has no
        // extensible equivalent.
        if (bit == 0 || bit <= previous) {
            return std::nullopt;
        }
        spec.channelMask |= bit;
        previous = bit;
    }
    if (map.channels != sample.channels) {
        return std::nullopt;
    }
    return spec;
}

// The description as the sink's property list, in single quotes for the module's argument
// parser. That parser only lets a backslash keep the next character from ending the value
// and hands both on; the property parser then takes a backslash before any character as
// that character. So every quote and backslash of the description gets one backslash.
std::string DescriptionProperties(std::string_view description) {
    std::string text = "'device.description=\"";
    for (const char c : description) {
        if (c == '"' || c == '\'' || c == '\\') {
            text.push_back('\\');
        }
        text.push_back(c);
    }
    return text + "\"'";
}

std::string NullSinkArguments(std::string_view name, std::string_view description,
                              const AudioSampleSpec& spec) {
    std::string map;
    for (std::size_t index = 0; index < kMaskPositions.size(); ++index) {
        if ((spec.channelMask & (1u << index)) != 0) {
            map += (map.empty() ? "" : ",");
            map += pa_channel_position_to_string(kMaskPositions[index]);
        }
    }
    // Sink names are plain words ([A-Za-z0-9._-]); the server refuses any other.
    return "sink_name=" + std::string(name) +
           " format=" + (spec.format == AudioSampleFormat::Signed16 ? "s16le" : "float32le") +
           " rate=" + std::to_string(spec.rate) + " channels=" + std::to_string(spec.channels) +
           " channel_map=" + map + " sink_properties=" + DescriptionProperties(description);
}

bool Usable(pa_context_state_t state) {
    return PA_CONTEXT_IS_GOOD(state);
}

class PulseAudioServer final : public AudioServer {
  public:
    explicit PulseAudioServer(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    ~PulseAudioServer() override { Disconnect(); }
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    std::string DefaultSink() override {
        struct Answer {
            std::string name;
        } answer;
        Request("the default output", [&](Wait& wait) {
            wait.result = &answer;
            return pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto& wait = *static_cast<Wait*>(data);
                    if (info != nullptr && info->default_sink_name != nullptr) {
                        static_cast<Answer*>(wait.result)->name = info->default_sink_name;
                    }
                    wait.Finish(true);
                },
                &wait);
        });
        return answer.name;
    }

    std::vector<AudioSink> Sinks() override {
        std::vector<AudioSink> sinks;
        Request("the list of outputs", [&](Wait& wait) {
            wait.result = &sinks;
            return pa_context_get_sink_info_list(context_, &PulseAudioServer::OnSink, &wait);
        });
        return sinks;
    }

    void SetDefaultSink(std::string_view name) override {
        const std::string text(name);
        Request("the default output change", [&](Wait& wait) {
            return pa_context_set_default_sink(context_, text.c_str(), &OnSuccess, &wait);
        });
    }

    bool SinkMuted(std::string_view name) override {
        const std::string text(name);
        std::vector<AudioSink> sinks;
        Request("the output's mute state", [&](Wait& wait) {
            wait.result = &sinks;
            return pa_context_get_sink_info_by_name(context_, text.c_str(),
                                                    &PulseAudioServer::OnSink, &wait);
        });
        if (sinks.empty()) {
            throw AudioServerError("Sound server has no output named " + text);
        }
        return sinks.front().muted;
    }

    void SetSinkMuted(std::string_view name, bool muted) override {
        const std::string text(name);
        Request("the mute change", [&](Wait& wait) {
            return pa_context_set_sink_mute_by_name(context_, text.c_str(), muted ? 1 : 0,
                                                    &OnSuccess, &wait);
        });
    }

    std::uint32_t LoadNullSink(std::string_view name, std::string_view description,
                               const AudioSampleSpec& spec) override {
        const std::string arguments = NullSinkArguments(name, description, spec);
        std::uint32_t module = PA_INVALID_INDEX;
        Request("the new output", [&](Wait& wait) {
            wait.result = &module;
            return pa_context_load_module(
                context_, "module-null-sink", arguments.c_str(),
                [](pa_context*, std::uint32_t index, void* data) {
                    auto& wait = *static_cast<Wait*>(data);
                    *static_cast<std::uint32_t*>(wait.result) = index;
                    wait.Finish(index != PA_INVALID_INDEX);
                },
                &wait);
        });
        return module;
    }

    void UnloadModule(std::uint32_t module) override {
        Request("the removal of an output", [&](Wait& wait) {
            return pa_context_unload_module(context_, module, &OnSuccess, &wait);
        });
    }

  private:
    // One request in flight; its callbacks run on the loop's thread with the lock held.
    struct Wait {
        pa_threaded_mainloop* loop = nullptr;
        void* result = nullptr;
        bool done = false;
        bool succeeded = false;
        bool timedOut = false;

        void Finish(bool ok) {
            done = true;
            succeeded = ok;
            pa_threaded_mainloop_signal(loop, 0);
        }
    };

    static void OnSuccess(pa_context*, int success, void* data) {
        static_cast<Wait*>(data)->Finish(success != 0);
    }

    static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto& wait = *static_cast<Wait*>(data);
        if (eol != 0) {
            wait.Finish(eol > 0);
            return;
        }
        AudioSink sink;
        sink.name = info->name != nullptr ? info->name : "";
        sink.description = info->description != nullptr ? info->description : "";
        sink.muted = info->mute != 0;
        if (info->owner_module != PA_INVALID_INDEX) {
            sink.ownerModule = info->owner_module;
        }
        sink.spec = SpecOf(info->sample_spec, info->channel_map);
        static_cast<std::vector<AudioSink>*>(wait.result)->push_back(std::move(sink));
    }

    static void OnStateChange(pa_context*, void* data) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
    }

    static void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto& wait = *static_cast<Wait*>(data);
        wait.timedOut = true;
        pa_threaded_mainloop_signal(wait.loop, 0);
    }

    // Waits with the loop's lock held until `wait` is done, the connection fails or the
    // time is up.
    void AwaitLocked(Wait& wait) {
        pa_time_event* timer =
            pa_context_rttime_new(context_, Deadline(), &PulseAudioServer::OnTimer, &wait);
        while (!wait.done && !wait.timedOut && Usable(pa_context_get_state(context_))) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (timer != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        }
    }

    std::string Reason() const { return pa_strerror(pa_context_errno(context_)); }

    void ConnectLocked() {
        if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
            return;
        }
        DisconnectLocked();
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            throw AudioServerError("Sound server unavailable: cannot create the client loop");
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        if (context_ == nullptr) {
            DisconnectLocked();
            throw AudioServerError("Sound server unavailable: cannot create the client");
        }
        pa_context_set_state_callback(context_, &PulseAudioServer::OnStateChange, loop_);
        // The loop's thread starts after the context has its callbacks, and everything from
        // here on runs under the loop's lock.
        if (pa_threaded_mainloop_start(loop_) < 0) {
            DisconnectLocked();
            throw AudioServerError("Sound server unavailable: cannot start the client loop");
        }
        pa_threaded_mainloop_lock(loop_);
        std::string failure;
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure = "Sound server unavailable: " + Reason();
        } else {
            Wait wait{.loop = loop_};
            AwaitConnect(wait);
            if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
                failure = wait.timedOut ? std::string("Sound server did not answer in time")
                                        : "Sound server unavailable: " + Reason();
            }
        }
        pa_threaded_mainloop_unlock(loop_);
        if (!failure.empty()) {
            DisconnectLocked();
            throw AudioServerError(failure);
        }
    }

    // Waits with the loop's lock held until the connection is ready, has failed, or the
    // time is up.
    void AwaitConnect(Wait& wait) {
        pa_time_event* timer =
            pa_context_rttime_new(context_, Deadline(), &PulseAudioServer::OnTimer, &wait);
        while (!wait.timedOut && Usable(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (timer != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        }
    }

    pa_usec_t Deadline() const {
        return pa_rtclock_now() + static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC;
    }

    void DisconnectLocked() {
        if (loop_ != nullptr) {
            // Stopping joins the loop's thread; nothing runs libpulse's callbacks after it.
            pa_threaded_mainloop_stop(loop_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_ != nullptr) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    void Disconnect() {
        std::lock_guard lock(requestMutex_);
        DisconnectLocked();
    }

    // Issues one request (the operation `start` returns) and waits for its answer.
    template <typename Start>
    void Request(std::string_view what, Start start) {
        std::lock_guard lock(requestMutex_);
        ConnectLocked();
        pa_threaded_mainloop_lock(loop_);
        Wait wait{.loop = loop_};
        pa_operation* operation = start(wait);
        std::string failure;
        if (operation == nullptr) {
            failure = "Sound server refused " + std::string(what) + ": " + Reason();
        } else {
            AwaitLocked(wait);
            if (!wait.done) {
                // Cancelled, its callback never runs with our finished `wait`.
                pa_operation_cancel(operation);
                failure = wait.timedOut ? "Sound server did not answer in time"
                                        : "Sound server connection lost";
            } else if (!wait.succeeded) {
                failure = "Sound server refused " + std::string(what) + ": " + Reason();
            }
            pa_operation_unref(operation);
        }
        const bool connectionLost = !Usable(pa_context_get_state(context_));
        pa_threaded_mainloop_unlock(loop_);
        if (connectionLost || (!wait.done && wait.timedOut)) {
            // The next request connects anew rather than queueing behind a silent server.
            DisconnectLocked();
        }
        if (!failure.empty()) {
            throw AudioServerError(failure);
        }
    }

    std::chrono::milliseconds timeout_;
    std::mutex requestMutex_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioServer> OpenAudioServer(std::chrono::milliseconds timeout) {
    return std::make_unique<PulseAudioServer>(timeout);
}

}  // namespace oru::platform
