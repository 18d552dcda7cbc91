/*
 * Runs the host's main thread: it owns the main window, the secondary windows, the tray icon, the
 * control server, the engine supervisor and the worker threads, and it routes every user action
 * and background result into one place. Run builds the window, starts the control server and the
 * padlink bridge, launches a start-up worker and the instance listener, then RunLoop dispatches
 * window events, serves the secondary windows, fires a one-second timer and redraws. Workers, tray
 * callbacks, the instance listener, the session watcher and the control server never touch the UI
 * directly; they post messages through the Mailbox, and OnUserMessage handles them on the main
 * thread. Shutdown runs once in DestroyMainWindow, which detaches the mailbox, stops the services
 * and sets quit_. The destructor then waits until pendingWorkers_ reaches zero, because workers
 * still use this object after posting their result.
 */
#include "app/HostApplication.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "android/CompanionSetup.h"
#include "android/HelperPools.h"
#include "android/PadlinkBridge.h"
#include "app/HostAreaSelection.h"
#include "app/HostCamera.h"
#include "app/HostGamepad.h"
#include "app/HostTick.h"
#include "app/MainThreadCall.h"
#include "app/ProcessEntry.h"
#include "app/SecondaryWindows.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "app/UiLanguage.h"
#include "base/AccessCode.h"
#include "base/HostFolders.h"
#include "base/JsonFields.h"
#include "base/LaunchMode.h"
#include "desktop/ShellRuntime.h"
#include "net/ControlClient.h"
#include "net/ControlServer.h"
#include "net/DeviceAuthorization.h"
#include "net/Discovery.h"
#include "net/TlsIdentity.h"
#include "platform/AudioServer.h"
#include "platform/Autostart.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/ReadFileLimited.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"
#include "resources/Resources.h"
#include "screens/AboutUi.h"
#include "screens/AdvancedSettingsUi.h"
#include "screens/DiagnosticsUi.h"
#include "screens/HostUi.h"
#include "session/ApplicationSession.h"
#include "session/EncoderSettings.h"
#include "session/EngineProbe.h"
#include "session/EngineSupervisor.h"
#include "session/ReceiverStabilityTest.h"
#include "session/SteamAudio.h"
#include "session/SteamLibrary.h"

namespace oru {
namespace {

// Period of OnTimer, and also the longest single wait in RunLoop while the timer is off.
constexpr auto kTimerInterval = std::chrono::milliseconds(1000);
// How often the destructor checks the count of workers that are still running.
constexpr auto kWorkerPollInterval = std::chrono::milliseconds(10);

constexpr std::string_view kTrayIconId = "oru-stream-host";
constexpr std::string_view kCameraLabel = "Camera";
constexpr std::string_view kNoticesLabel = "Third-Party Software Acknowledgments";
constexpr std::string_view kNoticesFile = "THIRD-PARTY-NOTICES.txt";
// A notices file larger than this is not something we shipped.
constexpr std::uintmax_t kNoticesLimit = 4 * 1024 * 1024;
// "status.json" and the device records are a few hundred bytes.
constexpr std::uintmax_t kSmallFileLimit = 64 * 1024;
// Looked for next to the executable by OpenPadlink and started detached from it.
constexpr std::string_view kPadlinkProgram = "oru-padlink";
constexpr std::string_view kHelpTitle = "ORU Stream Host \xE2\x80\x94 Help";
// Written by the engine and read by EngineState and PollEngine. Run deletes it at start-up.
constexpr std::string_view kStatusFile = "status.json";

constexpr int kCommandPadlink = screens::command::kPadlink;
constexpr int kCommandCamera = screens::command::kCamera;
constexpr int kCommandDiagnostics = screens::command::kDiagnostics;
// Local command ids that do not come from screens::command. Each must differ from every other case
// label in HandleCommand's switch, or the switch will not compile.
constexpr int kCommandStreamingInfo = 1019;
constexpr int kCommandManualAddress = screens::command::kManualAddress;
constexpr int kCommandAbout = screens::command::kAbout;
constexpr int kCommandAdvancedSettings = screens::command::kAdvancedSettings;
constexpr int kCommandAudioSettings = screens::command::kAudioSettings;
constexpr int kCommandHelp = screens::command::kHelp;
constexpr int kCommandPairing = 1041;
constexpr int kCommandAudioAnalysis = 1012;
constexpr int kCommandSpeakerTest = 1013;
constexpr int kCommandNetworkTest = 1014;
constexpr int kCommandStabilityTest = 1015;
constexpr int kCommandFind = screens::command::kFindReceivers;
constexpr int kCommandGamepadSetup = screens::command::kGamepadSetup;
constexpr int kCommandGamepadTest = screens::command::kGamepadTest;
constexpr int kCommandStart = screens::command::kStart;
constexpr int kCommandStop = screens::command::kStop;
constexpr int kCommandReceiverField = screens::command::kReceiver;
constexpr int kCommandSource = screens::command::kSource;
constexpr int kCommandRefreshSources = screens::command::kRefreshSources;
constexpr int kCommandSelectArea = screens::command::kSelectArea;
// The four connection-code boxes have consecutive ids. HandleCommand turns an id in this range
// into a box index from 0 to 3, which matches kCodeLength.
constexpr int kCommandFirstCodeBox = screens::command::kCodeBox;
constexpr int kCommandLastCodeBox = screens::command::kCodeBox + 3;
constexpr int kNotifyCodeChanged = screens::notify::kChanged;
constexpr int kNotifyReceiverFocus = screens::notify::kFocus;
constexpr int kNotifyReceiverChosen = screens::notify::kSelectionChanged;

// A typed code counts only if it has exactly this many characters after NormalizeAccessCode;
// auto-pairing is the one case that skips the check.
constexpr std::size_t kCodeLength = 4;
// The only launch profile DecideStreamRequest accepts without an installed Steam.
constexpr std::string_view kDesktopProfile = "desktop";

// The tray's icon from the raw logo: BGRA premultiplied in memory order to the ARGB32 in
// network byte order, not premultiplied, that the notification area wants.
std::vector<platform::TrayIconImage> TrayImages(const ResourceLookup& resources) {
    // The logo resource must be exactly 128 by 128 pixels at four bytes each, 65536 bytes. Any
    // other size, or a missing resource or lookup, gives an empty image list.
    constexpr std::int32_t kLogoSide = 128;
    constexpr std::size_t kLogoBytes = 128 * 128 * 4;
    auto logo = resources ? resources("HOST_LOGO") : std::nullopt;
    if (!logo || logo->size() != kLogoBytes) {
        return {};
    }
    platform::TrayIconImage image{.width = kLogoSide, .height = kLogoSide, .argb = {}};
    image.argb.reserve(kLogoBytes);
    for (std::size_t i = 0; i < kLogoBytes; i += 4) {
        const auto* pixel = logo->data() + i;
        const unsigned alpha = pixel[3];
        // Undoes premultiplication as value*255/alpha, clamped to 255. For example, alpha 128 with
        // a stored channel of 64 gives 64*255/128 = 127. A fully transparent pixel gets 0 in every
        // colour, which also avoids dividing by zero.
        auto straight = [alpha](unsigned value) {
            return static_cast<std::uint8_t>(alpha == 0 ? 0 : std::min(255u, value * 255 / alpha));
        };
        // Source bytes are B, G, R, A, so the output order A, R, G, B takes index 3, then 2, 1 and
        // 0.
        image.argb.push_back(static_cast<std::uint8_t>(alpha));
        image.argb.push_back(straight(pixel[2]));
        image.argb.push_back(straight(pixel[1]));
        image.argb.push_back(straight(pixel[0]));
    }
    return {std::move(image)};
}

}  // namespace

// Always creates the window hidden; callers show it once their screen is built. Any exception from
// creating the window or the runtime is logged to debug output and turned into nullptr, so callers
// only need to check for null.
std::unique_ptr<desktop::ShellRuntime> CreateHiddenRuntime(
    const HostEnvironment& environment, const desktop::SceneWindowOptions& options) {
    try {
        return desktop::ShellRuntime::Create(
            environment.createWindow({.className = options.className,
                                      .title = options.title,
                                      .width = options.width,
                                      .height = options.height,
                                      .minimumWidth = options.minimumWidth,
                                      .minimumHeight = options.minimumHeight,
                                      .show = platform::ShowCommand::Hidden}));
    } catch (const std::exception& error) {
        platform::DebugOutput(std::string("ORU Stream Host could not open a window: ") +
                              error.what());
        return nullptr;
    }
}

// Restore brings a minimized window back, Show undoes a hide to the tray, and Raise puts it on
// top. All three run, so every one of those states ends with a visible window in front.
void ShowInFront(desktop::ShellRuntime& runtime) {
    platform::Window& window = runtime.window();
    window.Restore();
    window.Show();
    window.Raise();
}

// Where other threads post to the main window. Posting and the window's end take the same
// lock, so nothing is posted to a window that is being destroyed; such a post fails and its
// payload is destroyed by the sender.
class HostApplication::Mailbox {
  public:
    // Called by CreateMainWindow once the main runtime exists, before any screen is built, so
    // posts made during set-up can already arrive.
    void Attach(platform::Window* window) {
        std::lock_guard lock(mutex_);
        window_ = window;
    }
    // After this, every Post returns false. Callers rely on that to know the window will never see
    // their message.
    void Detach() {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }
    bool Post(std::uint32_t message, std::unique_ptr<platform::MessagePayload> payload) {
        std::lock_guard lock(mutex_);
        // When detached, the short-circuit keeps the payload inside this call, so it is freed on
        // the posting thread as this function returns.
        return window_ != nullptr && window_->Post(message, std::move(payload));
    }

  private:
    std::mutex mutex_;
    platform::Window* window_ = nullptr;
};

// Connects every hook to the real platform and turns on both the control server and the padlink
// bridge.
HostEnvironment HostEnvironment::FromSystem() {
    HostEnvironment environment;
    environment.createWindow = [](const platform::WindowOptions& options) {
        return platform::Window::Create(options);
    };
    environment.resources = [](std::string_view name) { return resources::Find(name); };
    environment.createTrayIcon = [](platform::TrayIconOptions options,
                                    platform::TrayIconEvents events) {
        return platform::TrayIcon::Create(std::move(options), std::move(events));
    };
    environment.listAudioDevices = [] { return ListAudioDevices(ProbeEngine()); };
    environment.openAudioServer = [] { return platform::OpenAudioServer(); };
    environment.runControlServer = true;
    environment.runPadlinkBridge = true;
    environment.executableDirectory = platform::ExecutableDirectory();
    environment.engineDataDirectory = EngineDataDirectory();
    environment.gamepad = SystemGamepad();
    return environment;
}

// tick_ reads environment_.engineDataDirectory rather than the moved-from parameter. This works
// only because members are initialized in declaration order, so environment_ has to stay declared
// before tick_.
HostApplication::HostApplication(SettingsStore& settings, platform::InstanceLock* instance,
                                 HostEnvironment environment)
    : settings_(settings),
      instance_(instance),
      environment_(std::move(environment)),
      receivers_(settings),
      effectiveIndonesian_(IsIndonesianUi()),
      mailbox_(std::make_unique<Mailbox>()),
      tick_(std::make_unique<HostTick>(environment_.engineDataDirectory / kStatusFile,
                                       environment_.engineDataDirectory / kEncoderSettingsFileName,
                                       platform::AutostartEntryPath())) {
    // PollEngine asks receiverTest_ whether it is running, and the destructor and
    // DestroyMainWindow call engine_ without a null check. These objects must therefore exist from
    // construction on, even if Run fails early.
    receiverTest_ = std::make_unique<ReceiverStabilityTest>();
    CreateAndroidServices();
    CreateEngineSupervisor();
    CreateGamepadSupport();
}

HostApplication::~HostApplication() {
    // Set first so that HandleCommand ignores commands and StartWorker refuses new workers while
    // everything below is torn down.
    closing_ = true;
    StopAndroidServices();
    StopControlServer();
    // Stopping twice is harmless: the window's end stopped it already.
    engine_->StopEngine();
    StopBackgroundListeners();
    // Workers post to a window that no longer takes anything: each frees its own result.
    mailbox_->Detach();
    // Each detached worker holds this pointer and touches mailbox_ and pendingWorkers_ after
    // posting, so members must not be destroyed until the last worker has decremented the count.
    while (pendingWorkers_.load() > 0) {
        std::this_thread::sleep_for(kWorkerPollInterval);
    }
}

int HostApplication::Run(int showCommand) {
    if (environment_.watchSessionEnd) {
        // The end of the session reaches the window as its own message, like a log-off. One
        // that comes before the window exists is remembered and delivered once it does.
        Mailbox* mailbox = mailbox_.get();
        // Runs on the watcher's own thread. If the mailbox is not attached yet, the Post fails and
        // only sessionEnded_ records that the session ended.
        sessionEndWatcher_ = std::make_unique<platform::SessionEndWatcher>([this, mailbox] {
            sessionEnded_ = true;
            mailbox->Post(kEndSessionMessage, nullptr);
        });
    }
    if (!CreateMainWindow(showCommand)) {
        sessionEndWatcher_.reset();
        return 1;
    }
    // Delivers an end that arrived before the window existed. If the watcher already posted
    // successfully, OnEndSession runs twice, and the closing_ exchange in DestroyMainWindow makes
    // the second call do nothing.
    if (sessionEnded_) {
        Post(kEndSessionMessage, nullptr);
    }
    timerActive_ = true;
    // The first tick comes one interval after start-up, not at once.
    nextTick_ = std::chrono::steady_clock::now() + kTimerInterval;
    // A status left by a stream of an earlier run says nothing about this one.
    std::error_code ignored;
    std::filesystem::remove(environment_.engineDataDirectory / kStatusFile, ignored);
    StartControlServer();
    StartPadlinkBridge();
    // No start-up work is launched once shutdown has begun. This matches StartWorker's own check.
    if (!closing_) {
        // The worker captures copies and plain pointers instead of this, and it fills only the
        // result. OnTaskResult applies the result on the main thread.
        StartWorker(kTaskStartup,
                    [listAudioDevices = environment_.listAudioDevices, settings = &settings_,
                     audio = steamAudio_.get()](HostTaskResult& result) {
                        result.audioDevices = listAudioDevices();
                        result.audioOutput = AudioOutputName(*settings, audio, result.audioDevices);
                        result.succeeded = true;
                        result.message = Text("host_message_18");
                    });
        // The first gamepad status is ready for the first tick.
        RefreshGamepadStatus();
    }
    StartInstanceListener();
    RunLoop();
    // The window's end: the screens first, then the windows they drew into.
    areaSession_.reset();
    aboutUi_.reset();
    aboutRuntime_.reset();
    diagnosticsUi_.reset();
    diagnosticsRuntime_.reset();
    hostUi_.reset();
    runtime_.reset();
    return exitCode_;
}

bool HostApplication::CreateMainWindow(int showCommand) {
    runtime_ = CreateHiddenRuntime(environment_, desktop::HostMainWindowOptions());
    if (!runtime_) {
        return false;
    }
    // Installed before HostUi exists; OnWindowEvent checks hostUi_ for null, so events during
    // construction pass through.
    runtime_->SetMessageHook(
        [this](const platform::WindowEvent& event) -> std::optional<std::int64_t> {
            return OnWindowEvent(event);
        });
    mailbox_->Attach(&runtime_->window());
    try {
        hostUi_ = std::make_unique<screens::HostUi>(
            *runtime_, settings_, environment_.resources,
            [this](int id, int code) { HandleCommand(id, code); });
    } catch (const std::exception& error) {
        platform::DebugOutput(std::string("ORU Stream Host could not build its window: ") +
                              error.what());
        mailbox_->Detach();
        runtime_.reset();
        return false;
    }
    for (const int id : {kCommandFind, kCommandStart, kCommandStop, kCommandSource,
                         kCommandRefreshSources, kCommandSelectArea, kCommandGamepadSetup}) {
        hostUi_->SetCommandEnabled(id, true);
    }
    // The access code is copied for the engine only after BuildSources, because the code boxes are
    // read from the newly built UI.
    BuildSources();
    NoteAccessCode();
    // The saved address picks the selection, and passing an empty address when nothing matches
    // leaves the list unselected. SelectReceiver then loads that receiver's paired code into the
    // boxes.
    receivers_.Load(settings_.ReadString("TvAddress", ""));
    RefreshReceiverList(receivers_.Selected() ? receivers_.Selected()->address : "");
    if (receivers_.Selected() != nullptr) {
        SelectReceiver(receivers_.selected());
    }
    AddTrayIcon();
    // With kShowHide the main window stays hidden and only the tray icon shows, if it was created.
    if (showCommand != kShowHide) {
        runtime_->window().Show();
    }
    runtime_->RenderIfNeeded();
    return true;
}

// Rebuilt on every call, so labels follow the current language and the start-up item's check mark
// reflects the setting as it is now. The same separator value is used twice.
std::vector<platform::TrayMenuItem> HostApplication::TrayMenu() {
    auto item = [](std::int32_t id, std::string label) {
        return platform::TrayMenuItem{.id = id, .label = std::move(label)};
    };
    const platform::TrayMenuItem separator{.separator = true};
    auto cast = item(kTrayCommandCast, Text("host_message_27"));
    auto stop = item(kTrayCommandStop, Text("windows_9"));
    auto camera = item(kCommandCamera, std::string(kCameraLabel));
    auto startWithWindows = item(kTrayCommandStartWithWindows, Text("msi_startup"));
    startWithWindows.checkable = true;
    startWithWindows.checked = settings_.IsStartWithWindows();
    return {item(kTrayCommandOpen, Text("host_message_26")),
            item(kCommandPadlink, Text("windows_17")),
            camera,
            separator,
            cast,
            stop,
            separator,
            startWithWindows,
            item(kTrayCommandNotices, std::string(kNoticesLabel)),
            item(kTrayCommandExit, Text("host_message_28"))};
}

// The tray callbacks only post a TrayPayload. All handling happens in OnTray on the main thread,
// whatever thread the tray calls from. Without a createTrayIcon hook the host runs with no tray,
// and minimize and close are never redirected.
void HostApplication::AddTrayIcon() {
    if (!environment_.createTrayIcon) {
        return;
    }
    trayMenu_ = TrayMenu();
    Mailbox* mailbox = mailbox_.get();
    platform::TrayIconEvents events{
        .activated =
            [mailbox] {
                mailbox->Post(kTrayMessage, std::make_unique<TrayPayload>(kTrayDoubleClick, 0));
            },
        .menuItem =
            [mailbox](std::int32_t id) {
                mailbox->Post(kTrayMessage, std::make_unique<TrayPayload>(kTrayMenuCommand, id));
            },
        .menuOpening =
            [mailbox] {
                mailbox->Post(kTrayMessage, std::make_unique<TrayPayload>(kTrayContextMenu, 0));
            },
    };
    trayIcon_ = environment_.createTrayIcon(
        platform::TrayIconOptions{.id = std::string(kTrayIconId),
                                  .title = std::string(kHostTitle),
                                  .tooltip = std::string(kHostTitle),
                                  .images = TrayImages(environment_.resources),
                                  .menu = trayMenu_},
        std::move(events));
    // OnWindowEvent and OnClose hide the window instead of minimizing or closing it only when this
    // is true.
    trayIconAdded_ = trayIcon_ != nullptr;
}

void HostApplication::StartInstanceListener() {
    Mailbox* mailbox = mailbox_.get();
    if (instance_ == nullptr) {
        return;
    }
    listening_ = true;
    // WaitRequest blocks. Any request that is not Wake is turned into a close request. An empty
    // result just loops again and rechecks listening_.
    instanceListener_ = std::thread([this, mailbox] {
        while (listening_.load()) {
            if (auto request = instance_->WaitRequest()) {
                mailbox->Post(
                    *request == platform::InstanceRequest::Wake ? kWakeMessage : kCloseMessage,
                    nullptr);
            }
        }
    });
}

void HostApplication::StopBackgroundListeners() {
    // The flag must be cleared before Interrupt. Otherwise the unblocked loop could call
    // WaitRequest again and join would never return.
    listening_ = false;
    if (instanceListener_.joinable()) {
        instance_->Interrupt();
        instanceListener_.join();
    }
    sessionEndWatcher_.reset();
}

void HostApplication::RunLoop() {
    while (!quit_) {
        auto wait = kTimerInterval;
        if (timerActive_) {
            // Waits until the next tick is due, or does not wait at all if it is overdue. With
            // nextTick_ 300 ms away, the dispatch waits at most 300 ms; with the timer off it
            // waits a full interval.
            wait = std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                nextTick_ - std::chrono::steady_clock::now()));
        }
        runtime_->WaitAndDispatch(wait);
        // A handler in the dispatch above may have ended the application, so quit_ is checked
        // again before each later step.
        if (!quit_) {
            ServeSecondaryWindows();
        }
        if (!quit_ && timerActive_ && std::chrono::steady_clock::now() >= nextTick_) {
            // Normally the schedule just moves forward by one interval. After a ten-minute
            // suspend, nextTick_ plus one second is still in the past, so it is reset to now plus
            // one second and OnTimer runs once instead of 600 times.
            nextTick_ += kTimerInterval;
            // A loop that fell far behind (a suspended machine) does not catch up tick by tick.
            if (nextTick_ < std::chrono::steady_clock::now()) {
                nextTick_ = std::chrono::steady_clock::now() + kTimerInterval;
            }
            OnTimer();
        }
        if (!quit_) {
            RedrawWindows();
        }
    }
}

namespace {

// Handles what a secondary window has queued; destroys it once it asked to close.
template <typename Screen>
void ServeSecondary(std::unique_ptr<desktop::ShellRuntime>& runtime,
                    std::unique_ptr<Screen>& screen, bool& closing) {
    if (!runtime) {
        return;
    }
    // Drains queued events without waiting until the runtime reports nothing more, or until the
    // close handler sets the flag during dispatch.
    while (!closing && runtime->WaitAndDispatch(std::chrono::milliseconds(0))) {
    }
    // The screen is destroyed before its runtime, and the flag is reset so the window can be
    // opened again later.
    if (closing) {
        closing = false;
        screen.reset();
        runtime.reset();
    }
}

}  // namespace

void HostApplication::ServeSecondaryWindows() {
    ServeAreaSelection();
    // The camera is served through its own object rather than a runtime and screen pair, so it is
    // not handled by ServeSecondary.
    ServeSecondary(diagnosticsRuntime_, diagnosticsUi_, diagnosticsClosing_);
    ServeSecondary(aboutRuntime_, aboutUi_, aboutClosing_);
    if (camera_) {
        camera_->Serve();
    }
    ServeSecondary(advancedRuntime_, advancedUi_, advancedClosing_);
}

void HostApplication::RedrawWindows() {
    if (runtime_) {
        runtime_->RenderIfNeeded();
    }
    if (diagnosticsRuntime_) {
        diagnosticsRuntime_->RenderIfNeeded();
    }
    if (aboutRuntime_) {
        aboutRuntime_->RenderIfNeeded();
    }
    if (camera_) {
        camera_->Render();
    }
    if (advancedRuntime_) {
        advancedRuntime_->RenderIfNeeded();
    }
}

std::optional<std::int64_t> HostApplication::OnWindowEvent(const platform::WindowEvent& event) {
    // While a capture area is being chosen, that selection takes events before the main screen
    // does.
    if (AreaSelectionHoldsInput(event)) {
        return 0;
    }
    // The connection-code boxes see every event first.
    if (hostUi_) {
        if (auto consumed = hostUi_->PreviewEvent(event)) {
            return consumed;
        }
    }
    // The window is hidden to the tray only when a tray icon exists and the setting asks for it.
    // nullopt is still returned, so the minimize event is not taken.
    if (std::holds_alternative<platform::Minimized>(event)) {
        if (trayIconAdded_ && settings_.IsMinimizeToTray()) {
            runtime_->window().Hide();
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> result;
    if (std::holds_alternative<platform::CloseRequested>(event)) {
        OnClose();
        result = 0;
    } else if (auto* message = std::get_if<platform::UserMessage>(&event)) {
        result = OnUserMessage(*message);
    }
    // Only events this hook handled trigger a redraw, and none once the application is quitting.
    if (result && !quit_) {
        RedrawWindows();
    }
    return result;
}

std::optional<std::int64_t> HostApplication::OnUserMessage(const platform::UserMessage& message) {
    switch (message.id) {
        case kCloseMessage:
            OnClose();
            return 0;
        case kEndSessionMessage:
            OnEndSession();
            return 0;
        case kCommandMessage:
            // Each payload is checked with dynamic_cast; a missing or mismatched payload is
            // ignored and the message still counts as handled.
            if (const auto* command = dynamic_cast<const CommandPayload*>(message.payload.get())) {
                HandleCommand(command->id, command->code);
            }
            return 0;
        case kTaskResultMessage:
            if (auto* result = dynamic_cast<HostTaskResult*>(message.payload.get())) {
                OnTaskResult(*result);
            }
            return 0;
        case kTrayMessage:
            if (const auto* tray = dynamic_cast<const TrayPayload*>(message.payload.get())) {
                OnTray(*tray);
            }
            return 0;
        case kWakeMessage:
            BringToFront();
            return 0;
        case kStreamDecisionMessage: {
            auto* payload =
                dynamic_cast<MainThreadCallPayload<StreamRequest>*>(message.payload.get());
            // Without a usable payload there is nobody to answer, so kNoDecision is returned and
            // nothing is decided.
            if (payload == nullptr || !payload->call) {
                return kNoDecision;
            }
            StreamRequest* request = payload->call->Take();
            if (request == nullptr) {
                // The asker gave up waiting: the request is neither acted on nor answered.
                return kNoDecision;
            }
            // A decideStreamRequest hook in the environment takes the place of
            // DecideStreamRequest.
            const std::int64_t decision = environment_.decideStreamRequest
                                              ? environment_.decideStreamRequest(*request)
                                              : DecideStreamRequest(*request);
            // Answer carries the decision back to the thread waiting in SendStreamRequest,
            // together with any fields the decision wrote into the request.
            payload->call->Answer(decision);
            return decision;
        }
        case kIdentityChangeMessage:
            if (auto* change = dynamic_cast<IdentityChangePayload*>(message.payload.get())) {
                OnIdentityChange(*change);
            }
            return 0;
        case kPadlinkActionMessage:
            OnPadlinkAction();
            return 0;
        case kWorkerQuestionMessage:
            if (auto* question = dynamic_cast<WorkerQuestionPayload*>(message.payload.get())) {
                OnWorkerQuestion(*question);
            }
            return 0;
        default:
            return std::nullopt;
    }
}

void HostApplication::OnClose() {
    // A close request, from the window or from another instance, only hides the window when a tray
    // icon exists, minimize-to-tray is on and no exit was asked for explicitly.
    if (!exitRequested_ && trayIconAdded_ && settings_.IsMinimizeToTray()) {
        runtime_->window().Hide();
        return;
    }
    DestroyMainWindow();
}

void HostApplication::OnEndSession() {
    // Marks the exit as requested, so the tray setting cannot turn a session end into a hide.
    exitRequested_ = true;
    DestroyMainWindow();
}

void HostApplication::DestroyMainWindow() {
    // The exchange makes the teardown run only once; a second call returns at once.
    if (closing_.exchange(true)) {
        return;
    }
    // From here on nothing reaches the window: late results are freed by their workers.
    mailbox_->Detach();
    if (camera_) {
        camera_->Close();
    }
    StopAndroidServices();
    StopControlServer();
    // Closing while a device identity is still under review counts as a refusal and is recorded
    // before the state is dropped.
    if (reviewed_) {
        // A review the window closes on is a refusal.
        RecordDenial(reviewed_->fingerprint, reviewed_->epoch);
        reviewed_.reset();
    }
    if (hostUi_) {
        // Selections and the receiver address are written while hostUi_ still exists. FieldAddress
        // turns the visible row text back into its address.
        hostUi_->SaveSelections();
        settings_.WriteString("TvAddress", FieldAddress());
    }
    receivers_.Save();
    timerActive_ = false;
    trayIcon_.reset();
    trayIconAdded_ = false;
    engine_->StopEngine();
    StopBackgroundListeners();
    areaSession_.reset();
    diagnosticsUi_.reset();
    diagnosticsRuntime_.reset();
    aboutUi_.reset();
    aboutRuntime_.reset();
    advancedUi_.reset();
    advancedRuntime_.reset();
    // The main window is only hidden here; Run destroys it after RunLoop sees quit_.
    runtime_->window().Hide();
    quit_ = true;
    exitCode_ = 0;
}

void HostApplication::OnTimer() {
    // An idle tick reads no file and changes nothing on the screen.
    tick_->Look();
    // The engine status file is read only when tick_ says it is due for the current engine
    // activity. Otherwise engineState_ keeps the value from the last poll.
    if (tick_->EngineStatusDue(engine_->MayEngineBeRunning() ||
                               engine_->IsStreamStartInProgress())) {
        engineState_ = PollEngine();
    }
    CheckCastDeadline();
    const bool streaming = engineState_ == "streaming";
    if (hostUi_ && tick_->EncoderProbeDue(hostUi_->captureDisplay(), streaming)) {
        ProbeEncoderIfDue(streaming);
    }
    // The effective language is compared on every tick and can change without SetLanguage.
    // ApplyTexts rebuilds the tray menu too, which is why the separate menu refresh is in an else
    // branch.
    const bool indonesian = IsIndonesianUi();
    if (indonesian != effectiveIndonesian_) {
        effectiveIndonesian_ = indonesian;
        ApplyTexts();
    } else if (trayIcon_ && tick_->TrayMenuDue()) {
        // The start entry may have been changed from outside (a desktop's autostart settings).
        trayMenu_ = TrayMenu();
        trayIcon_->SetMenu(trayMenu_);
    }
    RefreshGamepadStatus();
    if (camera_) {
        camera_->Tick();
    }
    platform::ReapLaunchedPrograms();
    // Receivers the window learned of since, and the engine state just read.
    PublishPadlinkView();
}

void HostApplication::OnTaskResult(HostTaskResult& result) {
    // Camera results carry a continuation that must run on the main thread and bring no status
    // text.
    if (result.kind == kTaskCamera) {
        if (result.then) {
            result.then();
        }
        return;
    }
    // The cast, diagnostic and gamepad handlers each return true when they took the result. The
    // order of these checks decides which handler sees a kind first.
    if (OnCastTaskResult(result)) {
        return;
    }
    if (result.kind == kTaskFindReceivers) {
        OnSearchResult(result);
        return;
    }
    if (result.kind == kTaskEncoderProbe) {
        OnEncoderProbe(result);
        return;
    }
    if (OnDiagnosticResult(result) || OnGamepadResult(result)) {
        return;
    }
    if (result.kind == kTaskStartup) {
        audioDevices_ = std::move(result.audioDevices);
        hostUi_->SetAudioDevice(result.audioOutput);
        // The host is shown as ready only when the device listing succeeded and the control server
        // is running. A server that could not start leaves the not-ready text.
        const bool ready = result.succeeded && serverRunning_.load();
        hostUi_->SetHostState(Text(ready ? "host_ui_ready" : "host_message_154"));
        if (!result.succeeded) {
            SetStatus(result.message);
        }
        return;
    }
    // Any kind not matched above just shows its message.
    SetStatus(result.message);
}

void HostApplication::OnTray(const TrayPayload& tray) {
    switch (tray.event) {
        case kTrayDoubleClick:
            BringToFront();
            break;
        // The menu is rebuilt as it opens, so the start-up check mark and the labels are current.
        case kTrayContextMenu:
            if (trayIcon_) {
                trayMenu_ = TrayMenu();
                trayIcon_->SetMenu(trayMenu_);
            }
            break;
        case kTrayMenuCommand:
            // Tray commands use the same ids as window commands and always pass code 0.
            HandleCommand(tray.command, 0);
            break;
        default:
            break;
    }
}

void HostApplication::HandleCommand(int id, int code) {
    // During shutdown every command is ignored, including ones still queued from the tray or
    // screens.
    if (closing_) {
        return;
    }
    switch (id) {
        case kTrayCommandOpen:
            BringToFront();
            break;
        case kCommandPadlink:
            OpenPadlink();
            break;
        case kTrayCommandStartWithWindows:
            ToggleStartWithWindows();
            break;
        case kTrayCommandNotices:
            ShowNotices();
            break;
        case kTrayCommandExit:
            exitRequested_ = true;
            DestroyMainWindow();
            // Returns instead of breaking, so no redraw is attempted on a window that is going
            // away.
            return;
        case kCommandLanguageAuto:
            SetLanguage(kUiLanguageAuto);
            break;
        case kCommandLanguageIndonesian:
            SetLanguage(kUiLanguageIndonesian);
            break;
        case kCommandLanguageEnglish:
            SetLanguage(kUiLanguageEnglish);
            break;
        case kCommandDiagnostics:
            OpenDiagnostics();
            break;
        case kCommandAbout:
            OpenAbout();
            break;
        case kCommandCamera:
            OpenCamera();
            break;
        case kCommandAdvancedSettings:
            // The advanced-settings and audio-settings commands open the same advanced window,
            // with argument 0 or 1.
            ShowAdvanced(0);
            break;
        case kCommandAudioSettings:
            ShowAdvanced(1);
            break;
        case kCommandStreamingInfo:
            hostUi_->ShowMessage(screens::ShownText::Key("stream_settings"),
                                 screens::ShownText::Key("stream_managed_tv"));
            break;
        case kCommandManualAddress:
            hostUi_->FocusReceiverField();
            break;
        case kCommandPairing:
            ShowPairing();
            break;
        case kCommandAudioAnalysis:
        case kCommandSpeakerTest:
        case kCommandNetworkTest:
            RunDiagnostic(id);
            break;
        case kCommandStabilityTest:
            StartReceiverTest();
            break;
        case kCommandGamepadSetup:
        case kCommandGamepadTest:
            GamepadSetup(id);
            break;
        case kCommandFind:
            FindReceivers();
            break;
        case kCommandHelp:
            hostUi_->ShowTextDialog(std::string(kHelpTitle),
                                    screens::ShownText::Key("host_ui_help"));
            break;
        case kCommandSource:
            OnSourceCommand(code);
            break;
        case kCommandRefreshSources:
            RefreshSources();
            break;
        case kCommandSelectArea:
            SelectCaptureArea();
            break;
        case kCommandReceiverField:
            // A focus notification only shows a hint. A changed selection loads that receiver and
            // its code, then passes the change to the cast logic.
            if (code == kNotifyReceiverFocus) {
                SetStatus(Text("manual_receiver"));
            } else if (code == kNotifyReceiverChosen) {
                SelectReceiver(hostUi_->selectedReceiver());
                OnCastCommand(id, code);
            }
            break;
        case kCommandStart:
        case kCommandStop:
        case kTrayCommandCast:
        case kTrayCommandStop:
            OnCastCommand(id, code);
            break;
        default:
            // The camera window gets the first try at any id not listed above.
            if (camera_ && camera_->HandleCommand(id)) {
                break;
            }
            // Code boxes react only to change notifications. For example, id kCodeBox+2 updates
            // box 2, refreshes the engine's copy of the code, stores it as the selected receiver's
            // paired code and tells the cast logic.
            if (id >= kCommandFirstCodeBox && id <= kCommandLastCodeBox &&
                code == kNotifyCodeChanged) {
                hostUi_->OnCodeBoxChanged(id - kCommandFirstCodeBox);
                NoteAccessCode();
                receivers_.SavePairedCode(hostUi_->AccessCode());
                OnCastCommand(id, code);
            }
            break;
    }
    RedrawWindows();
}

// Callable from any thread. It returns false once the window has been detached, and the payload is
// then destroyed on the caller's thread.
bool HostApplication::Post(std::uint32_t message,
                           std::unique_ptr<platform::MessagePayload> payload) {
    return mailbox_->Post(message, std::move(payload));
}

std::optional<std::int64_t> HostApplication::SendStreamRequest(StreamRequest request,
                                                               std::chrono::milliseconds timeout,
                                                               StreamRequest* answered) {
    // The call object is shared, so either the asker or the main thread can finish with it first.
    auto call = std::make_shared<MainThreadCall<StreamRequest>>(std::move(request));
    if (!Post(kStreamDecisionMessage,
              std::make_unique<MainThreadCallPayload<StreamRequest>>(call))) {
        // A failed post means the window is gone; the caller gets no decision.
        return std::nullopt;
    }
    // Blocks the calling thread for at most the timeout. If it runs out, the main thread's Take
    // later returns null and the request is dropped.
    auto decision = call->Wait(timeout);
    if (decision && answered != nullptr) {
        *answered = call->request();
    }
    return decision;
}

void HostApplication::StartControlServer() {
    // The exchange prevents a second start. serverRunning_ is also handed to the server, and
    // OnTaskResult reads it to judge readiness.
    if (!environment_.runControlServer || closing_ || serverRunning_.exchange(true)) {
        return;
    }
    ControlServerContext context(settings_, environment_.engineDataDirectory);
    context.decideStream = [this](StreamRequest& request, std::chrono::milliseconds timeout) {
        // The request is copied into SendStreamRequest, and the answered pointer writes the
        // decided request back, so fields set by DecideStreamRequest, such as captureOutput, reach
        // the caller.
        return SendStreamRequest(request, timeout, &request);
    };
    context.postIdentityChange = [this](const ReceiverIdentityChange& change,
                                        std::optional<StreamRequest> request) {
        return PostIdentityChange(change, std::move(request));
    };
    context.listSteamGames = [] {
        std::vector<SteamGameEntry> entries;
        for (auto& game : ListSteamGames()) {
            entries.push_back({std::move(game.appId), std::move(game.name), game.hasArtwork});
        }
        return entries;
    };
    context.readSteamArtwork = [](std::string_view appId) { return ReadSteamArtwork(appId); };
    // Throws when the engine could not start, so a failed probe reaches the control server as an
    // exception instead of as empty output.
    context.runEncoderProbe = [](const std::vector<std::string>& arguments) {
        EngineProbeResult probe = RunEngineProbe(ProbeEngine(), arguments);
        if (!probe.started) {
            throw std::runtime_error(kEngineUnavailable);
        }
        return probe.output;
    };
    context.isEngineRunning = [this] { return engine_->IsEngineRunning(); };
    context.gamepadDriver = [this] { return GamepadReport(); };
    controlServer_ = std::make_unique<ControlServer>(std::move(context), serverRunning_);
    // A port another program holds leaves the server down; the Host goes on without it.
    controlServer_->Start();
}

void HostApplication::CreateEngineSupervisor() {
    applicationSession_ = std::make_unique<ApplicationSession>(settings_);
    EngineSupervisorContext context;
    context.dataDirectory = environment_.engineDataDirectory;
    context.runtimeDirectory = environment_.executableDirectory;
    context.encoderSettingsFile = environment_.engineDataDirectory / kEncoderSettingsFileName;
    context.text = [](std::string_view key) { return std::string(Text(key)); };
    // The engine reads accessCode_ under accessCodeMutex_, never the UI, so every change to the
    // code boxes has to be followed by NoteAccessCode.
    context.connectionCode = [this] {
        std::lock_guard lock(accessCodeMutex_);
        return accessCode_;
    };
    context.hostSettings = [this] { return ReadEngineHostSettings(settings_); };
    // The session is captured as a raw pointer, so applicationSession_ must stay alive as long as
    // engine_ can call these hooks.
    ApplicationSession* session = applicationSession_.get();
    context.prepareApplication = [this, session](std::string_view profileKey) {
        session->Prepare(ReadApplicationProfile(settings_, profileKey));
    };
    context.resetApplication = [session] { session->Reset(); };
    context.launchedApplicationEnded = [session] { return session->PollLaunch(); };
    context.audio = CreateSteamAudio();
    engine_ = std::make_unique<EngineSupervisor>(std::move(context));
}

// Copies the code shown in the UI into accessCode_ under the lock. It is called after the boxes
// are built, edited, set from a stream request, or loaded from a selected receiver.
void HostApplication::NoteAccessCode() {
    std::lock_guard lock(accessCodeMutex_);
    accessCode_ = hostUi_->AccessCode();
}

// The engine's status file drives the window once a second while a stream runs.
std::string HostApplication::PollEngine() {
    const EngineStatusView view =
        engine_->PollEngineStatus({.now = std::chrono::steady_clock::now(),
                                   .stopInProgress = castStopping_,
                                   .receiverTestRunning = receiverTest_->running()});
    // When no status was read, or the window is gone, only the state is returned and nothing on
    // screen changes.
    if (!view.statusRead || !hostUi_) {
        return view.state;
    }
    // Each field is applied only if present, so a status that omits one leaves that part of the
    // window as it was.
    if (view.statusText) {
        hostUi_->SetHostState(*view.statusText);
    }
    if (view.statusLine) {
        SetStatus(*view.statusLine);
    }
    if (view.startButton) {
        hostUi_->SetCommandText(kCommandStart, *view.startButton);
    }
    if (view.streamBadge) {
        hostUi_->SetStreamBadge(*view.streamBadge);
    }
    if (view.settingsLocked) {
        hostUi_->SetSettingsLocked(*view.settingsLocked);
    }
    if (view.action == EngineWindowAction::StopStream) {
        StopCast();
    }
    // A failure ends the stability test. Otherwise statistics feed it only while streaming.
    if (view.receiverTestFailure) {
        EndReceiverTest(*view.receiverTestFailure);
    } else if (view.state == "streaming" && view.statistics) {
        UpdateReceiverTest(*view.statistics);
    }
    return view.state;
}

void HostApplication::ProbeEncoderIfDue(bool streaming) {
    if (!hostUi_ || closing_) {
        return;
    }
    // Two checks apply: tick_ decided the timing, and the supervisor returns the probe arguments
    // only when it wants a probe for this display and state.
    auto arguments = engine_->EncoderProbeDue(hostUi_->captureDisplay(), streaming);
    if (!arguments) {
        return;
    }
    const auto engine = environment_.executableDirectory / EngineExecutableName();
    StartWorker(kTaskEncoderProbe,
                [engine, arguments = std::move(*arguments)](HostTaskResult& result) {
                    const EngineProbeResult probe = RunEngineProbe(engine, arguments);
                    // The exception is turned by RunWorker into a failed result with a message.
                    if (!probe.started) {
                        throw std::runtime_error(kEngineUnavailable);
                    }
                    result.probeOutput = probe.output;
                    result.succeeded = true;
                });
}

namespace {

// Matches case-insensitively only if name is already in lower case, because only text is folded.
// For example, "NVIDIA GeForce" becomes "nvidia geforce" and contains "nvidia".
bool Names(std::string_view text, std::string_view name) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    std::string folded(text.size(), ' ');
    std::transform(text.begin(), text.end(), folded.begin(), lower);
    return folded.find(name) != std::string::npos;
}

// The vendor the probe names, or the one its backend belongs to.
screens::EncoderVendor VendorOf(std::string_view probeOutput) {
    // Starts at the first {"gpu" in the probe output. If it is missing, find returns npos,
    // std::min clamps it to the size, and the line is empty, so both fields are read from empty
    // text.
    const auto line =
        probeOutput.substr(std::min(probeOutput.find("{\"gpu\""), probeOutput.size()));
    const std::string vendor = JsonFieldText(line, "vendor");
    const std::string backend = JsonFieldText(line, "backend");
    // Vendors are checked in the order Nvidia, Intel, AMD, and the first match wins. Either the
    // vendor text or the backend name is enough.
    if (Names(vendor, "nvidia") || backend == "nvenc") {
        return screens::EncoderVendor::Nvidia;
    }
    if (Names(vendor, "intel") || backend == "qsv") {
        return screens::EncoderVendor::Intel;
    }
    if (Names(vendor, "amd") || backend == "amf") {
        return screens::EncoderVendor::Amd;
    }
    return screens::EncoderVendor::None;
}

}  // namespace

void HostApplication::OnEncoderProbe(const HostTaskResult& result) {
    // A failed probe clears the last output instead of keeping an old one.
    lastProbeOutput_ = result.succeeded ? result.probeOutput : std::string();
    // A probe that could not run leaves the readiness card without an encoder; the start-up
    // result already says why.
    hostUi_->SetEncoderVendor(result.succeeded ? VendorOf(result.probeOutput)
                                               : screens::EncoderVendor::None);
}

void HostApplication::StopControlServer() {
    // Cleared before Stop, so readiness checks see the server as down during shutdown. Calling
    // this twice is harmless, because the second call finds no server.
    serverRunning_ = false;
    if (controlServer_) {
        controlServer_->Stop();
        controlServer_.reset();
    }
}

bool HostApplication::StartWorker(int kind, std::function<void(HostTaskResult&)> operation) {
    if (closing_) {
        return false;
    }
    // Counted before the thread exists, so the destructor cannot miss a worker that is just
    // starting. If std::thread throws, the count is rolled back.
    ++pendingWorkers_;
    try {
        // Detached, so nothing joins the worker. The destructor's wait on pendingWorkers_ is the
        // only thing that keeps this object alive for it.
        std::thread([this, kind, operation = std::move(operation)] {
            RunWorker(kind, operation);
        }).detach();
    } catch (const std::system_error&) {
        --pendingWorkers_;
        return false;
    }
    return true;
}

void HostApplication::RunWorker(int kind, const std::function<void(HostTaskResult&)>& operation) {
    auto result = std::make_unique<HostTaskResult>();
    result->kind = kind;
    try {
        operation(*result);
    } catch (const std::exception& error) {
        result->succeeded = false;
        // Any std::exception becomes a failed result whose message is a translated prefix followed
        // by what(). Anything else gets a fixed text.
        result->message = std::string(Text("host_message_74")) + error.what();
    } catch (...) {
        result->succeeded = false;
        result->message = Text("host_message_75");
    }
    // A result the window cannot take any more is destroyed here, on this thread.
    mailbox_->Post(kTaskResultMessage, std::move(result));
    // The last touch of this object: the destructor may finish as soon as the count drops.
    --pendingWorkers_;
}

void HostApplication::BringToFront() {
    // Needs runtime_, so it is reached only from handlers that run while the main window exists.
    ShowInFront(*runtime_);
}

void HostApplication::SetLanguage(std::uint32_t preference) {
    // The preference is applied, saved as a setting, and the effective language is recomputed. The
    // next tick therefore sees no change and does not call ApplyTexts again.
    ExchangeUiLanguage(preference);
    settings_.WriteString("Language", UiLanguageSetting(preference));
    effectiveIndonesian_ = IsIndonesianUi();
    ApplyTexts();
}

void HostApplication::ApplyTexts() {
    if (hostUi_) {
        hostUi_->ApplyTexts();
    }
    if (diagnosticsUi_) {
        diagnosticsUi_->ApplyTexts();
        // The diagnostics window title is set here, since the diagnostics screen's own ApplyTexts
        // does not set it.
        diagnosticsRuntime_->window().SetTitle(Text("host_ui_diagnostics"));
    }
    if (aboutUi_) {
        aboutUi_->ApplyTexts();
    }
    if (camera_) {
        camera_->ApplyTexts();
    }
    RelabelAdvanced();
    RelabelGamepad();
    if (trayIcon_) {
        trayMenu_ = TrayMenu();
        trayIcon_->SetMenu(trayMenu_);
    }
}

void HostApplication::ToggleStartWithWindows() {
    const bool on = !settings_.IsStartWithWindows();
    // On failure the setting stays as it was; the status line and a dialog both report it. The
    // tray menu is rebuilt either way, so its check mark matches the setting after the attempt.
    if (!settings_.SetStartWithWindows(on)) {
        SetStatus(Text("host_message_29"));
        hostUi_->ShowMessage(std::string(kHostTitle), screens::ShownText::Key("host_message_29"));
    } else {
        SetStatus(Text(on ? "host_message_33" : "host_message_34"));
    }
    if (trayIcon_) {
        trayMenu_ = TrayMenu();
        trayIcon_->SetMenu(trayMenu_);
    }
}

void HostApplication::ShowNotices() {
    const std::string text =
        platform::ReadFileLimited(environment_.executableDirectory / kNoticesFile, kNoticesLimit);
    BringToFront();
    // An empty result, for whatever reason, is reported as a missing notices file instead of
    // opening an empty dialog.
    if (text.empty()) {
        SetStatus(Text("host_message_35"));
        hostUi_->ShowMessage(std::string(kHostTitle), screens::ShownText::Key("host_message_35"));
        return;
    }
    hostUi_->ShowTextDialog(std::string(kNoticesLabel), text);
}

void HostApplication::OpenPadlink() {
    const auto program = environment_.executableDirectory / kPadlinkProgram;
    std::error_code error;
    const char* failure = nullptr;
    // The error_code overload does not throw. An error while checking counts the same as a missing
    // program, and a failed launch gets its own message.
    if (!std::filesystem::is_regular_file(program, error)) {
        failure = "host_message_30";
    } else if (!platform::LaunchDetached(program, {})) {
        failure = "host_message_31";
    }
    if (failure != nullptr) {
        BringToFront();
        SetStatus(Text(failure));
        hostUi_->ShowMessage(std::string(kHostTitle), screens::ShownText::Key(failure));
    }
}

void HostApplication::OpenDiagnostics() {
    // The window is built only once. Later calls just bring the existing one forward until
    // ServeSecondary destroys it after a close.
    if (!diagnosticsRuntime_) {
        diagnosticsRuntime_ =
            CreateHiddenRuntime(environment_, screens::DiagnosticsWindowOptions());
        if (!diagnosticsRuntime_) {
            return;
        }
        diagnosticsUi_ = std::make_unique<screens::DiagnosticsUi>(
            *diagnosticsRuntime_, [this](int id, int code) { HandleCommand(id, code); });
        diagnosticsRuntime_->SetMessageHook([this](const platform::WindowEvent& event) {
            return diagnosticsUi_->PreviewEvent(event);
        });
        // The close handler only sets a flag. The actual destruction happens in ServeSecondary,
        // outside the runtime's own dispatch.
        diagnosticsRuntime_->SetCloseHandler([this] { diagnosticsClosing_ = true; });
        ShowDiagnosticsBusy();
    }
    ShowInFront(*diagnosticsRuntime_);
}

void HostApplication::OpenAbout() {
    // Built once and then only raised again, like the diagnostics window.
    if (!aboutRuntime_) {
        aboutRuntime_ = CreateHiddenRuntime(environment_, screens::AboutWindowOptions());
        if (!aboutRuntime_) {
            return;
        }
        aboutUi_ = std::make_unique<screens::AboutUi>(*aboutRuntime_, environment_.resources);
        aboutRuntime_->SetMessageHook(
            [this](const platform::WindowEvent& event) { return aboutUi_->PreviewEvent(event); });
        aboutRuntime_->SetCloseHandler([this] { aboutClosing_ = true; });
    }
    ShowInFront(*aboutRuntime_);
}

namespace {}  // namespace

std::int64_t HostApplication::DecideStreamRequest(StreamRequest& request) {
    // A capability query only reports the chosen capture display and starts nothing. It is
    // answered even during shutdown.
    if (request.capabilityQuery) {
        // The display the window has chosen; sources other than a display give none.
        request.captureOutput = hostUi_ ? hostUi_->captureDisplay() : std::string();
        return kDecisionAccepted;
    }
    if (closing_) {
        return kDecisionUnavailable;
    }
    // Checks run in order: a cast already in progress or a missing receiver id means busy, then an
    // unknown launch mode or a non-desktop profile without Steam means unavailable, then a running
    // stream means busy.
    if (CastInProgress() || request.receiverId.empty()) {
        return kDecisionBusy;
    }
    const auto mode = ResolveLaunchMode(request.launchMode);
    if (!mode || (mode->profileKey != kDesktopProfile && !settings_.IsSteamInstalled())) {
        return kDecisionUnavailable;
    }
    if (EngineState() == "streaming") {
        return kDecisionBusy;
    }
    // The asking receiver is added and selected before the code check, so it stays in the list
    // even if the request is refused.
    receivers_.Select(
        receivers_.AddOrUpdate({request.receiverName, request.peerAddress, request.receiverId}));
    receiverNeedsCode_ = request.receiverRejectedAutoPair;
    RefreshReceiverList(request.peerAddress);

    const std::string code = NormalizeAccessCode(request.accessCode);
    const std::string shown = hostUi_->AccessCode();
    // Accepted if auto-pairing was confirmed, or if the normalized 4-character code matches this
    // receiver's stored code or the one on screen. For example, with code 1234 stored for the
    // receiver and 5678 shown, the request passes and the boxes switch to 1234.
    const bool authorized =
        request.autoPairConfirmed ||
        (code.size() == kCodeLength &&
         (code == ReadPairedCode(settings_, request.receiverId) || code == shown));
    const std::string& who =
        request.receiverName.empty() ? request.peerAddress : request.receiverName;
    if (!authorized) {
        BringToFront();
        SetStatus(Text("host_message_76") + who + Text("host_message_77"));
        return kDecisionCodeRequired;
    }
    // The accepted code is stored for this receiver id, so a later request can pass with it even
    // after the shown code changes.
    StorePairedCode(settings_, request.receiverId, code);
    if (shown != code) {
        hostUi_->SetAccessCode(code);
        NoteAccessCode();
    }
    SetStatus(Text("host_message_78") + request.receiverName + ".");
    StartRequestedCast(request);
    return kDecisionAccepted;
}

bool HostApplication::PostIdentityChange(ReceiverIdentityChange change,
                                         std::optional<StreamRequest> request) {
    // Returns false once the window is gone; the change is then never reviewed.
    return Post(kIdentityChangeMessage,
                std::make_unique<IdentityChangePayload>(std::move(change), std::move(request)));
}

void HostApplication::OnIdentityChange(IdentityChangePayload& payload) {
    // At most one change waits, and a newer one replaces it. A new review opens only when none is
    // on screen.
    waitingReview_.emplace(std::move(payload.change), std::move(payload.request));
    waitingReview_->repeat = std::move(payload.repeat);
    if (!reviewed_) {
        OpenReview();
    }
}

void HostApplication::OpenReview() {
    reviewed_ = waitingReview_->change;
    PublishPadlinkView();
    const ReceiverIdentityChange& change = *reviewed_;
    // A renewed review starts undecided.
    ClearDenial(change.fingerprint);
    BringToFront();
    // An empty previous fingerprint means the device is new, which selects the new-device title
    // and text instead of the changed-identity ones.
    const bool known = !change.previousFingerprint.empty();
    const std::string name =
        waitingReview_->request && !waitingReview_->request->receiverName.empty()
            ? waitingReview_->request->receiverName
            : change.address;
    const std::string body = name + "\n\n" +
                             Text(known ? "device_trust_changed_body" : "device_trust_new_body") +
                             "\n\n" + Text("device_identity_code") + " (SHA-256)\n" +
                             FormatIdentityCode(change.fingerprint);
    hostUi_->dialogs().AskQuestion(
        screens::ShownText::Key(known ? "device_trust_changed" : "device_trust_new"), body,
        [this](bool confirmed) { CloseReview(confirmed); },
        screens::ShownText::Key("device_trust_connect"), screens::ShownText::Key("cancel"));
}

void HostApplication::CloseReview(bool confirmed) {
    // A dialog answer that arrives after shutdown or after the review ended does nothing.
    if (!reviewed_ || closing_) {
        return;
    }
    const ReceiverIdentityChange change = std::move(*reviewed_);
    reviewed_.reset();
    PublishPadlinkView();
    bool saved = false;
    if (confirmed) {
        try {
            AcceptReceiverIdentity(environment_.engineDataDirectory, change);
            saved = true;
            SetStatus(Text("receiver_identity_saved"));
        } catch (const std::exception&) {
            SetStatus(Text("host_trust_failed"));
        }
    } else {
        RecordDenial(change.fingerprint, change.epoch);
    }
    std::optional<IdentityChangePayload> waiting = std::move(waitingReview_);
    waitingReview_.reset();
    // A waiting retry without a request runs only if the same fingerprint was saved. A waiting
    // stream request starts only if address, fingerprint and device id all match the change that
    // was accepted. Otherwise the waiting item is discarded.
    if (saved && waiting && !waiting->request && waiting->repeat &&
        waiting->change.fingerprint == change.fingerprint) {
        waiting->repeat();
    } else if (saved && waiting && waiting->request && waiting->change.address == change.address &&
               waiting->change.fingerprint == change.fingerprint &&
               waiting->change.deviceId == change.deviceId) {
        const StreamRequest& request = *waiting->request;
        receivers_.Select(receivers_.AddOrUpdate(
            {request.receiverName, request.peerAddress, request.receiverId}));
        RefreshReceiverList(request.peerAddress);
        StartRequestedCast(request);
    }
}

void HostApplication::FindReceivers() {
    // Only one search runs at a time. OnSearchResult clears the flag.
    if (searching_) {
        return;
    }
    ReceiverSearchStart window;
    window.warn = [this](std::string_view caption, std::string_view text) {
        hostUi_->ShowMessage(std::string(caption), std::string(text));
    };
    window.showSearching = [this](std::string_view status, std::string_view searchCaption,
                                  std::string_view receiverCaption) {
        SetStatus(std::string(status));
        searching_ = true;
        PublishPadlinkView();
        for (const int id : {kCommandFind, kCommandReceiverField, kCommandManualAddress}) {
            hostUi_->SetCommandEnabled(id, false);
        }
        hostUi_->SetCommandText(kCommandFind, std::string(searchCaption));
        hostUi_->SetCommandText(kCommandManualAddress, std::string(receiverCaption));
    };
    window.startWorker = [this](ReceiverSearchRequest request) {
        // The worker builds its ControlClientContext on its own thread, from settings_ and the
        // data directory.
        return StartWorker(kTaskFindReceivers, [this, request](HostTaskResult& result) {
            const ControlClientContext context(settings_, environment_.engineDataDirectory);
            result.search = SearchReceivers(request, context);
            result.succeeded = result.search->success;
            result.message = result.search->message;
        });
    };
    // StartReceiverSearch decides from the address in the field whether to warn, show the
    // searching state, or start the worker.
    StartReceiverSearch(FieldAddress(), window);
}

void HostApplication::OnSearchResult(const HostTaskResult& result) {
    searching_ = false;
    PublishPadlinkView();
    hostUi_->SetCommandText(kCommandFind, std::nullopt);
    hostUi_->SetCommandText(kCommandManualAddress, std::nullopt);
    // Controls come back only when no stream runs and no cast is starting, since those keep the
    // receiver controls locked.
    if (!EngineStreaming() && !CastInProgress()) {
        for (const int id : {kCommandFind, kCommandReceiverField, kCommandManualAddress}) {
            hostUi_->SetCommandEnabled(id, true);
        }
    }
    if (result.succeeded && result.search) {
        const SavedReceiver* selected = receivers_.Selected();
        // The current selection is kept if there is one. Only an empty selection takes the address
        // suggested by the search.
        const std::string keep = selected != nullptr ? selected->address : std::string();
        for (const auto& found : result.search->receivers) {
            receivers_.AddOrUpdate({found.name, found.address, found.deviceId});
        }
        RefreshReceiverList(keep.empty() ? result.search->selectedAddress : keep);
        receivers_.Save();
    }
    SetStatus(result.message);
}

std::string HostApplication::EngineState() const {
    // Reads the file fresh on every call, unlike engineState_, which holds the value from the last
    // timer poll. Oversized files are cut off at kSmallFileLimit.
    return JsonFieldText(
        platform::ReadFileLimited(environment_.engineDataDirectory / kStatusFile, kSmallFileLimit),
        "state");
}

bool HostApplication::EngineStreaming() const {
    const std::string state = EngineState();
    // A reconnecting engine counts as streaming.
    return state == "streaming" || state == "reconnecting";
}

void HostApplication::RefreshReceiverList(std::string_view selectedAddress) {
    receivers_.SelectAddress(selectedAddress);
    if (hostUi_) {
        hostUi_->SetReceivers(receivers_.Rows(), receivers_.selected());
    }
    PublishPadlinkView();
}

void HostApplication::SelectReceiver(int index) {
    receivers_.Select(index);
    const SavedReceiver* receiver = receivers_.Selected();
    // An index with no receiver changes nothing else. Otherwise the address is saved and the
    // receiver's paired code is loaded into the boxes and into the engine's copy.
    if (receiver == nullptr) {
        return;
    }
    settings_.WriteString("TvAddress", receiver->address);
    hostUi_->SetAccessCode(receivers_.PairedCode());
    NoteAccessCode();
    PublishPadlinkView();
}

std::string HostApplication::FieldAddress() const {
    const std::string text = hostUi_->ReceiverText();
    const SavedReceiver* receiver = receivers_.Selected();
    // While the field still shows the selected row's text, that row's address is returned.
    // Anything typed over it is returned as typed.
    if (receiver != nullptr && text == ReceiverRowText(*receiver)) {
        return receiver->address;
    }
    return text;
}

void HostApplication::SetStatus(std::string text) {
    // Does nothing once the main screen is gone, so it can be called during shutdown.
    if (hostUi_) {
        hostUi_->SetStatus(std::move(text));
    }
}

}  // namespace oru
