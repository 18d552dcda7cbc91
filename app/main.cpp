#include <exception>
#include <string>

#include "app/HostApplication.h"
#include "app/HostAudio.h"
#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "platform/Registry.h"
#include "platform/System.h"

int main(int argc, char** argv) try {
    oru::platform::Registry registry(oru::platform::Registry::DefaultDatabasePath());
    oru::SettingsStore settings(registry);
    oru::EntryActions actions;
    actions.installSteamAudio = [&settings] { return oru::RunSteamAudioInstall(settings); };
    actions.restoreAudioRoute = [&settings] { oru::PrepareAudioAtStart(settings); };
    actions.runHost = [&settings](int showCommand, oru::platform::InstanceLock& instance) {
        oru::HostApplication application(settings, &instance);
        return application.Run(showCommand);
    };
    return oru::HostMain(oru::CommandLineTail(argc, argv), oru::kShowNormal, settings, actions);
} catch (const std::exception& error) {
    // Nothing below may end the process without saying why: a settings database that
    // cannot be opened, a data folder that cannot be made.
    oru::platform::DebugOutput(std::string(oru::kCannotStart) + error.what());
    return 1;
}
