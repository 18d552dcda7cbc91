#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The PC's own sound during a stream. Either the output the engine captures is muted while
// streaming, or the default output is routed to "Steam Streaming Speakers" (a null sink the
// Host keeps on the user's sound server) so the engine captures that and the PC stays silent.
// A route is recorded in the registry before anything changes and undone from that record,
// so a Host that dies while routed is repaired by the next start.
namespace oru {

namespace platform {
class AudioServer;
}
class SettingsStore;

inline constexpr std::string_view kSteamAudioRouteKey =
    "Software\\ORU Stream Host\\SteamAudioRoute";
inline constexpr std::string_view kRouteTargetValue = "Target";
inline constexpr std::string_view kSteamSpeakersName = "Steam Streaming Speakers";
inline constexpr std::string_view kSteamSpeakersSink = "oru_steam_speakers";
inline constexpr std::uint32_t kSteamSpeakersRate = 48000;
// The setting "AudioDeviceId" for the default output.
inline constexpr std::string_view kDefaultAudioDevice = "default";

inline constexpr const char* kSteamSpeakersUnavailable = "Steam Streaming Speakers is unavailable";
inline constexpr const char* kPreviousOutputNotRestored =
    "Previous audio output could not be restored";
inline constexpr const char* kCannotSaveOriginalOutput =
    "Cannot save original Windows audio output";
inline constexpr const char* kCannotRouteToSteamSpeakers =
    "Cannot route Windows audio to Steam Streaming Speakers";

// Exit codes of the "--install-steam-audio" run.
inline constexpr int kInstallDone = 0;
inline constexpr int kInstallFailed = 1;  // the server refused the new sink
inline constexpr int kInstallNoServer = 2;

// Serializes every change and restore of the route in this process.
std::mutex& SteamAudioRouteMutex();

// The route record's three saved outputs are named by the audio role numbers "0", "1", "2";
// this system has one default output, saved under all three.
class SteamAudio {
  public:
    SteamAudio(SettingsStore& settings, platform::AudioServer& server);
    SteamAudio(const SteamAudio&) = delete;
    SteamAudio& operator=(const SteamAudio&) = delete;

    // The name of the first sink whose description contains "Steam Streaming Speakers"
    // (case-sensitive), or "" (also when the server cannot be reached).
    std::string FindSteamSpeakers();

    // Records the default output, then makes `target` the default. Throws std::runtime_error
    // with one of the texts above; a route half made stays recorded for the next restore.
    void ApplySteamRoute(std::string_view target);

    // Puts the recorded output back where the default is still the route's target, and
    // deletes the record when every change back succeeded. Never throws for sound problems.
    void RestoreSteamRoute();

    // Re-creates the speakers with 2, 6 or 8 channels at 48 kHz, 16-bit, else 32-bit float.
    // False for any other count (nothing is touched), without speakers or without a server.
    bool SetSteamSpeakersFormat(int channels);

    // Loads the speakers when the server has none and keeps the default output as it was.
    // kInstallDone, kInstallNoServer or kInstallFailed.
    int InstallSteamSpeakers();

    // At the Host's start, before its window: puts back what a route of an earlier run left,
    // and loads the speakers again while "SteamAudio" is on (the server forgets them when it
    // restarts).
    void PrepareAtStart();

    // The description of output `id`; std::nullopt when the server has none of that name or
    // cannot be reached.
    std::optional<std::string> OutputDescription(std::string_view id);

    // What the engine captures: the speakers while "SteamAudio" is on, the stream's audio
    // does not play on the PC and the speakers exist; else the setting "AudioDeviceId"
    // ("default" when missing).
    std::string EffectiveAudioDeviceId(bool pcAudioPlayback);

    // Sets the mute of output `id` ("" or "default": the default output) when it differs,
    // and hands back the state it had. False on any failure.
    bool SetEndpointMute(std::string_view id, bool mute, bool& previous);

    // The current stream's choices, set when the engine starts.
    void SetStreamFlags(bool useSteamSpeakers, bool pcAudioPlayback);

    // Once per status poll: while the engine streams and the stream's audio does not play on
    // the PC, mutes the captured output or routes to the speakers; otherwise undoes both.
    // The text to show when a route failed.
    std::optional<std::string> UpdateStreamAudio(std::string_view engineState, bool engineRunning);

    // The stream ended: undoes the route and the mute.
    void EndStreamAudio();

    bool LocalOutputMuted();

  private:
    std::string ReadRouteValue(std::string_view name);
    bool WriteRouteValue(std::string_view name, std::string_view text);
    std::optional<std::string> ResolveEndpoint(std::string_view id);
    void RestoreMuteLocked();

    SettingsStore& settings_;
    platform::AudioServer& server_;

    std::mutex stateMutex_;  // the stream's flags and the mute record
    bool useSteamSpeakers_ = false;
    bool pcAudioPlayback_ = false;
    bool localOutputMuted_ = false;
    std::string mutedEndpoint_;
    bool previousMute_ = false;
};

}  // namespace oru
