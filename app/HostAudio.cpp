#include "app/HostAudio.h"

#include <algorithm>
#include <stdexcept>

#include "app/HostApplication.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "platform/AudioServer.h"
#include "platform/Process.h"
#include "session/SteamAudio.h"

// The main thread's side of the PC's sound during a stream: the object the engine supervisor
// mutes and routes through, the readiness card's output line, and the Steam speakers'
// installation when the advanced settings turn them on.
namespace oru {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHostExecutableName = "oru-stream-host";
// The installation run's wait; it prints nothing worth keeping.
constexpr platform::RunLimits kInstallLimits{
    .timeout = 60s, .outputLimit = 4096, .readSize = 4096, .pollInterval = 100ms};

}  // namespace

int RunSteamAudioInstall(SettingsStore& settings) {
    const std::unique_ptr<platform::AudioServer> server = platform::OpenAudioServer();
    SteamAudio audio(settings, *server);
    return audio.InstallSteamSpeakers();
}

void PrepareAudioAtStart(SettingsStore& settings) {
    const std::unique_ptr<platform::AudioServer> server = platform::OpenAudioServer();
    SteamAudio audio(settings, *server);
    audio.PrepareAtStart();
}

SteamAudio* HostApplication::CreateSteamAudio() {
    if (!environment_.openAudioServer) {
        return nullptr;
    }
    audioServer_ = environment_.openAudioServer();
    steamAudio_ = std::make_unique<SteamAudio>(settings_, *audioServer_);
    return steamAudio_.get();
}

std::optional<std::string> HostApplication::AudioOutputName(
    SettingsStore& settings, SteamAudio* audio, const std::vector<AudioDevice>& listed) {
    const std::string chosen =
        settings.ReadString("AudioDeviceId", std::string(kDefaultAudioDevice));
    if (chosen.empty() || chosen == kDefaultAudioDevice) {
        return std::nullopt;
    }
    if (audio != nullptr) {
        if (std::optional<std::string> description = audio->OutputDescription(chosen)) {
            return description;
        }
    }
    // An output nobody lists is not what the engine would capture: the default is.
    const auto device = std::find_if(listed.begin(), listed.end(),
                                     [&chosen](const AudioDevice& d) { return d.id == chosen; });
    return device == listed.end() ? std::nullopt : std::optional(device->name);
}

bool HostApplication::SteamSpeakersPresent() {
    if (steamAudio_) {
        return !steamAudio_->FindSteamSpeakers().empty();
    }
    return std::any_of(audioDevices_.begin(), audioDevices_.end(), [](const AudioDevice& d) {
        return d.name.find(kSteamSpeakersName) != std::string::npos;
    });
}

void HostApplication::InstallSteamSpeakers() {
    // The Host's own maintenance run makes the speakers; nothing needs elevation for it.
    const platform::BoundedRun run =
        platform::RunWithLimits(environment_.executableDirectory / kHostExecutableName,
                                {"--install-steam-audio"}, kInstallLimits);
    if (!run.started || run.terminated || run.exitCode != kInstallDone || !SteamSpeakersPresent()) {
        throw std::runtime_error(Text("steam_audio_install_failed"));
    }
}

}  // namespace oru
