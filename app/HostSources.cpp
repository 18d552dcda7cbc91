// The main thread's side of the stream sources: the list behind the source button, built from
// the desktop's monitors and windows, the choice kept in the settings, and its reload.
#include "app/HostApplication.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "platform/DesktopSources.h"
#include "platform/Process.h"
#include "screens/HostUi.h"
#include "screens/SourceList.h"

namespace oru {
namespace {

constexpr int kNotifySourceOpened = 7;
constexpr int kNotifySourceChosen = 1;

// The name of an application that is not running: its desktop entry's, else the fixed one.
std::string DescribeExecutable(const platform::ApplicationNames& names,
                               const std::filesystem::path& executable) {
    return names.Find("", "", executable).value_or(screens::kUnnamedApplication);
}

}  // namespace

void HostApplication::BuildSources() {
    if (!hostUi_) {
        return;
    }
    // The first list restores the saved choice; later ones keep the one in the window.
    const screens::SourceEntry* current = hostUi_->selectedSource();
    const screens::SavedSource saved =
        current != nullptr ? screens::SavedSourceOf(*current) : hostUi_->savedSource();
    const platform::ApplicationNames names = platform::ApplicationNames::Load();
    const auto ownPid = static_cast<std::int32_t>(platform::CurrentProcessId());
    screens::SourceList list = screens::BuildSourceList(
        platform::ListMonitors(),
        screens::KeptWindows(platform::ListTopLevelWindows(), ownPid, names), saved,
        [&names](const std::filesystem::path& path) { return DescribeExecutable(names, path); });
    hostUi_->SetSources(std::move(list.entries), list.selected);
}

void HostApplication::OnSourceCommand(int code) {
    const bool streaming = EngineState() == "streaming";
    if (code == kNotifySourceOpened) {
        if (!streaming) {
            BuildSources();
        }
        return;
    }
    const screens::SourceEntry* chosen = hostUi_->selectedSource();
    if (code != kNotifySourceChosen || chosen == nullptr) {
        return;
    }
    const screens::SavedSource saved = screens::SavedSourceOf(*chosen);
    settings_.WriteString("CaptureOutput", saved.captureOutput);
    settings_.WriteString("CaptureWindowTitle", saved.windowTitle);
    settings_.WriteString("CaptureApplication", saved.application);
    settings_.WriteString("CaptureApplicationPath", saved.applicationPath);
    // The engine takes its source at launch: a running stream starts again towards the same
    // receiver, in launch mode "desktop", for the engine to capture the new source.
    if (streaming && restartStreamForSource_) {
        restartStreamForSource_();
    }
}

void HostApplication::RefreshSources() {
    if (EngineState() == "streaming") {
        SetStatus(Text("host_message_24"));
        return;
    }
    BuildSources();
    SetStatus(Text("host_message_23"));
}

}  // namespace oru
