#pragma once

// The PC's sound outside the application object: the maintenance run that installs the Steam
// speakers, and the repair of an earlier run's route before the window opens.
namespace oru {

class SettingsStore;

// The whole "--install-steam-audio" run; its exit code.
int RunSteamAudioInstall(SettingsStore& settings);

// Puts back the default output an earlier run left routed to the speakers, and loads the
// speakers again while "SteamAudio" is on.
void PrepareAudioAtStart(SettingsStore& settings);

}  // namespace oru
