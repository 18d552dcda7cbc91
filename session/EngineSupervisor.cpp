/*
 * Builds the engine's command line from the stream and host settings, launches and stops one
 * engine process, and turns the engine's JSON status file into what the Host window shows. A
 * launch reads the inputs and derives a signature from them. A running engine with the same
 * signature is kept; otherwise the engine is stopped, copied into the data directory, given a
 * fresh control file and session token, started, and polled until its status says "ready".
 * processMutex_ guards the process and its signature, stateMutex_ guards the error text, the probe
 * signature and the stream-start window, and launchMutex_ and stopMutex_ run launches and stops
 * one at a time. PollEngineStatus is called repeatedly and maps each status state to the window's
 * badge, button, text and lock.
 */
#include "session/EngineSupervisor.h"

#include <algorithm>
#include <array>
#include <exception>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/SettingsStore.h"
#include "base/JsonFields.h"
#include "base/Sha256.h"
#include "platform/File.h"
#include "platform/NamedSemaphore.h"
#include "platform/Process.h"
#include "platform/ReadFileLimited.h"
#include "platform/System.h"
#include "session/EngineProbe.h"
#include "session/SteamAudio.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The connection code is measured in UTF-8 characters, not bytes (see CharacterCount).
constexpr std::size_t kConnectionCodeLength = 4;
constexpr auto kReadyPollInterval = 100ms;
// 60 rounds of 100 ms give the engine roughly 6 s, plus the read time, to report "ready".
constexpr int kReadyPollRounds = 60;
// Used twice when stopping: once for the graceful stop, and again after Terminate.
constexpr auto kStopWait = 3000ms;
constexpr auto kRestoreWait = 8000ms;
constexpr auto kStreamStartWindow = 15s;
constexpr std::uintmax_t kStatusFileLimit = 64 * 1024;
constexpr std::uintmax_t kEncoderSettingsLimit = 64 * 1024;

// The files the engine needs beside it: the engine alone, whose libraries come from the
// system (or are linked in).
std::array<std::string, 1> RuntimeFiles() {
    return {EngineExecutableName()};
}

struct BitrateFactor {
    std::int32_t width;
    std::int32_t factor;
};
// Mbps at 60 fps, for exact widths only; any other width gets kOtherWidthFactor. EngineBitrateMbps
// scales the factor by fps and clamps the result to 3..100.
constexpr BitrateFactor kBitrateFactors[] = {
    {640, 3}, {854, 6}, {1280, 12}, {1920, 20}, {2560, 45},
};
constexpr std::int32_t kOtherWidthFactor = 80;
constexpr std::int32_t kMinimumBitrate = 3;
constexpr std::int32_t kMaximumBitrate = 100;

// Counts every byte that is not a continuation byte. For example, "é" (0xC3 0xA9) counts 1 and
// "ab" counts 2, so a four-character code may be longer than 4 bytes.
std::size_t CharacterCount(std::string_view utf8) {
    std::size_t count = 0;
    for (char byte : utf8) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        count += (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U ? 1 : 0;
    }
    return count;
}

// The whole "encoder-settings.ini", read every second by the probe check: the 49 options
// take under 2 KiB, so anything near the limit is not a settings file.
std::string ReadEncoderSettingsText(const fs::path& file) {
    return platform::ReadFileLimited(file, kEncoderSettingsLimit);
}

// The status file's text; std::nullopt when it cannot be read, is empty, or is larger than any
// status the engine writes (a few hundred bytes).
std::optional<std::string> ReadStatus(const fs::path& file) {
    std::string text = platform::ReadFileLimited(file, kStatusFileLimit);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::string StatusState(const fs::path& file) {
    const std::optional<std::string> status = ReadStatus(file);
    // A missing, empty or oversized status gives an empty state, which matches none of the states
    // the callers compare against.
    return status ? JsonFieldText(*status, "state") : std::string();
}

const char* Flag(bool on) {
    return on ? "1" : "0";
}

// Only one capture source is passed, in this priority: named output, window handle, process id,
// application (with its optional window title), then a title alone. The region is added
// independently of the source.
void AddCaptureSource(const EngineStreamSettings& stream, std::vector<std::string>& arguments) {
    const auto add = [&arguments](const char* name, std::string value) {
        arguments.emplace_back(name);
        arguments.push_back(std::move(value));
    };
    if (!stream.captureOutput.empty()) {
        add("--capture-output", stream.captureOutput);
    } else if (stream.captureWindow != 0) {
        add("--capture-window", std::to_string(stream.captureWindow));
    } else if (stream.captureProcess != 0) {
        add("--capture-process", std::to_string(stream.captureProcess));
    } else if (!stream.captureApplication.empty()) {
        add("--capture-application", stream.captureApplication);
        if (!stream.captureWindowTitle.empty()) {
            add("--capture-window-title", stream.captureWindowTitle);
        }
    } else if (!stream.captureWindowTitle.empty()) {
        add("--capture-window-title", stream.captureWindowTitle);
    }
    if (const auto& region = stream.captureRegion) {
        add("--capture-x", std::to_string(region->x));
        add("--capture-y", std::to_string(region->y));
        add("--capture-width", std::to_string(region->width));
        add("--capture-height", std::to_string(region->height));
    }
}

// Every statistic stays text exactly as the status file holds it; nothing is parsed or
// range-checked here.
EngineStatistics ReadStatistics(std::string_view status) {
    const auto field = [status](std::string_view key) { return JsonFieldText(status, key); };
    return EngineStatistics{
        .width = field("width"),
        .height = field("height"),
        .fps = field("fps"),
        .codec = field("codec"),
        .targetBitrateMbps = field("targetBitrateMbps"),
        .receiverTargetFps = field("receiverTargetFps"),
        .receiverFps = field("receiverFps"),
        .encodeMs = field("encodeMs"),
        .packetLossPercent = field("packetLossPercent"),
        .receiverAvailableMemoryMb = field("receiverAvailableMemoryMb"),
        .receiverMaxDecoderQueue = field("receiverMaxDecoderQueue"),
        .receiverThermalStatus = field("receiverThermalStatus"),
    };
}

// The capability answer is the first output line beginning with {"gpu"; any other lines the engine
// prints before it are skipped.
constexpr std::string_view kCapabilityLineStart = R"({"gpu")";

struct SizeClass {
    std::int32_t width;
    std::int32_t height;
    const char* label;
};
// Ordered from largest to smallest, so the first class that fits both bounds is the largest one.
// For example, a maximum of 4096x2304 gives "4K" and 1920x1200 gives "1080p".
constexpr SizeClass kSizeClasses[] = {
    {7680, 4320, "8K"},  {3840, 2160, "4K"}, {2560, 1440, "1440p"}, {1920, 1080, "1080p"},
    {1280, 720, "720p"}, {854, 480, "480p"}, {640, 360, "360p"},
};

struct BackendName {
    std::string_view backend;
    const char* shown;
};
constexpr BackendName kBackendNames[] = {{"nvenc", "NVENC"}, {"qsv", "Quick Sync"}};
constexpr std::string_view kMediaFoundationSuffix = "_mf";

// Advances from one line start to the next until a line starts with the marker. It returns that
// line without its '\n', or an empty view when no line matches.
std::string_view CapabilityLine(std::string_view output) {
    std::size_t start = 0;
    while (start < output.size() && !output.substr(start).starts_with(kCapabilityLineStart)) {
        const std::size_t next = output.find('\n', start);
        start = next == std::string_view::npos ? output.size() : next + 1;
    }
    const std::string_view rest = output.substr(start);
    return rest.substr(0, rest.find('\n'));
}

std::string ShownBackend(std::string_view backend) {
    for (const BackendName& name : kBackendNames) {
        if (name.backend == backend) {
            return name.shown;
        }
    }
    // Any backend ending in "_mf" is shown as "Media Foundation"; other unknown backends are shown
    // as reported.
    return backend.ends_with(kMediaFoundationSuffix) ? "Media Foundation" : std::string(backend);
}

}  // namespace

// Any state other than "streaming" is returned as is, so a missing state gives "". A streaming
// status reads like "1920x1080 / 60 FPS / 20 Mbps / h264", with the receiver's target fps rather
// than the encoder's.
std::string StreamSessionSummary(std::string_view engineStatus) {
    const auto field = [engineStatus](std::string_view key) {
        return JsonFieldText(engineStatus, key);
    };
    const std::string state = field("state");
    if (state != "streaming") {
        return state;
    }
    return field("width") + "x" + field("height") + " / " + field("receiverTargetFps") + " FPS / " +
           field("targetBitrateMbps") + " Mbps / " + field("codec");
}

EncoderStatus DescribeEncoder(std::string_view probeOutput) {
    const std::string_view line = CapabilityLine(probeOutput);
    // Without a capability line the default EncoderStatus is returned, with no backend and no size
    // class.
    if (line.empty()) {
        return {};
    }
    EncoderStatus status{.backend = ShownBackend(JsonFieldText(line, "backend"))};
    // Missing bounds read as 0, so no class fits and sizeClass keeps its default.
    const std::int32_t maxWidth = JsonFieldInt(line, "maxWidth", 0);
    const std::int32_t maxHeight = JsonFieldInt(line, "maxHeight", 0);
    for (const SizeClass& size : kSizeClasses) {
        if (size.width <= maxWidth && size.height <= maxHeight) {
            status.sizeClass = size.label;
            break;
        }
    }
    return status;
}

std::vector<std::string> EncoderProbeArguments(const std::filesystem::path& encoderSettingsFile,
                                               std::string_view captureDisplay) {
    // Probes always ask for h264 capabilities, whatever codec the stream will use.
    std::vector<std::string> arguments = {"--encoder-capabilities", "--video-codec", "h264",
                                          "--encoder-config", encoderSettingsFile.string()};
    if (!captureDisplay.empty()) {
        arguments.emplace_back("--capture-output");
        arguments.emplace_back(captureDisplay);
    }
    return arguments;
}

EngineHostSettings ReadEngineHostSettings(SettingsStore& settings) {
    // Flags are true for any nonzero DWORD, and a missing value reads as 0 (off). The gamepad
    // strings fall back to the struct's own defaults.
    const auto on = [&settings](std::string_view name) { return settings.ReadDword(name, 0) != 0; };
    const EngineHostSettings defaults;
    return EngineHostSettings{
        .audioMuted = on("AudioMuted"),
        .showCursor = on("ShowCursor"),
        .steamAudio = on("SteamAudio"),
        .gamepadBackend = settings.ReadString("GamepadBackend", defaults.gamepadBackend),
        .gamepadProfile = settings.ReadString("GamepadProfile", defaults.gamepadProfile),
    };
}

// A manual bitrate is passed through unclamped. Automatic example: width 1920 at 120 fps gives
// 20*120/60 = 40; width 640 at 30 fps gives 1, clamped up to 3; width 3840 at 60 fps uses the
// other-width factor and gives 80.
std::int32_t EngineBitrateMbps(const EngineStreamSettings& settings) {
    if (!settings.automaticBitrate) {
        return settings.bitrateMbps;
    }
    std::int64_t factor = kOtherWidthFactor;
    for (const BitrateFactor& entry : kBitrateFactors) {
        if (entry.width == settings.width) {
            factor = entry.factor;
        }
    }
    // Computed in 64 bits, so a large fps cannot overflow before the clamp.
    const std::int64_t rate = factor * settings.fps / 60;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(rate, kMinimumBitrate, kMaximumBitrate));
}

// The volume is always written as 1.0, the same value passed with --audio-volume.
std::string ControlFileText(bool audioMuted, bool showCursor) {
    const auto boolean = [](bool on) { return on ? "true" : "false"; };
    return std::string("{\"audioVolume\":1.0,\"audioMuted\":") + boolean(audioMuted) +
           ",\"showCursor\":" + boolean(showCursor) + "}";
}

// Takes the first 8 bytes of the code's SHA-256, big-endian. 0 marks a code of the wrong length,
// so a digest prefix of zero is mapped to 1. A changed code therefore changes the launch signature
// without the code itself appearing in it.
std::uint64_t AuthorizationComponent(std::string_view connectionCode) {
    if (CharacterCount(connectionCode) != kConnectionCodeLength) {
        return 0;
    }
    const auto digest = Sha256(connectionCode);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(value); ++i) {
        value = (value << 8U) | digest[i];
    }
    return value == 0 ? 1 : value;
}

std::string ApplicationProfileKey(std::string_view launchMode) {
    // Every Steam game launch mode shares the single profile key "steam_game".
    return launchMode.starts_with(kSteamGameModePrefix) ? "steam_game" : std::string(launchMode);
}

// The encoder settings text and the audio device are length-prefixed, so separator characters
// inside them cannot shift the fields that follow. The bitrate is the computed one, so an
// automatic bitrate changes the signature when the fps or width changes.
std::string LaunchSignature(const EngineLaunchInputs& inputs) {
    const EngineStreamSettings& s = inputs.stream;
    const EngineHostSettings& h = inputs.host;
    std::ostringstream text;
    text << s.width << 'x' << s.height << '@' << s.fps << "|bitrate=" << EngineBitrateMbps(s)
         << "|codec=" << s.codec << "|encoder=" << inputs.encoderSettingsText.size() << ':'
         << inputs.encoderSettingsText << (s.hdr ? "|HDR" : "|SDR")
         << (s.fullRange ? "|full" : "|limited") << (s.automaticBitrate ? "|auto" : "|manual")
         << "|audio=" << s.audioDevice.size() << ':' << s.audioDevice << '/' << s.audioChannels
         << "|pc-audio=" << Flag(s.playAudioOnPc) << "|gamepad=" << h.gamepadBackend << '/'
         << h.gamepadProfile << "|display=" << s.captureOutput << "|window=" << s.captureWindow
         << "|process=" << s.captureProcess << "|application=" << s.captureApplication
         << "|title=" << s.captureWindowTitle << "|region=";
    if (s.captureRegion) {
        text << s.captureRegion->x << ',' << s.captureRegion->y << ',' << s.captureRegion->width
             << ',' << s.captureRegion->height;
    } else {
        text << "full";
    }
    text << "|cursor=" << Flag(h.showCursor)
         << "|auth=" << AuthorizationComponent(inputs.connectionCode)
         << "|app=" << inputs.launchMode;
    return text.str();
}

// Always starts with the fixed pairs, the audio, control-file and token pairs, and the optional
// --hdr and --full-range. Then come the capture source and region, and finally the manual-bitrate,
// muted and cursor flags.
std::vector<std::string> EngineStreamArguments(const EngineStreamSettings& stream,
                                               const EngineHostSettings& host,
                                               const EngineFiles& files,
                                               std::uint64_t sessionToken) {
    std::vector<std::string> arguments = {
        "--status-file",
        files.statusFile.string(),
        "--width",
        std::to_string(stream.width),
        "--height",
        std::to_string(stream.height),
        "--fps",
        std::to_string(stream.fps),
        "--bitrate-mbps",
        std::to_string(EngineBitrateMbps(stream)),
        "--video-codec",
        stream.codec,
        "--gamepad-backend",
        host.gamepadBackend,
        "--gamepad-profile",
        host.gamepadProfile,
        "--encoder-config",
        files.encoderSettingsFile.string(),
    };
    if (stream.hdr) {
        arguments.emplace_back("--hdr");
    }
    if (stream.fullRange) {
        arguments.emplace_back("--full-range");
    }
    // Each element of the list is a copy that is then moved into the vector.
    for (std::string argument :
         {std::string("--audio-device"), stream.audioDevice, std::string("--audio-volume"),
          std::string("1.0"), std::string("--audio-channels"), std::to_string(stream.audioChannels),
          std::string("--control-file"), files.controlFile.string(), std::string("--session-token"),
          std::to_string(sessionToken)}) {
        arguments.push_back(std::move(argument));
    }
    AddCaptureSource(stream, arguments);
    if (!stream.automaticBitrate) {
        arguments.emplace_back("--fixed-bitrate");
    }
    if (host.audioMuted) {
        arguments.emplace_back("--audio-muted");
    }
    if (host.showCursor) {
        arguments.emplace_back("--show-cursor");
    }
    return arguments;
}

EngineSupervisor::EngineSupervisor(EngineSupervisorContext context)
    : context_(std::move(context)) {}

// Destroying the supervisor stops its engine and restores the display before the object goes away.
EngineSupervisor::~EngineSupervisor() {
    StopEngine();
}

std::filesystem::path EngineSupervisor::StatusFilePath() const {
    return context_.dataDirectory / kEngineStatusFileName;
}

std::filesystem::path EngineSupervisor::ControlFilePath() const {
    return context_.dataDirectory / kEngineControlFileName;
}

std::string EngineSupervisor::Text(std::string_view key) const {
    return context_.text(key);
}

EngineHostSettings EngineSupervisor::HostSettings() const {
    return context_.hostSettings ? context_.hostSettings() : EngineHostSettings{};
}

std::string EngineSupervisor::LastEngineError() {
    std::lock_guard lock(stateMutex_);
    return lastEngineError_;
}

bool EngineSupervisor::Fail(std::string reason) {
    std::lock_guard lock(stateMutex_);
    lastEngineError_ = std::move(reason);
    return false;
}

// Holds launchMutex_ for the whole launch, including the wait for "ready". Any exception escaping
// the launch becomes a false return, with its message kept as the last engine error.
bool EngineSupervisor::LaunchEngine(const EngineStreamSettings& settings, bool replaceStreaming,
                                    std::string_view launchMode) {
    std::lock_guard launchLock(launchMutex_);
    try {
        return LaunchLocked(settings, replaceStreaming, launchMode);
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
}

bool EngineSupervisor::LaunchLocked(const EngineStreamSettings& settings, bool replaceStreaming,
                                    std::string_view launchMode) {
    const std::string code = context_.connectionCode();
    if (CharacterCount(code) != kConnectionCodeLength) {
        return Fail(Text("host_message_83"));
    }
    const EngineHostSettings host = HostSettings();
    EngineStreamSettings stream = settings;
    // The device is resolved before the signature is taken, so the signature matches the device
    // actually passed to the engine.
    if (context_.audio) {
        stream.audioDevice = context_.audio->EffectiveAudioDeviceId(settings.playAudioOnPc);
    }
    const std::string signature = LaunchSignature({
        .stream = stream,
        .host = host,
        .encoderSettingsText = ReadEncoderSettingsText(context_.encoderSettingsFile),
        .connectionCode = code,
        .launchMode = std::string(launchMode),
    });
    // A running engine with an equal signature is reused as is. A different one is refused while
    // it is streaming, unless replaceStreaming allows stopping it.
    if (IsEngineRunning()) {
        {
            std::lock_guard lock(processMutex_);
            if (signature == launchSignature_) {
                return true;
            }
        }
        if (!replaceStreaming && StatusState(StatusFilePath()) == "streaming") {
            return Fail(Text("host_message_84"));
        }
    }
    // Runs even when no engine exists, because StopEngine also resets the application and ends the
    // stream audio.
    StopEngine();

    std::uint64_t token = 0;
    // A failed random read and a zero token are both refused.
    if (!platform::RandomBytes({reinterpret_cast<std::uint8_t*>(&token), sizeof(token)}) ||
        token == 0) {
        return Fail("Cannot generate secure session token");
    }
    sessionToken_.exchange(token);

    if (context_.prepareApplication) {
        context_.prepareApplication(ApplicationProfileKey(launchMode));
    }
    // Steam audio routing applies only when it is enabled and the audio is not also played on the
    // PC.
    steamRouteActive_ = host.steamAudio && !settings.playAudioOnPc;
    if (context_.audio) {
        context_.audio->SetStreamFlags(steamRouteActive_, settings.playAudioOnPc);
        if (steamRouteActive_ && !context_.audio->SetSteamSpeakersFormat(settings.audioChannels)) {
            return Fail(Text("steam_audio_format_failed"));
        }
    }

    if (!CopyRuntime()) {
        return false;
    }
    if (!WriteControlFile()) {
        return Fail(Text("host_message_86") + kEngineControlFileName);
    }
    std::error_code ignored;
    // Removing the old status file keeps WaitForReady from seeing a stale "ready" left by an
    // earlier engine.
    fs::remove(StatusFilePath(), ignored);

    const EngineFiles files{
        .statusFile = StatusFilePath(),
        .encoderSettingsFile = context_.encoderSettingsFile,
        .controlFile = ControlFilePath(),
    };
    if (!StartProcess(EngineStreamArguments(stream, host, files, token))) {
        return false;
    }
    // If the engine never reports ready it keeps running, but launchSignature_ stays empty from
    // StopEngine. The next launch therefore restarts it instead of reusing it.
    if (!WaitForReady()) {
        return false;
    }
    // The signature is recorded only once the engine has reported ready.
    std::lock_guard lock(processMutex_);
    launchSignature_ = signature;
    return true;
}

// The engine runs from the data directory, so it is copied there from the runtime directory and
// replaces any older copy on each launch.
bool EngineSupervisor::CopyRuntime() {
    std::error_code error;
    fs::create_directories(context_.dataDirectory, error);
    if (error) {
        return Fail(Text("host_message_87") + error.message());
    }
    for (const std::string& name : RuntimeFiles()) {
        error = platform::CopyFileReplacing(context_.runtimeDirectory / name,
                                            context_.dataDirectory / name);
        if (error) {
            return Fail(Text("host_message_86") + name + ": " + error.message());
        }
    }
    return true;
}

// A start failure surfaces as std::system_error from ChildProcess. The new process is published
// under processMutex_; StopEngine has already cleared the previous one.
bool EngineSupervisor::StartProcess(const std::vector<std::string>& arguments) {
    try {
        auto started = std::make_unique<platform::ChildProcess>(
            context_.dataDirectory / EngineExecutableName(), arguments, context_.dataDirectory);
        std::lock_guard lock(processMutex_);
        process_ = std::move(started);
        return true;
    } catch (const std::system_error& error) {
        return Fail(Text("host_message_88") + error.code().message());
    }
}

// The status is checked before the liveness check, so an engine that wrote "ready" and then exited
// still counts as ready for this round.
bool EngineSupervisor::WaitForReady() {
    for (int round = 0; round < kReadyPollRounds; ++round) {
        if (StatusState(StatusFilePath()) == "ready") {
            return true;
        }
        if (!IsEngineRunning()) {
            return Fail(kEngineStoppedDuringStartup);
        }
        std::this_thread::sleep_for(kReadyPollInterval);
    }
    // The engine stays under our ownership; the next StopEngine ends it.
    return Fail(Text("host_message_89"));
}

// Asks the engine to stop through a named semaphore built from the prefix and its pid, waiting up
// to 3 s. If that times out it terminates the engine, waits 3 s more and removes the semaphore.
// processMutex_ may be held for about 6 s meanwhile.
void EngineSupervisor::StopEngine() {
    if (context_.resetApplication) {
        context_.resetApplication();
    }
    if (context_.audio) {
        context_.audio->EndStreamAudio();
    }
    // Stops follow one another, so a launch that stops first never starts its engine while an
    // earlier stop still restores the display.
    std::lock_guard stopLock(stopMutex_);
    {
        std::lock_guard lock(processMutex_);
        if (!process_) {
            return;
        }
        if (process_->IsRunning()) {
            const std::string stopName =
                std::string(kEngineStopSemaphorePrefix) + std::to_string(process_->pid());
            platform::PostNamedSemaphore(stopName);
            if (!process_->WaitFor(kStopWait)) {
                process_->Terminate();
                process_->WaitFor(kStopWait);
                // A killed engine could not remove its stop semaphore itself.
                platform::RemoveNamedSemaphore(stopName);
            }
        }
        process_.reset();
        // Clearing the signature means no later launch can match a process that no longer exists.
        launchSignature_.clear();
    }
    // The process is gone: the running check (asked for every discovery answer) need not wait
    // for a restore that may take 8 s.
    RestoreDisplay();
}

// Runs only when the display state file exists. The engine copy is started with --restore-display,
// given 8 s, then terminated. This runs under stopMutex_ but not processMutex_.
void EngineSupervisor::RestoreDisplay() {
    const fs::path displayState = context_.dataDirectory / kDisplayStateFileName;
    std::error_code error;
    if (!fs::exists(displayState, error)) {
        return;
    }
    try {
        platform::ChildProcess restore(context_.dataDirectory / EngineExecutableName(),
                                       {"--restore-display", displayState.string()},
                                       context_.dataDirectory);
        if (!restore.WaitFor(kRestoreWait)) {
            restore.Terminate();
        }
    } catch (const std::system_error&) {
        // Without the engine copy there is nothing that could restore the display.
    }
}

bool EngineSupervisor::IsEngineRunning() {
    std::lock_guard lock(processMutex_);
    return process_ && process_->IsRunning();
}

// When processMutex_ is busy, for example during a stop, this answers "may be running" at once
// instead of blocking the caller.
bool EngineSupervisor::MayEngineBeRunning() {
    std::unique_lock lock(processMutex_, std::try_to_lock);
    return !lock.owns_lock() || (process_ && process_->IsRunning());
}

// The create_directories error is ignored; only the outcome of the atomic replace decides the
// result.
bool EngineSupervisor::WriteControlFile() {
    const EngineHostSettings host = HostSettings();
    std::lock_guard lock(controlMutex_);
    std::error_code error;
    fs::create_directories(context_.dataDirectory, error);
    return platform::ReplaceFileAtomically(ControlFilePath(),
                                           ControlFileText(host.audioMuted, host.showCursor)) ==
           platform::FileReplaceResult::Replaced;
}

// Returns probe arguments only when not streaming and when the display or encoder settings text
// changed since the last probe. The new signature is stored before the probe runs, so the same
// inputs are not probed again even if that probe fails.
std::optional<std::vector<std::string>> EngineSupervisor::EncoderProbeDue(
    std::string_view captureDisplay, bool streaming) {
    if (streaming) {
        return std::nullopt;
    }
    const std::string signature =
        std::string(captureDisplay) + "|" + ReadEncoderSettingsText(context_.encoderSettingsFile);
    std::lock_guard lock(stateMutex_);
    if (encoderProbeSignature_ == signature) {
        return std::nullopt;
    }
    encoderProbeSignature_ = signature;
    return EncoderProbeArguments(context_.encoderSettingsFile, captureDisplay);
}

// Opens a 15 s window during which "ready" and "stopped" statuses do not reset the window to its
// idle state.
void EngineSupervisor::BeginStreamStart(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(stateMutex_);
    streamStartInProgress_ = true;
    streamStartDeadline_ = now + kStreamStartWindow;
}

void EngineSupervisor::EndStreamStart() {
    std::lock_guard lock(stateMutex_);
    streamStartInProgress_ = false;
}

bool EngineSupervisor::IsStreamStartInProgress() {
    std::lock_guard lock(stateMutex_);
    return streamStartInProgress_;
}

// An unreadable status returns the default view with statusRead false. The order of checks is:
// audio update, a stop when the status says "stopped" but the process is still alive (unless a
// stop is already underway), a stop when the launched application has ended, then the per-state
// fields.
EngineStatusView EngineSupervisor::PollEngineStatus(const EnginePollInput& input) {
    EngineStatusView view;
    const std::optional<std::string> status = ReadStatus(StatusFilePath());
    if (!status) {
        return view;
    }
    view.statusRead = true;
    view.state = JsonFieldText(*status, "state");
    view.sessionSummary = StreamSessionSummary(*status);
    if (context_.audio) {
        // An audio failure text from the update becomes the status line; a later "error" or
        // "reconnecting" state can overwrite it.
        if (auto failure = context_.audio->UpdateStreamAudio(view.state, IsEngineRunning())) {
            view.statusLine = std::move(failure);
        }
    }

    if (!input.stopInProgress && view.state == "stopped" && IsEngineRunning()) {
        view.action = EngineWindowAction::StopStream;
        return view;
    }
    if (context_.launchedApplicationEnded && context_.launchedApplicationEnded()) {
        view.action = EngineWindowAction::StopStream;
        return view;
    }

    const std::string message = JsonFieldText(*status, "message");
    if (view.state == "streaming") {
        EndStreamStart();
        view.streamBadge = Text("host_message_161");
        view.statusText = Text("host_ui_streaming");
        view.settingsLocked = true;
        view.statistics = ReadStatistics(*status);
    } else if (view.state == "error") {
        EndStreamStart();
        view.streamBadge = "";
        view.startButton = Text("host_ui_start");
        view.statusText = kEngineErrorStatus;
        view.statusLine = message;
        view.settingsLocked = false;
        if (input.receiverTestRunning) {
            view.receiverTestFailure = Text("host_message_164");
        }
    } else if (view.state == "reconnecting") {
        EndStreamStart();
        view.streamBadge = "";
        view.settingsLocked = true;
        view.statusText = Text("host_message_166");
        view.startButton = Text("host_message_165");
        view.statusLine = message.empty() ? Text("host_message_167") : message;
    } else if (view.state == "ready" || view.state == "stopped") {
        if (input.receiverTestRunning) {
            view.receiverTestFailure = Text("host_message_168");
        }
        std::lock_guard lock(stateMutex_);
        // Inside the stream-start window the view returns without the idle fields set. A status
        // read after the deadline clears the window.
        if (streamStartInProgress_ && input.now < streamStartDeadline_) {
            return view;
        }
        streamStartInProgress_ = false;
        view.streamBadge = "";
        view.settingsLocked = false;
        view.startButton = Text("host_ui_start");
        view.statusText = Text("host_ui_ready");
        if (!message.empty()) {
            view.statusLine = message;
        }
    }
    // An unknown state leaves every window field at the view's defaults.
    return view;
}

}  // namespace oru
