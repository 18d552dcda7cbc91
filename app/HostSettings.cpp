/*
 * Builds the advanced settings window's rows and opens, reuses or replaces that window, then
 * carries out its save and its trusted-device list. Rows come from the settings store, the audio
 * outputs the engine listed, a size-capped read of the engine's status file, the main window's
 * gamepad line, the local address routed toward the selected receiver and the last encoder probe.
 * ShowAdvanced wires the save, trusted-devices and revoke actions into the window, and
 * RelabelAdvanced rebuilds the rows after a language change. advancedClosing_ marks a window asked
 * to close but not yet destroyed; the next ShowAdvanced replaces it and RelabelAdvanced skips it.
 */
#include <algorithm>
#include <stdexcept>

#include "app/HostApplication.h"
#include "app/SecondaryWindows.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "app/UiLanguage.h"
#include "net/DeviceAuthorization.h"
#include "net/Discovery.h"
#include "net/TlsIdentity.h"
#include "platform/Network.h"
#include "platform/ReadFileLimited.h"
#include "screens/AdvancedSettingsUi.h"
#include "screens/HostUi.h"
#include "session/AdvancedSettingsRows.h"
#include "session/EncoderSettings.h"
#include "session/EngineSupervisor.h"

// The advanced settings window's side of the application: what its rows are made of, what
// its save writes, and the trusted devices it lists and revokes.
namespace oru {
namespace {

constexpr std::string_view kStatusFile = "status.json";
// "status.json" is a few hundred bytes.
constexpr std::uintmax_t kStatusLimit = 64 * 1024;
// Used both as the default for AudioDeviceId and as the fallback when the chosen output is no
// longer listed.
constexpr std::string_view kWindowsDefaultOutput = "default";

std::string EncoderLine(std::string_view probeOutput) {
    const EncoderStatus status = DescribeEncoder(probeOutput);
    // Backend and size class are joined by a separator only when both are present. With one empty
    // the other is returned alone, and with both empty the result is empty.
    if (status.backend.empty() || status.sizeClass.empty()) {
        return status.backend + status.sizeClass;
    }
    return status.backend + " \xC2\xB7 " + status.sizeClass;
}

}  // namespace

std::vector<AdvancedSettingsField> HostApplication::AdvancedFields(
    const EncoderOptions& encoderOptions) {
    AdvancedFieldSources sources{
        .text = [](std::string_view key) { return std::string(Text(key)); }, .settings = settings_};
    sources.language = LoadUiLanguage();
    sources.audioDevices = audioDevices_;
    // A chosen output the engine no longer lists is not what it would capture.
    const std::string chosen =
        settings_.ReadString("AudioDeviceId", std::string(kWindowsDefaultOutput));
    // Example: AudioDeviceId names an id absent from audioDevices_, so the row shows "default"; an
    // unset value reads as "default" too.
    const bool listed = std::any_of(audioDevices_.begin(), audioDevices_.end(),
                                    [&chosen](const AudioDevice& d) { return d.id == chosen; });
    sources.capturedAudioDevice = listed ? chosen : std::string(kWindowsDefaultOutput);
    sources.engineStatus =
        platform::ReadFileLimited(environment_.engineDataDirectory / kStatusFile, kStatusLimit);
    // Without the main window, the gamepad status and host address keep their defaults.
    if (hostUi_) {
        // This is the text currently drawn on the main window's gamepad line, which may be an
        // install message rather than a presentation.
        sources.gamepadStatus =
            runtime_->scene().At(hostUi_->NodeOf(screens::HostUiPart::GamepadState)).text;
        // The address the PC has toward the selected receiver; asking sends nothing.
        if (const auto receiver = platform::ParseIpv4(FieldAddress())) {
            if (const auto local =
                    platform::RoutedLocalAddress({*receiver, kReceiverDiscoveryPort})) {
                sources.hostAddress = platform::FormatIpv4(*local);
            }
        }
    }
    sources.encoderStatus = EncoderLine(lastProbeOutput_);
    sources.encoderOptions = encoderOptions;
    return BuildAdvancedFields(sources);
}

void HostApplication::ShowAdvanced(int page) {
    if (closing_) {
        return;
    }
    // A window that is open and not closing only switches page and comes to the front.
    if (advancedRuntime_ && !advancedClosing_) {
        advancedUi_->ShowPage(page);
        ShowInFront(*advancedRuntime_);
        return;
    }
    EncoderOptions options;
    try {
        // The settings file is loaded before any window is created, so a damaged file leaves
        // nothing half-built.
        options = LoadEncoderSettings(environment_.engineDataDirectory / kEncoderSettingsFileName);
    } catch (const std::exception& error) {
        // A file the window cannot show correctly is not shown at all.
        BringToFront();
        hostUi_->ShowMessage(std::string(kHostTitle), std::string(error.what()));
        return;
    }
    if (advancedRuntime_) {
        // Asked to close and not yet gone: it goes now, and a new one opens.
        advancedUi_.reset();
        advancedRuntime_.reset();
        advancedClosing_ = false;
    }
    advancedRuntime_ = CreateHiddenRuntime(environment_, screens::AdvancedSettingsWindowOptions());
    // If the runtime cannot be created, nothing opens and no message is shown.
    if (!advancedRuntime_) {
        return;
    }
    screens::AdvancedSettingsActions actions;
    actions.save = [this](const AdvancedSettingsValues& values) { return SaveAdvanced(values); };
    actions.trustedDevices = [this] { return TrustedDevices(); };
    actions.revokeAll = [this] { return RevokeDeviceAccessNow(); };
    advancedUi_ = std::make_unique<screens::AdvancedSettingsUi>(
        *advancedRuntime_, AdvancedFields(options), page, std::move(actions));
    advancedRuntime_->SetMessageHook(
        [this](const platform::WindowEvent& event) { return advancedUi_->PreviewEvent(event); });
    // Closing only marks the window; it stays alive until a later ShowAdvanced replaces it.
    advancedRuntime_->SetCloseHandler([this] { advancedClosing_ = true; });
    ShowInFront(*advancedRuntime_);
}

// Returns the error text of a failed save, or std::nullopt when every write went through.
std::optional<std::string> HostApplication::SaveAdvanced(const AdvancedSettingsValues& values) {
    AdvancedSaveActions actions;
    actions.text = [](std::string_view key) { return std::string(Text(key)); };
    actions.steamSpeakersPresent = [this] { return SteamSpeakersPresent(); };
    actions.installSteamSpeakers = [this] { InstallSteamSpeakers(); };
    const std::filesystem::path directory = environment_.engineDataDirectory;
    actions.saveEncoderSettings = [directory](const EncoderOptions& options) {
        SaveEncoderSettings(options, directory);
    };
    actions.writeString = [this](std::string_view name, std::string_view value) {
        settings_.WriteString(name, value);
    };
    actions.writeNumber = [this](std::string_view name, std::uint32_t value) {
        settings_.WriteDword(name, value);
    };
    // A language change applies immediately: the stored language, the Indonesian flag and every
    // window text are updated.
    actions.applyLanguage = [this](int language) {
        ExchangeUiLanguage(static_cast<std::uint32_t>(language));
        effectiveIndonesian_ = IsIndonesianUi();
        ApplyTexts();
    };
    try {
        SaveAdvancedSettings(values, actions);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    if (hostUi_) {
        // The main window's audio label is refreshed only after a successful save.
        hostUi_->SetAudioDevice(AudioOutputName(settings_, steamAudio_.get(), audioDevices_));
    }
    return std::nullopt;
}

void HostApplication::RelabelAdvanced() {
    if (!advancedUi_ || advancedClosing_) {
        return;
    }
    // The title changes even when the file load below fails and the rows keep their old labels.
    advancedRuntime_->window().SetTitle(Text("advanced_settings"));
    try {
        advancedUi_->Relabel(AdvancedFields(
            LoadEncoderSettings(environment_.engineDataDirectory / kEncoderSettingsFileName)));
    } catch (const std::exception&) {
        // The rows keep their labels; the next opening reports what is wrong with the file.
    }
}

std::vector<screens::TrustedDeviceRow> HostApplication::TrustedDevices() const {
    const std::filesystem::path& directory = environment_.engineDataDirectory;
    std::vector<screens::TrustedDeviceRow> rows;
    // Each approved fingerprint becomes a row named after the first saved receiver whose pinned
    // code matches. A fingerprint matched by no receiver keeps an empty deviceId and name. Store
    // errors propagate to the caller.
    for (const std::string& fingerprint : ApprovedFingerprints(directory)) {
        screens::TrustedDeviceRow row{
            .deviceId = {}, .name = {}, .identityCode = FormatIdentityCode(fingerprint)};
        for (const SavedReceiver& receiver : receivers_.receivers()) {
            if (!receiver.deviceId.empty() &&
                PinnedFingerprint(directory, receiver.deviceId) == fingerprint) {
                row.deviceId = receiver.deviceId;
                row.name = receiver.name.empty() ? receiver.address : receiver.name;
                break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace oru
