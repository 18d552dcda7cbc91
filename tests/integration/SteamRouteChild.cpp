// A Host stand-in that routes the sound to the Steam speakers and then waits to be killed, as
// a Host that dies in the middle of a stream would. It uses the user's registry and sound
// server as the environment names them.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "app/SettingsStore.h"
#include "platform/AudioServer.h"
#include "platform/Registry.h"
#include "session/SteamAudio.h"

int main() try {
    oru::platform::Registry registry(oru::platform::Registry::DefaultDatabasePath());
    oru::SettingsStore settings(registry);
    const auto server = oru::platform::OpenAudioServer();
    oru::SteamAudio audio(settings, *server);
    if (audio.InstallSteamSpeakers() != oru::kInstallDone) {
        return 2;
    }
    audio.ApplySteamRoute(audio.FindSteamSpeakers());
    for (;;) {
        pause();
    }
} catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
}
