// The main thread's side of the stream sources: the list behind the source button, built from
// the desktop's monitors and windows, the choice kept in the settings, its reload, and the
// capture area dragged out on an overlay over the chosen monitor.
#include "app/HostApplication.h"
#include "app/HostAreaSelection.h"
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
    if (streaming) {
        StartCast(true, "desktop", true, 0, 0);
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

namespace oru {
namespace {

constexpr const char* kAreaWindowClass = "OruStreamRegionSelection";

// The monitor an entry names; the automatic entry names none and stands for the primary one.
std::optional<platform::DisplayMonitor> MonitorOf(const screens::SourceEntry& source) {
    const std::vector<platform::DisplayMonitor> monitors = platform::ListMonitors();
    for (const auto& monitor : monitors) {
        if (source.captureOutput.empty() ? monitor.primary : monitor.name == source.captureOutput) {
            return monitor;
        }
    }
    if (source.captureOutput.empty() && !monitors.empty()) {
        return monitors.front();
    }
    return std::nullopt;
}

}  // namespace

void HostApplication::SelectCaptureArea() {
    if (areaSession_) {
        return;
    }
    if (EngineState() == "streaming") {
        SetStatus(Text("host_message_80"));
        return;
    }
    if (hostUi_->captureRegion().active()) {
        hostUi_->SetCaptureRegion({});
        hostUi_->SaveSelections();
        SetStatus(Text("host_detail_15"));
        return;
    }
    const screens::SourceEntry* source = hostUi_->selectedSource();
    const std::optional<platform::DisplayMonitor> monitor =
        source != nullptr && source->isMonitor() ? MonitorOf(*source) : std::nullopt;
    if (!monitor) {
        SetStatus(Text("host_message_81"));
        return;
    }
    auto session = std::make_unique<CaptureAreaSession>();
    session->monitor = monitor->name;
    try {
        platform::WindowOptions options{
            .className = kAreaWindowClass,
            .title = Text("host_message_11"),
            .show = platform::ShowCommand::Hidden,
            .overlay = platform::PixelRect{monitor->x, monitor->y, monitor->width, monitor->height},
            .opacity = screens::kAreaOverlayOpacity};
        session->runtime = desktop::ShellRuntime::Create(environment_.createWindow(options));
    } catch (const std::exception& error) {
        SetStatus(std::string("Host operation failed: ") + error.what());
        return;
    }
    CaptureAreaSession* open = session.get();
    session->overlay = std::make_unique<screens::AreaOverlay>(
        *session->runtime, [open](std::optional<screens::AreaRect> area) {
            open->finished = true;
            open->area = area;
        });
    // Without a compositor the overlay cannot be see-through: it shows the monitor's picture
    // under its veil instead, taken before it covers the monitor.
    if (!platform::DesktopComposites()) {
        if (auto pixels = platform::CaptureScreenArea(monitor->x, monitor->y, monitor->width,
                                                      monitor->height)) {
            session->overlay->SetBackdrop(pixels->width, pixels->height, std::move(pixels->bgra));
        }
    }
    session->runtime->window().Show();
    session->runtime->RenderIfNeeded();
    areaSession_ = std::move(session);
}

// The main window is as good as disabled while the overlay is open: its input goes nowhere.
bool HostApplication::AreaSelectionHoldsInput(const platform::WindowEvent& event) const {
    return areaSession_ != nullptr && (std::holds_alternative<platform::ButtonEvent>(event) ||
                                       std::holds_alternative<platform::KeyEvent>(event) ||
                                       std::holds_alternative<platform::TextEvent>(event) ||
                                       std::holds_alternative<platform::WheelEvent>(event) ||
                                       std::holds_alternative<platform::PointerMoved>(event));
}

void HostApplication::ServeAreaSelection() {
    if (!areaSession_) {
        return;
    }
    while (!areaSession_->finished &&
           areaSession_->runtime->WaitAndDispatch(std::chrono::milliseconds(0))) {
    }
    if (!areaSession_->finished) {
        areaSession_->runtime->RenderIfNeeded();
        return;
    }
    const std::unique_ptr<CaptureAreaSession> done = std::move(areaSession_);
    const std::optional<screens::AreaRect> area = done->area;
    const std::string monitor = done->monitor;
    if (!area) {
        SetStatus(Text("host_message_82"));
    } else {
        hostUi_->SetCaptureRegion({.output = monitor,
                                   .x = static_cast<std::uint32_t>(area->x),
                                   .y = static_cast<std::uint32_t>(area->y),
                                   .width = static_cast<std::uint32_t>(area->width),
                                   .height = static_cast<std::uint32_t>(area->height)});
        hostUi_->SaveSelections();
        SetStatus(Text("host_message_25") + std::to_string(area->width) + "\xC3\x97" +
                  std::to_string(area->height) + " @ " + std::to_string(area->x) + "," +
                  std::to_string(area->y));
    }
    runtime_->window().Raise();
    RedrawWindows();
}

}  // namespace oru
