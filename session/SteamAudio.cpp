/*
 * Keeps the PC's own sound quiet during a stream in one of two ways, chosen per stream through
 * SetStreamFlags: by muting the output the engine captures, or by making the Steam Streaming
 * Speakers null sink the default output. UpdateStreamAudio runs on each status poll and picks the
 * path. ApplySteamRoute writes the previous default under the role names, and then the target, to
 * the registry before changing anything. RestoreSteamRoute undoes a route from that record alone.
 * SteamAudioRouteMutex serializes route changes across the process, while stateMutex_ guards the
 * stream flags and the mute record; UpdateStreamAudio and EndStreamAudio release stateMutex_
 * before any route call, so the two locks are never held together.
 */
#include "session/SteamAudio.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "app/SettingsStore.h"
#include "base/Utf.h"
#include "platform/AudioServer.h"
#include "platform/Registry.h"

namespace oru {
namespace {

// The record's values are read into a buffer of this many bytes; a longer one counts as empty.
constexpr std::size_t kRouteValueLimit = 4096;
// These are the role names under which the previous default is saved; all three hold the same
// output.
constexpr std::array<std::string_view, 3> kRoleValues = {"0", "1", "2"};
constexpr std::string_view kSteamAudioSetting = "SteamAudio";
constexpr std::string_view kAudioDeviceSetting = "AudioDeviceId";

// Only 2, 6 and 8 channels have a mask. Any other count gives std::nullopt, so
// SetSteamSpeakersFormat returns false before touching the server.
std::optional<std::uint32_t> ChannelMask(int channels) {
    switch (channels) {
        case 2:
            return 0x3;
        case 6:
            return 0x3F;
        case 8:
            return 0x63F;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::mutex& SteamAudioRouteMutex() {
    // As a function-local static, this mutex is created on the first call and shared by every
    // SteamAudio in the process.
    static std::mutex mutex;
    return mutex;
}

SteamAudio::SteamAudio(SettingsStore& settings, platform::AudioServer& server)
    : settings_(settings), server_(server) {}

std::string SteamAudio::ReadRouteValue(std::string_view name) {
    platform::RegValue value;
    // Any failure reads as "". Callers treat "" as "nothing recorded", so a missing, non-string or
    // oversized value counts as no route.
    if (settings_.registry().QueryValue(kSteamAudioRouteKey, name, value) !=
            platform::kRegSuccess ||
        value.type != platform::kRegSz || value.data.size() > kRouteValueLimit) {
        return {};
    }
    // A value that is not valid UTF-16 also reads as "".
    return Utf16ToUtf8(DecodeRegSz(value.data)).value_or(std::string());
}

bool SteamAudio::WriteRouteValue(std::string_view name, std::string_view text) {
    // The method fails when `text` is not valid UTF-8 or when the registry write fails.
    const std::optional<std::u16string> wide = Utf8ToUtf16(text);
    // Each write is its own committed (and synced) transaction: it survives a crash.
    return wide && settings_.registry().SetValue(kSteamAudioRouteKey, name, platform::kRegSz,
                                                 EncodeRegSz(*wide)) == platform::kRegSuccess;
}

std::string SteamAudio::FindSteamSpeakers() {
    try {
        for (const platform::AudioSink& sink : server_.Sinks()) {
            if (sink.description.find(kSteamSpeakersName) != std::string::npos) {
                return sink.name;
            }
        }
    } catch (const platform::AudioServerError&) {
        // No server: no speakers.
    }
    return {};
}

void SteamAudio::ApplySteamRoute(std::string_view target) {
    // RestoreSteamRoute takes and releases the route mutex itself, so it has to run before the
    // lock below; a std::mutex cannot be locked twice by the same thread.
    RestoreSteamRoute();
    std::lock_guard lock(SteamAudioRouteMutex());
    std::string previous;
    try {
        // The default is read before anything is written, so an unreachable server leaves no
        // record behind.
        previous = server_.DefaultSink();
    } catch (const platform::AudioServerError&) {
        throw std::runtime_error(kSteamSpeakersUnavailable);
    }
    if (target.empty()) {
        throw std::runtime_error(kSteamSpeakersUnavailable);
    }
    // A route that could not be undone would otherwise be saved as the "previous" output.
    if (!ReadRouteValue(kRouteTargetValue).empty()) {
        throw std::runtime_error(kPreviousOutputNotRestored);
    }
    // "Target" is what RestoreSteamRoute looks for, so it is written only after every saved output
    // has been written.
    for (const std::string_view role : kRoleValues) {
        if (!WriteRouteValue(role, previous)) {
            throw std::runtime_error(kCannotSaveOriginalOutput);
        }
    }
    if (!WriteRouteValue(kRouteTargetValue, target)) {
        throw std::runtime_error(kCannotSaveOriginalOutput);
    }
    try {
        // If this fails, the record stays; UpdateStreamAudio then calls RestoreSteamRoute to
        // settle it.
        server_.SetDefaultSink(target);
    } catch (const platform::AudioServerError&) {
        throw std::runtime_error(kCannotRouteToSteamSpeakers);
    }
}

void SteamAudio::RestoreSteamRoute() {
    std::lock_guard lock(SteamAudioRouteMutex());
    const std::string target = ReadRouteValue(kRouteTargetValue);
    if (target.empty()) {
        return;
    }
    // Any set-back that fails keeps the record, so the next restore tries again.
    bool failed = false;
    try {
        // DefaultSink is queried for each role. If the default is the target at role "0", it is
        // set back, and roles "1" and "2" then find the default no longer equal to the target and
        // skip.
        for (const std::string_view role : kRoleValues) {
            const std::string saved = ReadRouteValue(role);
            // A default that is no longer the target was chosen by the user meanwhile.
            if (!saved.empty() && server_.DefaultSink() == target) {
                try {
                    server_.SetDefaultSink(saved);
                } catch (const platform::AudioServerError&) {
                    failed = true;
                }
            }
        }
    } catch (const platform::AudioServerError&) {
        // The server is gone: nothing could be checked, the record stays for the next try.
        return;
    }
    if (!failed) {
        // The whole route key is deleted only when every set-back succeeded.
        settings_.registry().DeleteKeyTree(kSteamAudioRouteKey);
    }
}

bool SteamAudio::SetSteamSpeakersFormat(int channels) {
    const std::optional<std::uint32_t> mask = ChannelMask(channels);
    if (!mask) {
        return false;
    }
    std::lock_guard lock(SteamAudioRouteMutex());
    try {
        // The first matching sink is used. It needs an owner module because it is re-created by
        // unloading that module and loading a new null sink with the same name and description.
        std::optional<platform::AudioSink> speakers;
        for (platform::AudioSink& sink : server_.Sinks()) {
            if (sink.description.find(kSteamSpeakersName) != std::string::npos) {
                speakers = std::move(sink);
                break;
            }
        }
        if (!speakers || !speakers->ownerModule) {
            return false;
        }
        // 16-bit is tried first, then 32-bit float, with the same rate, channel count and mask.
        std::array<platform::AudioSampleSpec, 2> attempts{};
        attempts[0] = {.format = platform::AudioSampleFormat::Signed16,
                       .rate = kSteamSpeakersRate,
                       .channels = static_cast<std::uint32_t>(channels),
                       .channelMask = *mask};
        attempts[1] = attempts[0];
        attempts[1].format = platform::AudioSampleFormat::Float32;
        // When the current format already equals either attempt, nothing is reloaded.
        for (const platform::AudioSampleSpec& spec : attempts) {
            if (speakers->spec == spec) {
                return true;
            }
        }
        // A failed unload throws to the outer catch and returns false; after a successful unload,
        // the speakers exist again only if one of the loads below succeeds.
        server_.UnloadModule(*speakers->ownerModule);
        for (const platform::AudioSampleSpec& spec : attempts) {
            try {
                server_.LoadNullSink(speakers->name, speakers->description, spec);
                return true;
            } catch (const platform::AudioServerError&) {
                // The next format.
            }
        }
        // Neither format: the speakers come back as they were rather than not at all.
        if (speakers->spec) {
            // When the old format is unknown, nothing is reloaded and the method returns false.
            server_.LoadNullSink(speakers->name, speakers->description, *speakers->spec);
        }
    } catch (const platform::AudioServerError&) {
    }
    return false;
}

int SteamAudio::InstallSteamSpeakers() {
    std::string previous;
    try {
        // The default is read first, both to detect a missing server and to put the default back
        // afterwards.
        previous = server_.DefaultSink();
    } catch (const platform::AudioServerError&) {
        return kInstallNoServer;
    }
    try {
        // When the speakers already exist, nothing is loaded, but the default check below still
        // runs.
        if (FindSteamSpeakers().empty()) {
            server_.LoadNullSink(kSteamSpeakersSink, kSteamSpeakersName,
                                 {.format = platform::AudioSampleFormat::Signed16,
                                  .rate = kSteamSpeakersRate,
                                  .channels = 2,
                                  .channelMask = 0x3});
        }
        // Some servers move the default to a new sink; the user's output stays the default.
        if (!previous.empty() && server_.DefaultSink() != previous) {
            server_.SetDefaultSink(previous);
        }
    } catch (const platform::AudioServerError&) {
        return kInstallFailed;
    }
    return kInstallDone;
}

void SteamAudio::PrepareAtStart() {
    // A route left by an earlier run is undone before the speakers are loaded; the install result
    // is ignored here.
    RestoreSteamRoute();
    if (settings_.ReadDword(kSteamAudioSetting, 0) != 0) {
        InstallSteamSpeakers();
    }
}

std::optional<std::string> SteamAudio::OutputDescription(std::string_view id) {
    try {
        for (platform::AudioSink& sink : server_.Sinks()) {
            if (sink.name == id) {
                // Names are compared exactly, and the first match wins.
                return std::move(sink.description);
            }
        }
    } catch (const platform::AudioServerError&) {
    }
    return std::nullopt;
}

std::string SteamAudio::EffectiveAudioDeviceId(bool pcAudioPlayback) {
    if (settings_.ReadDword(kSteamAudioSetting, 0) != 0 && !pcAudioPlayback) {
        std::string speakers = FindSteamSpeakers();
        if (!speakers.empty()) {
            return speakers;
        }
    }
    return settings_.ReadString(kAudioDeviceSetting, kDefaultAudioDevice);
}

std::optional<std::string> SteamAudio::ResolveEndpoint(std::string_view id) {
    // Explicit ids are passed through without asking the server whether they exist.
    if (!id.empty() && id != kDefaultAudioDevice) {
        return std::string(id);
    }
    try {
        std::string name = server_.DefaultSink();
        // A server that reports no default name gives std::nullopt.
        return name.empty() ? std::nullopt : std::optional(std::move(name));
    } catch (const platform::AudioServerError&) {
        return std::nullopt;
    }
}

bool SteamAudio::SetEndpointMute(std::string_view id, bool mute, bool& previous) {
    const std::optional<std::string> name = ResolveEndpoint(id);
    if (!name) {
        return false;
    }
    try {
        // `previous` is written only on success, so the caller's variable is left unchanged when
        // the method returns false.
        const bool was = server_.SinkMuted(*name);
        if (was != mute) {
            server_.SetSinkMuted(*name, mute);
        }
        previous = was;
        return true;
    } catch (const platform::AudioServerError&) {
        return false;
    }
}

void SteamAudio::SetStreamFlags(bool useSteamSpeakers, bool pcAudioPlayback) {
    std::lock_guard lock(stateMutex_);
    useSteamSpeakers_ = useSteamSpeakers;
    pcAudioPlayback_ = pcAudioPlayback;
}

std::optional<std::string> SteamAudio::UpdateStreamAudio(std::string_view engineState,
                                                         bool engineRunning) {
    std::unique_lock lock(stateMutex_);
    if (engineState == "streaming" && engineRunning && !pcAudioPlayback_) {
        if (!useSteamSpeakers_) {
            // localOutputMuted_ prevents muting again on every poll, so previousMute_ keeps the
            // state from before the stream; a second mute would record "already muted".
            if (!localOutputMuted_) {
                // The output itself, not "default": unmuting must reach the same sink even
                // when the user picks another default meanwhile.
                const std::optional<std::string> endpoint =
                    ResolveEndpoint(EffectiveAudioDeviceId(pcAudioPlayback_));
                bool previous = false;
                if (endpoint && SetEndpointMute(*endpoint, true, previous)) {
                    mutedEndpoint_ = *endpoint;
                    previousMute_ = previous;
                    localOutputMuted_ = true;
                }
            }
            return std::nullopt;
        }
        // The lock is released before the route work, which takes SteamAudioRouteMutex inside
        // ApplySteamRoute and RestoreSteamRoute.
        lock.unlock();
        // While routed the poll costs one registry read.
        if (!ReadRouteValue(kRouteTargetValue).empty()) {
            return std::nullopt;
        }
        const std::string speakers = FindSteamSpeakers();
        // Without speakers, this poll neither routes nor mutes.
        if (speakers.empty()) {
            return std::nullopt;
        }
        try {
            ApplySteamRoute(speakers);
        } catch (const std::runtime_error& error) {
            // Undoes whatever record the failed attempt left, then returns the exception's text
            // for display.
            RestoreSteamRoute();
            return std::string(error.what());
        }
        return std::nullopt;
    }
    // When not streaming, or when the stream's audio plays on the PC, the route is undone first
    // with the lock released, then the lock is taken again to undo the mute.
    lock.unlock();
    RestoreSteamRoute();
    lock.lock();
    RestoreMuteLocked();
    return std::nullopt;
}

void SteamAudio::EndStreamAudio() {
    // Same order as in UpdateStreamAudio: the route is restored before stateMutex_ is taken.
    RestoreSteamRoute();
    std::lock_guard lock(stateMutex_);
    RestoreMuteLocked();
}

void SteamAudio::RestoreMuteLocked() {
    // When nothing was muted, the server is not called.
    if (!localOutputMuted_) {
        return;
    }
    bool ignored = false;
    // The result is ignored: the mute record is cleared even when unmuting fails, so it is not
    // retried.
    SetEndpointMute(mutedEndpoint_, previousMute_, ignored);
    localOutputMuted_ = false;
    mutedEndpoint_.clear();
}

bool SteamAudio::LocalOutputMuted() {
    std::lock_guard lock(stateMutex_);
    return localOutputMuted_;
}

}  // namespace oru
