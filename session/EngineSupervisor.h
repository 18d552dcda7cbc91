#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Starts, watches and stops the streaming engine: one process per stream, started with a
// command line built from the stream settings, kept when a new request would start it with
// exactly the same settings, watched once a second through its "status.json", and stopped
// through its stop semaphore, restoring the display configuration it may have changed.
namespace oru {

namespace platform {
class ChildProcess;
}

inline constexpr const char* kEngineStatusFileName = "status.json";
inline constexpr const char* kEngineControlFileName = "control.json";
inline constexpr const char* kDisplayStateFileName = "display-state.json";
// The engine's stop event: its process id in decimal follows.
inline constexpr std::string_view kEngineStopSemaphorePrefix = "/ORU.Stream.Engine.Stop.";
// The same text in both languages.
inline constexpr const char* kEngineStoppedDuringStartup = "ORU Engine berhenti saat startup";
inline constexpr const char* kEngineErrorStatus = "ENGINE ERROR";
inline constexpr std::string_view kSteamGameModePrefix = "steam_game:";

struct CaptureRegion {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// What a stream asks of the engine, as the cast sequence hands it over.
struct EngineStreamSettings {
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    std::int32_t fps = 60;
    std::int32_t bitrateMbps = 20;
    bool automaticBitrate = false;
    std::string codec = "h264";
    bool hdr = false;
    bool fullRange = false;
    bool playAudioOnPc = false;
    std::int32_t audioChannels = 2;
    std::string audioDevice;  // the engine's id of the PC output whose sound is streamed

    // The capture source: a display wins; otherwise the first of window, process,
    // application and window title that is set.
    std::string captureOutput;
    std::uint64_t captureWindow = 0;
    std::uint32_t captureProcess = 0;
    std::string captureApplication;
    std::string captureWindowTitle;
    std::optional<CaptureRegion> captureRegion;  // part of the display; none = all of it
};

// The user's settings the engine follows, read at each launch.
struct EngineHostSettings {
    bool audioMuted = false;              // "AudioMuted"
    bool showCursor = false;              // "ShowCursor"
    bool steamAudio = false;              // "SteamAudio"
    std::string gamepadBackend = "all";   // "GamepadBackend"
    std::string gamepadProfile = "auto";  // "GamepadProfile"
};

class SettingsStore;
class SteamAudio;

// The settings store's "AudioMuted", "ShowCursor", "SteamAudio" (numbers, missing = off),
// "GamepadBackend" and "GamepadProfile" (texts, missing = "all" and "auto").
EngineHostSettings ReadEngineHostSettings(SettingsStore& settings);

// The bitrate handed to the engine: the stored one, or with automatic bitrate a rate that
// grows with the width and the frame rate, 3 to 100 Mbps.
std::int32_t EngineBitrateMbps(const EngineStreamSettings& settings);

// The text of "control.json".
std::string ControlFileText(bool audioMuted, bool showCursor);

// 0 unless the connection code has 4 characters; then the first 8 bytes of the code's
// SHA-256 as a big-endian number, 1 in place of 0.
std::uint64_t AuthorizationComponent(std::string_view connectionCode);

// The application profile a launch mode uses: "steam_game" for every single game.
std::string ApplicationProfileKey(std::string_view launchMode);

struct EngineLaunchInputs {
    EngineStreamSettings stream;
    EngineHostSettings host;
    std::string encoderSettingsText;  // the whole "encoder-settings.ini"
    std::string connectionCode;
    std::string launchMode;
};

// Everything that changes what the engine does, as one text: equal texts mean a running
// engine can serve the new request unchanged.
std::string LaunchSignature(const EngineLaunchInputs& inputs);

struct EngineFiles {
    std::filesystem::path statusFile;
    std::filesystem::path encoderSettingsFile;
    std::filesystem::path controlFile;
};

// The stream's command line after the program name, switch by switch in the engine's order.
std::vector<std::string> EngineStreamArguments(const EngineStreamSettings& stream,
                                               const EngineHostSettings& host,
                                               const EngineFiles& files,
                                               std::uint64_t sessionToken);

// The stream's one-line summary, for the poll and the advanced window's session row: while
// the engine streams, "1920x1080 / 60 FPS / 20 Mbps / h264" with the rate the receiver asked
// for; otherwise the state's name; "" without a status.
std::string StreamSessionSummary(std::string_view engineStatus);

// The encoder status line: the encoder backend the engine would use and the largest picture
// class it can encode; empty parts when the probe's output does not say.
struct EncoderStatus {
    std::string backend;
    std::string sizeClass;

    bool operator==(const EncoderStatus&) const = default;
};

// Reads the capability line (the output line beginning {"gpu") of an encoder probe.
EncoderStatus DescribeEncoder(std::string_view probeOutput);

// The encoder probe's arguments, with the display when one is chosen.
std::vector<std::string> EncoderProbeArguments(const std::filesystem::path& encoderSettingsFile,
                                               std::string_view captureDisplay);

// What the supervisor needs of the rest of the Host, as callables so that it can be built
// and tested on its own.
struct EngineSupervisorContext {
    // The engine data directory: the runtime copy, status, control and display files.
    std::filesystem::path dataDirectory;
    // Where the engine's runtime files are copied from: the app directory.
    std::filesystem::path runtimeDirectory;
    // "encoder-settings.ini"; its text is part of the launch signature.
    std::filesystem::path encoderSettingsFile;

    // The user-visible text of a key in the current language. Required.
    std::function<std::string(std::string_view key)> text;
    // The Host's connection code. Required.
    std::function<std::string()> connectionCode;
    // The settings the engine follows. Empty: the defaults.
    std::function<EngineHostSettings()> hostSettings;
    // Prepares the application profile of that key; throws with the text to show. Empty:
    // nothing to prepare.
    std::function<void(std::string_view profileKey)> prepareApplication;
    // Closes what was launched for the stream and runs its undo command. Empty: nothing.
    std::function<void()> resetApplication;
    // Whether the application launched for the stream has ended by its rule. Empty: never.
    std::function<bool()> launchedApplicationEnded;
    // The PC's sound during the stream: the output the engine captures, the speakers' format,
    // muting or routing while streaming. nullptr: the engine gets the stream's audioDevice
    // and nothing is muted or routed.
    SteamAudio* audio = nullptr;
};

// The engine's stream statistics, as the engine wrote them.
struct EngineStatistics {
    std::string width, height, fps, codec, targetBitrateMbps, receiverTargetFps, receiverFps,
        encodeMs, packetLossPercent, receiverAvailableMemoryMb, receiverMaxDecoderQueue,
        receiverThermalStatus;
};

enum class EngineWindowAction {
    None,
    StopStream,  // the "Stop streaming" action
};

// What one poll of "status.json" changes in the window. An item without a value stays as
// it is.
struct EngineStatusView {
    bool statusRead = false;  // false: no news, nothing changes
    std::string state;
    std::string sessionSummary;  // the advanced window's session line
    EngineWindowAction action = EngineWindowAction::None;
    std::optional<std::string> streamBadge;  // "" hides it
    std::optional<std::string> statusText;
    std::optional<std::string> statusLine;
    std::optional<std::string> startButton;
    std::optional<bool> settingsLocked;
    std::optional<std::string> receiverTestFailure;  // a running receiver test fails with it
    std::optional<EngineStatistics> statistics;
};

struct EnginePollInput {
    std::chrono::steady_clock::time_point now;
    bool stopInProgress = false;
    bool receiverTestRunning = false;
};

class EngineSupervisor {
  public:
    explicit EngineSupervisor(EngineSupervisorContext context);
    // Stops a running engine.
    ~EngineSupervisor();
    EngineSupervisor(const EngineSupervisor&) = delete;
    EngineSupervisor& operator=(const EngineSupervisor&) = delete;

    // Starts the engine for a stream, or keeps the running one when it was started with the
    // same signature. False with LastEngineError() set when it fails. A streaming engine is
    // only replaced when `replaceStreaming` is set.
    bool LaunchEngine(const EngineStreamSettings& settings, bool replaceStreaming,
                      std::string_view launchMode);
    // Ends the stream's process side; safe when nothing runs.
    void StopEngine();
    bool IsEngineRunning();
    // The same without waiting: a launch or a stop that holds the process at the moment
    // counts as running. For the window's thread, which must not wait for a stop.
    bool MayEngineBeRunning();
    // Writes "control.json" from the current settings; false when it cannot be written.
    bool WriteControlFile();
    EngineStatusView PollEngineStatus(const EnginePollInput& input);

    // The arguments of a new encoder probe when the display or the encoder settings changed
    // since the last one; std::nullopt while streaming or when nothing changed. The caller
    // drops its cached capabilities and runs the probe in the background.
    std::optional<std::vector<std::string>> EncoderProbeDue(std::string_view captureDisplay,
                                                            bool streaming);

    // The stream start in progress (the flag that makes receivers hear "busy"), and its end
    // 15 s after it began.
    void BeginStreamStart(std::chrono::steady_clock::time_point now);
    void EndStreamStart();
    bool IsStreamStartInProgress();

    std::uint64_t SessionToken() const { return sessionToken_.load(); }
    std::string LastEngineError();
    bool IsSteamRouteActive() const { return steamRouteActive_.load(); }
    std::filesystem::path StatusFilePath() const;
    std::filesystem::path ControlFilePath() const;

  private:
    bool Fail(std::string reason);
    bool LaunchLocked(const EngineStreamSettings& settings, bool replaceStreaming,
                      std::string_view launchMode);
    bool CopyRuntime();
    bool StartProcess(const std::vector<std::string>& arguments);
    bool WaitForReady();
    void RestoreDisplay();
    EngineHostSettings HostSettings() const;
    std::string Text(std::string_view key) const;

    EngineSupervisorContext context_;
    std::mutex launchMutex_;
    std::mutex stopMutex_;     // one stop, display restore included, at a time
    std::mutex processMutex_;  // process_ and launchSignature_
    std::unique_ptr<platform::ChildProcess> process_;
    std::string launchSignature_;
    std::mutex controlMutex_;
    std::mutex stateMutex_;  // lastEngineError_ and the stream start
    std::string lastEngineError_;
    std::optional<std::string> encoderProbeSignature_;
    bool streamStartInProgress_ = false;
    std::chrono::steady_clock::time_point streamStartDeadline_{};
    std::atomic<std::uint64_t> sessionToken_{0};
    std::atomic<bool> steamRouteActive_{false};
};

}  // namespace oru
