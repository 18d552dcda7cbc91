#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/HostMessages.h"
#include "net/ControlClient.h"
#include "net/SavedReceivers.h"
#include "net/StreamRequest.h"
#include "platform/TrayIcon.h"
#include "platform/Window.h"
#include "session/AdvancedSettingsModel.h"
#include "session/GamepadSupport.h"

namespace oru {

class ApplicationSession;
struct CaptureAreaSession;
class HostCamera;
class ReceiverStabilityTest;
struct EngineStatistics;
struct ReceiverTestView;
class HostTick;
class ControlServer;
class EngineSupervisor;
class SteamAudio;
struct EngineStreamSettings;
struct ControlServerContext;
struct GamepadDriverReport;
struct HostGamepad;

namespace android {
class CompanionSetupService;
class HelperPools;
class PadlinkBridge;
}  // namespace android
namespace platform {
class AudioServer;
class InstanceLock;
class SessionEndWatcher;
}  // namespace platform
namespace desktop {
class ShellRuntime;
}
namespace screens {
class HostUi;
class DiagnosticsUi;
class AboutUi;
class AdvancedSettingsUi;
struct TrustedDeviceRow;
class Dialogs;
}  // namespace screens

class SettingsStore;

inline constexpr std::string_view kHostTitle = "ORU Stream Host";
inline constexpr std::int32_t kTrayCommandOpen = 2001;
inline constexpr std::int32_t kTrayCommandCast = 2002;
inline constexpr std::int32_t kTrayCommandStop = 2003;
inline constexpr std::int32_t kTrayCommandExit = 2004;
inline constexpr std::int32_t kTrayCommandNotices = 2005;
inline constexpr std::int32_t kTrayCommandStartWithWindows = 2006;
inline constexpr std::int32_t kCommandLanguageAuto = 1020;
inline constexpr std::int32_t kCommandLanguageIndonesian = 1021;
inline constexpr std::int32_t kCommandLanguageEnglish = 1022;
// The main window's answer to a decision it could not make.
inline constexpr std::int64_t kNoDecision = 0;

using ResourceLookup =
    std::function<std::optional<std::span<const std::uint8_t>>(std::string_view name)>;

// What the application asks of the system; tests replace parts (a headless window, a
// tray icon of their own, a start-up operation that waits for them).
struct HostEnvironment {
    // Throws when no window can be had.
    std::function<std::unique_ptr<platform::Window>(const platform::WindowOptions&)> createWindow;
    ResourceLookup resources;
    // nullptr when the desktop shows no notification-area icons.
    std::function<std::unique_ptr<platform::TrayIcon>(platform::TrayIconOptions,
                                                      platform::TrayIconEvents)>
        createTrayIcon;
    // The start-up operation: the audio outputs, through the streaming engine.
    std::function<std::vector<AudioDevice>()> listAudioDevices;
    // The user's sound server, for muting or routing the PC's sound during a stream; empty:
    // the Host leaves the PC's sound alone.
    std::function<std::unique_ptr<platform::AudioServer>()> openAudioServer;
    // Decides a receiver's stream request on the main thread; kNoDecision when empty.
    std::function<std::int64_t(StreamRequest&)> decideStreamRequest;
    // Where ORU Padlink and the notices file lie: the app directory.
    std::filesystem::path executableDirectory;
    std::filesystem::path engineDataDirectory;
    // Whether SIGTERM, SIGINT and SIGHUP end the session of this application.
    bool watchSessionEnd = true;
    // Whether the control server for receivers runs (on 0.0.0.0 TCP and UDP 48301).
    bool runControlServer = false;
    // Whether ORU Padlink's bridge socket is served (in the runtime folder).
    bool runPadlinkBridge = false;
    // The port of the receivers' control API; tests point it at a simulated receiver.
    std::uint16_t receiverControlPort = kReceiverControlPort;
    // The local network check before a cast towards `target`; CheckLocalNetwork when empty.
    std::function<LocalNetworkStatus(std::string_view target)> checkLocalNetwork;
    // The uinput device, rule file, elevation program and app directory of the gamepad support.
    GamepadSystem gamepad;

    static HostEnvironment FromSystem();
};

// The one application object of the Host process. It owns the long-lived services, the main
// window and its scene, the notification-area icon, the one-second timer and the background
// workers. Everything it shows is touched on the thread that runs Run; other threads report
// through messages to the main window.
class HostApplication {
  public:
    HostApplication(SettingsStore& settings, platform::InstanceLock* instance,
                    HostEnvironment environment = HostEnvironment::FromSystem());
    ~HostApplication();
    HostApplication(const HostApplication&) = delete;
    HostApplication& operator=(const HostApplication&) = delete;

    // Start-up and the message loop; 1 when the main window cannot be created, else the exit
    // code the loop ended with (0).
    int Run(int showCommand);

    // The one dispatcher of user commands; the screen is refreshed after it.
    void HandleCommand(int id, int code);

    // Any thread: posts a message with its payload to the main window. False when the window
    // is gone or going; the payload is then destroyed on the caller's thread.
    bool Post(std::uint32_t message, std::unique_ptr<platform::MessagePayload> payload);

    // Any thread: the main thread's decision on a stream request, or std::nullopt when the
    // window did not answer within `timeout` (the request is then abandoned) or is gone.
    std::optional<std::int64_t> SendStreamRequest(StreamRequest request,
                                                  std::chrono::milliseconds timeout,
                                                  StreamRequest* answered = nullptr);

    // Main thread: a receiver's stream request (1 accepted, 2 code required, 3 busy, 4 not
    // possible); a capability query gets the chosen display and 1.
    std::int64_t DecideStreamRequest(StreamRequest& request);

    // Any thread: hands an identity change to the main thread for the user's review. False
    // when the window is gone.
    bool PostIdentityChange(ReceiverIdentityChange change, std::optional<StreamRequest> request);

    // Starts a background operation of `kind` on a detached thread, unless the window is
    // closing. The operation fills the result; an exception becomes its failure message.
    bool StartWorker(int kind, std::function<void(HostTaskResult&)> operation);

    // Main thread: casting to the selected receiver (HostCast.cpp). StartConnect connects
    // first (and, with `cast`, casts once connected); StartCast casts, connecting first unless
    // `connected` or `replaceStreaming`; StopCast stops the stream on the receiver and here,
    // on a worker (kind 3), unless a stop runs already (the window's Stop, the tray, ORU
    // Padlink, and the status poll when the engine says it stopped).
    void StartConnect(bool cast, std::string launchMode, std::int32_t width, std::int32_t height);
    void StartCast(bool replaceStreaming, std::string launchMode, bool connected,
                   std::int32_t width, std::int32_t height, int kind = kTaskCast);
    void StopCast();
    // The running stream again with the receiver's current settings.
    void ChangeQuality();
    // Asks, then revokes all device access: no connect started before counts any more and a
    // running stream ends.
    void RevokeDeviceAccess();
    // Whether a stream is being started: receivers asking meanwhile hear "busy".
    bool CastInProgress() const;
    std::uint64_t connectGeneration() const { return connectGeneration_; }
    // Whether the streaming engine's process runs; any thread.
    bool engineRunning() const;

    bool effectiveIndonesian() const { return effectiveIndonesian_; }
    bool closing() const { return closing_.load(); }
    std::int32_t pendingWorkers() const { return pendingWorkers_.load(); }
    bool trayIconAdded() const { return trayIconAdded_; }
    // Main thread, for tests and tools: the main screen.
    screens::HostUi* hostUi() { return hostUi_.get(); }
    desktop::ShellRuntime* runtime() { return runtime_.get(); }
    // Main thread, for tests and tools: the diagnostics window, nullptr until it is opened.
    screens::DiagnosticsUi* diagnosticsUi() { return diagnosticsUi_.get(); }
    desktop::ShellRuntime* diagnosticsRuntime() { return diagnosticsRuntime_.get(); }
    const std::vector<AudioDevice>& audioDevices() const { return audioDevices_; }
    // Any thread, for tests and tools: the engine supervisor (the cast's workers launch
    // through it).
    EngineSupervisor& engine() { return *engine_; }
    // Main thread: the capture source chosen in the window, into the settings a stream's
    // worker launches the engine with.
    void FillCaptureSource(EngineStreamSettings& stream) const;
    // Main thread, for tests: the camera window's side; nullptr before it was first opened.
    HostCamera* camera() { return camera_.get(); }
    // The socket ORU Padlink talks to; empty while the bridge does not run.
    std::filesystem::path padlinkSocketPath() const;

    // Main thread: the advanced settings window at `page` (0 General, 1 Audio); an open one
    // turns to that page and comes to the front. A settings file that cannot be read is shown
    // in a message and opens nothing.
    void ShowAdvanced(int page);
    // Main thread, for tests and tools: the open advanced settings window, else nullptr.
    screens::AdvancedSettingsUi* advancedUi() { return advancedUi_.get(); }
    desktop::ShellRuntime* advancedRuntime() { return advancedRuntime_.get(); }
    // Main thread: revokes every device's access at once (the asking was done), drops the
    // waiting review and connects begun before, and stops what ran on that trust; the text to
    // show.
    std::string RevokeDeviceAccessNow();

    // Gamepad support (HostGamepad.cpp). Main thread: the periodic background refresh of the
    // readiness section's gamepad line; whether gamepads are available to a cast. Any thread:
    // the driver as the control server reports it.
    void RefreshGamepadStatus();
    bool GamepadAvailable() const;
    GamepadDriverReport GamepadReport() const;

  private:
    class Mailbox;

    bool CreateMainWindow(int showCommand);
    void AddTrayIcon();
    std::vector<platform::TrayMenuItem> TrayMenu();
    void StartInstanceListener();
    void StopBackgroundListeners();

    void RunLoop();
    void ServeSecondaryWindows();
    std::optional<std::int64_t> OnWindowEvent(const platform::WindowEvent& event);
    std::optional<std::int64_t> OnUserMessage(const platform::UserMessage& message);
    void RedrawWindows();

    void OnClose();
    void OnEndSession();
    void OnTimer();
    void OnTaskResult(HostTaskResult& result);
    void OnTray(const TrayPayload& tray);
    void OnStreamDecision(platform::MessagePayload* payload);
    void DestroyMainWindow();

    void BringToFront();
    void SetLanguage(std::uint32_t preference);
    void ApplyTexts();
    void ToggleStartWithWindows();
    void ShowNotices();
    void OpenPadlink();
    void OpenDiagnostics();
    void OpenAbout();
    void OpenCamera();
    // The advanced settings window's side (HostSettings.cpp).
    std::vector<AdvancedSettingsField> AdvancedFields(const EncoderOptions& encoderOptions);
    std::optional<std::string> SaveAdvanced(const AdvancedSettingsValues& values);
    std::vector<screens::TrustedDeviceRow> TrustedDevices() const;
    void RelabelAdvanced();
    void SetStatus(std::string text);
    void OnIdentityChange(IdentityChangePayload& payload);
    void OpenReview();
    void CloseReview(bool confirmed);
    void ShowPairing();
    void FindReceivers();
    void OnSearchResult(const HostTaskResult& result);
    // The "state" of the engine's status file, "" when there is none.
    std::string EngineState() const;
    // Whether the engine reports a stream running or reconnecting.
    bool EngineStreaming() const;
    void RefreshReceiverList(std::string_view selectedAddress);
    void SelectReceiver(int index);
    // The address in the receiver field: the selected entry's, or what the user typed.
    std::string FieldAddress() const;

    // Casting (HostCast.cpp).
    bool OnCastTaskResult(HostTaskResult& result);
    void OnConnectResult(const HostTaskResult& result);
    void OnCastResult(const HostTaskResult& result);
    void OnStopResult(const HostTaskResult& result);
    void OnWorkerQuestion(WorkerQuestionPayload& payload);
    void OnCastCommand(int id, int code);
    // The receiver controls and the start button as a connect or a cast left them.
    void ShowCastWaiting(bool waiting);
    // Once a second: the window's controls come back 15 s after a stream start.
    void CheckCastDeadline();
    void OnDeviceAccessRevoked();
    // The stop's parts: one runs at a time (false while one does), and the window shows it
    // until its worker reports; StopEngineOnWorker ends the engine alone with that message.
    bool BeginStop();
    void FinishStop(bool started);
    void StopEngineOnWorker(std::string doneMessage);
    // The stream the last accepted receiver request asked for, now started.
    void StartRequestedCast(const StreamRequest& request);
    ControlClientContext ReceiverClientContext() const;

    void RunWorker(int kind, const std::function<void(HostTaskResult&)>& operation);
    void StartControlServer();
    void StopControlServer();
    void CreateEngineSupervisor();
    // The PC's sound (app/HostAudio.cpp): the stream's audio object, the readiness line's
    // output and the Steam speakers' installation from the advanced settings.
    SteamAudio* CreateSteamAudio();
    static std::optional<std::string> AudioOutputName(SettingsStore& settings, SteamAudio* audio,
                                                      const std::vector<AudioDevice>& listed);
    bool SteamSpeakersPresent();
    void InstallSteamSpeakers();
    // The status file's news for the window; returns the engine's state ("" without one).
    std::string PollEngine();
    // A new encoder probe when the display or the encoder settings changed since the last.
    void ProbeEncoderIfDue(bool streaming);
    void OnEncoderProbe(const HostTaskResult& result);
    // The stream sources (HostSources.cpp): the list built anew from the desktop, the
    // selector's notifications (1002) and "Refresh sources" (1003).
    void BuildSources();
    void OnSourceCommand(int code);
    void RefreshSources();
    // The capture area (1004): cleared when set, else chosen on an overlay over the selected
    // monitor, during which the main window takes no input.
    void SelectCaptureArea();
    bool AreaSelectionHoldsInput(const platform::WindowEvent& event) const;
    void ServeAreaSelection();
    // The receiver diagnostics (app/HostDiagnostics.cpp): the audio check, the speaker test
    // and the network test on workers, each shown in the diagnostics window's report area.
    void RunDiagnostic(int command);
    // True when the result was a diagnostic's.
    bool OnDiagnosticResult(const HostTaskResult& result);
    void ShowDiagnosticStatus(std::string text);
    // A new diagnostics window shows which tests still run.
    void ShowDiagnosticsBusy();
    // The three-minute receiver test (command 1015), judged on every status poll.
    void StartReceiverTest();
    void UpdateReceiverTest(const EngineStatistics& statistics);
    void EndReceiverTest(std::string message);
    void ShowReceiverTest(const ReceiverTestView& view);
    // The stream of the desktop a pending test waits for.
    void StartReceiverTestCast();
    // The connection code the window shows changed: remembered for the engine's launch, which
    // runs off the main thread.
    void NoteAccessCode();

    // Gamepad support (HostGamepad.cpp): the setup action of the main window (1037) and the
    // diagnostics window (1011), the uninstall flow, install and uninstall results.
    void CreateGamepadSupport();
    void GamepadSetup(int command);
    void GamepadUninstall(int command);
    bool OnGamepadResult(const HostTaskResult& result);
    void PresentGamepad();
    void RelabelGamepad();
    void ShowGamepadLine(const std::string& text);
    screens::Dialogs& GamepadDialogs(int command);

    // ORU Padlink: the setup service and helper pools, the bridge, the state its status
    // queries read, and the window actions it asks for.
    void CreateAndroidServices();
    void StartPadlinkBridge();
    void StopAndroidServices();
    void PublishPadlinkView();
    void OnPadlinkAction();

    SettingsStore& settings_;
    platform::InstanceLock* instance_;
    HostEnvironment environment_;

    ReceiverList receivers_;
    // The receiver that asked last had to be given a code: its automatic pairing was refused.
    bool receiverNeedsCode_ = false;
    // Connects and casts: the request generation (a late connect result of an older one is
    // dropped), when the window's controls come back during a stream start, a stop running,
    // and the ORU Padlink process that started the current cast (0: none did).
    std::uint64_t connectGeneration_ = 0;
    std::optional<std::chrono::steady_clock::time_point> castDeadline_;
    bool castStopping_ = false;
    // A connect for a cast or a cast worker runs: the window's controls wait for it.
    bool castWaiting_ = false;
    std::string castLaunchMode_ = "desktop";
    std::atomic<std::uint32_t> padlinkCastOwner_{0};
    bool searching_ = false;
    // The command ids of the diagnostics whose workers run.
    std::vector<int> diagnosticsRunning_;
    std::unique_ptr<ReceiverStabilityTest> receiverTest_;
    // The trust review: the request waiting for it (the newest replaces an older one) and the
    // change under review while its dialog is open.
    std::optional<IdentityChangePayload> waitingReview_;
    std::optional<ReceiverIdentityChange> reviewed_;
    std::vector<AudioDevice> audioDevices_;
    bool effectiveIndonesian_;
    // The PC's sound during a stream (app/HostAudio.cpp); made before the engine supervisor,
    // which calls it until it is destroyed. nullptr without a sound server.
    std::unique_ptr<platform::AudioServer> audioServer_;
    std::unique_ptr<SteamAudio> steamAudio_;
    // The application a stream shows and the engine that streams it.
    std::unique_ptr<ApplicationSession> applicationSession_;
    std::unique_ptr<EngineSupervisor> engine_;
    std::mutex accessCodeMutex_;
    std::string accessCode_;

    // What ORU Padlink's status queries see; the main thread refreshes it, the bridge thread
    // reads it.
    struct PadlinkView {
        bool busy = false;       // a stream is being started
        bool activity = false;   // a receiver search or a trust review holds the window
        bool streaming = false;  // a stream runs, so no other may start
        std::string destination;
        std::vector<SavedReceiver> receivers;
    };
    std::unique_ptr<android::CompanionSetupService> companionSetup_;
    std::unique_ptr<android::HelperPools> helperPools_;
    std::unique_ptr<android::PadlinkBridge> padlinkBridge_;
    mutable std::mutex padlinkViewMutex_;
    PadlinkView padlinkView_;
    // The capture area's overlay while it is open.
    std::unique_ptr<CaptureAreaSession> areaSession_;
    // The last state of the engine's status file the one-second poll saw.
    std::string engineState_;

    std::unique_ptr<Mailbox> mailbox_;
    // What the one-second timer must look at again.
    std::unique_ptr<HostTick> tick_;
    std::unique_ptr<desktop::ShellRuntime> runtime_;
    std::unique_ptr<screens::HostUi> hostUi_;
    // The two secondary windows: diagnostics and About. A window's own close button asks
    // from inside its event handling, so it goes once that handling is over.
    std::unique_ptr<desktop::ShellRuntime> diagnosticsRuntime_;
    std::unique_ptr<screens::DiagnosticsUi> diagnosticsUi_;
    bool diagnosticsClosing_ = false;
    std::unique_ptr<desktop::ShellRuntime> aboutRuntime_;
    std::unique_ptr<screens::AboutUi> aboutUi_;
    bool aboutClosing_ = false;
    std::unique_ptr<desktop::ShellRuntime> advancedRuntime_;
    std::unique_ptr<screens::AdvancedSettingsUi> advancedUi_;
    bool advancedClosing_ = false;
    // The last encoder probe's output, for the advanced window's encoder line.
    std::string lastProbeOutput_;

    std::unique_ptr<HostGamepad> gamepad_;

    // The camera window and its run; made when first opened, kept until the Host ends.
    std::unique_ptr<HostCamera> camera_;

    std::unique_ptr<platform::TrayIcon> trayIcon_;
    bool trayIconAdded_ = false;
    std::vector<platform::TrayMenuItem> trayMenu_;

    std::atomic<bool> closing_{false};
    bool exitRequested_ = false;
    std::atomic<bool> serverRunning_{false};
    std::atomic<std::int32_t> pendingWorkers_{0};

    bool timerActive_ = false;
    std::chrono::steady_clock::time_point nextTick_;
    bool quit_ = false;
    int exitCode_ = 0;

    // The control server thread; none when it is not running.
    std::unique_ptr<ControlServer> controlServer_;

    std::atomic<bool> listening_{false};
    std::thread instanceListener_;
    std::atomic<bool> sessionEnded_{false};
    std::unique_ptr<platform::SessionEndWatcher> sessionEndWatcher_;
};

}  // namespace oru
