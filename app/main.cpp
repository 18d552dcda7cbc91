#include <exception>
#include <string>

#include "app/HostApplication.h"
#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "platform/Registry.h"
#include "platform/System.h"

namespace {

// The Steam speakers driver is a Windows component; this build has nothing to install.
constexpr int kSteamAudioNotAvailable = 2;

}  // namespace

int main(int argc, char** argv) try {
    oru::platform::Registry registry(oru::platform::Registry::DefaultDatabasePath());
    oru::SettingsStore settings(registry);
    oru::EntryActions actions;
    actions.installSteamAudio = [] {
        oru::platform::DebugOutput("Steam Streaming Speakers are not available on this system");
        return kSteamAudioNotAvailable;
    };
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
