/*
 * Builds the full field list the advanced window opens with, page by page in a fixed order:
 * general, audio, video, input, network, applications, then the encoder status and the encoder
 * option fields. Editable values come from the settings store with a fallback for each setting,
 * while informational rows carry status or help text. The keys written here are the names the
 * model's save writes back, so a key renamed on one side must also change on the other.
 */
#include "session/AdvancedSettingsRows.h"

#include <array>
#include <span>
#include <utility>

#include "app/SettingsStore.h"
#include "session/EngineSupervisor.h"

namespace oru {
namespace {

// Stored switch text; "1" is the value the save turns into the number 1.
constexpr std::string_view kSwitchOff = "0";
constexpr std::string_view kSwitchOn = "1";

struct FixedChoice {
    std::string_view value;
    std::string_view label;
};

// The language choices name each language in its own words, so they stay fixed; only the
// automatic entry is translated.
constexpr std::array<FixedChoice, 2> kNamedLanguages = {{
    {"1", "Bahasa Indonesia"},
    {"2", "English"},
}};

// The first string of each pair is the stored value; the second is only its label.
constexpr std::array<FixedChoice, 3> kGamepadBackends = {{
    {"all", "Auto (Virtual HID / ViGEmBus)"},
    {"vigem", "ViGEmBus"},
    {"virtualhid", "Virtual HID Broker"},
}};

// Listed in display order; the save refuses every profile after the first three when the backend
// is "vigem".
constexpr std::array<FixedChoice, 8> kGamepadProfiles = {{
    {"auto", "Auto"},
    {"x360", "Xbox 360"},
    {"ds4", "DualShock 4"},
    {"ds5", "DualSense (Virtual HID)"},
    {"switch", "Switch Pro (Virtual HID)"},
    {"generic", "Generic (Virtual HID)"},
    {"xone", "Xbox One (Virtual HID)"},
    {"xseries", "Xbox Series (Virtual HID)"},
}};

// Each value becomes both the section of that profile's rows and the middle part of their keys;
// the first entry is the starting selection.
constexpr std::array<FixedChoice, 3> kApplicationProfiles = {{
    {"desktop", "Desktop"},
    {"steam_big_picture", "Steam Big Picture"},
    {"steam_game", "Steam game"},
}};

// Used for the two switch-like profile rows, which are stored as text rather than numbers.
constexpr std::array<FixedChoice, 2> kDisabledEnabled = {{
    {"0", "Disabled"},
    {"1", "Enabled"},
}};

// One stored field of an application profile: "App_<profile>_<name>".
struct ProfileRow {
    // The key suffix; "exit_timeout" makes the key end in "_exit_timeout", and that ending is what
    // triggers the range check.
    std::string_view name;
    std::string_view label;
    std::string_view absent;  // what an unset value reads as
    bool disabledEnabled;     // a "0"/"1" choice instead of free text
};

// Seven rows for each of three profiles make 21 application fields, e.g.
// "App_steam_game_exit_timeout", which reads "5" when unset.
constexpr std::array<ProfileRow, 7> kProfileRows = {{
    {"working_directory", "Working directory", "", false},
    {"prep_command", "Prep command", "", false},
    {"undo_command", "Undo command", "", false},
    {"detached_command", "Detached command", "", false},
    {"wait_all", "Wait for child processes", "1", true},
    {"auto_detach", "Auto detach", "1", true},
    {"exit_timeout", "Exit timeout", "5", false},
}};

// Switch settings with their stored default; a stored non-zero number is on.
struct SwitchSetting {
    std::string_view name;
    // The number ReadDword returns when the setting is unset: MinimizeToTray starts on and the
    // others start off.
    std::uint32_t absent;
};

constexpr SwitchSetting kMinimizeToTray{"MinimizeToTray", 1};
constexpr SwitchSetting kSteamAudio{"SteamAudio", 0};
constexpr SwitchSetting kAudioMuted{"AudioMuted", 0};
constexpr SwitchSetting kShowCursor{"ShowCursor", 0};

constexpr std::string_view kSteamSpeakers = "Steam Streaming Speakers";

// Converts the fixed views into the owned strings that AdvancedSettingsChoice holds.
std::vector<AdvancedSettingsChoice> Choices(std::span<const FixedChoice> fixed) {
    std::vector<AdvancedSettingsChoice> choices;
    for (const FixedChoice& choice : fixed) {
        choices.push_back({std::string(choice.value), std::string(choice.label)});
    }
    return choices;
}

// Leaves section empty, which IsVisible treats as visible on every page, unless a caller sets a
// section afterwards.
AdvancedSettingsField Row(AdvancedPage page, std::string_view key, std::string label,
                          std::vector<AdvancedSettingsChoice> choices, std::string value) {
    AdvancedSettingsField field;
    field.page = page;
    field.key = key;
    field.label = std::move(label);
    field.choices = std::move(choices);
    field.value = std::move(value);
    return field;
}

// Informational rows have no choices, and the model skips them in validation and submission.
AdvancedSettingsField Informational(AdvancedPage page, std::string_view key, std::string label,
                                    std::string value) {
    AdvancedSettingsField field = Row(page, key, std::move(label), {}, std::move(value));
    field.informational = true;
    return field;
}

// Texts and stored switches for the rows of the fixed pages.
class RowBuilder {
  public:
    // Keeps a reference, so `sources` must outlive the builder, as it does inside
    // BuildAdvancedFields.
    explicit RowBuilder(const AdvancedFieldSources& sources) : sources_(sources) {}

    std::string Text(std::string_view key) const { return sources_.text(key); }

    // A stored number as the window's Off/On pair ("0" "hdr_off", "1" "hdr_on").
    AdvancedSettingsField Switch(AdvancedPage page, const SwitchSetting& setting,
                                 std::string label) const {
        // Any non-zero stored number counts as on, e.g. a stored 7 shows as "1", and saving then
        // writes it back as 1.
        const bool on = sources_.settings.ReadDword(setting.name, setting.absent) != 0;
        return Row(
            page, setting.name, std::move(label),
            {{std::string(kSwitchOff), Text("hdr_off")}, {std::string(kSwitchOn), Text("hdr_on")}},
            std::string(on ? kSwitchOn : kSwitchOff));
    }

  private:
    const AdvancedFieldSources& sources_;
};

void AddGeneral(const AdvancedFieldSources& sources, const RowBuilder& rows,
                std::vector<AdvancedSettingsField>& fields) {
    // The automatic entry "0" comes first, then the fixed named languages "1" and "2", which are
    // the numbers the save maps to stored language texts.
    std::vector<AdvancedSettingsChoice> languages = {{"0", rows.Text("automatic")}};
    for (AdvancedSettingsChoice& named : Choices(kNamedLanguages)) {
        languages.push_back(std::move(named));
    }
    // The current language number is shown as its decimal text, e.g. 2 selects the choice "2".
    fields.push_back(Row(AdvancedPage::General, "Language", rows.Text("language"),
                         std::move(languages), std::to_string(sources.language)));
    fields.push_back(rows.Switch(AdvancedPage::General, kMinimizeToTray, rows.Text("windows_37")));
}

void AddAudio(const AdvancedFieldSources& sources, const RowBuilder& rows,
              std::vector<AdvancedSettingsField>& fields) {
    // The "default" choice comes first; each device offers its id as the value and its name as the
    // label.
    std::vector<AdvancedSettingsChoice> outputs = {{"default", rows.Text("windows_20")}};
    for (const AudioDevice& device : sources.audioDevices) {
        outputs.push_back({device.id, device.name});
    }
    fields.push_back(Row(AdvancedPage::Audio, "AudioDeviceId", rows.Text("windows_19"),
                         std::move(outputs), sources.capturedAudioDevice));
    fields.push_back(Informational(AdvancedPage::Audio, "receiver_audio",
                                   rows.Text("stream_settings"), rows.Text("stream_managed_tv")));
    // The same name labels both the switch and the help line below it.
    fields.push_back(rows.Switch(AdvancedPage::Audio, kSteamAudio, std::string(kSteamSpeakers)));
    fields.push_back(Informational(AdvancedPage::Audio, "steam_audio_help",
                                   std::string(kSteamSpeakers), rows.Text("steam_audio_help")));
    fields.push_back(rows.Switch(AdvancedPage::Audio, kAudioMuted, rows.Text("mute_stream")));
}

void AddVideo(const AdvancedFieldSources& sources, const RowBuilder& rows,
              std::vector<AdvancedSettingsField>& fields) {
    fields.push_back(rows.Switch(AdvancedPage::Video, kShowCursor, rows.Text("windows_38")));
    fields.push_back(Informational(AdvancedPage::Video, "session", rows.Text("stream_settings"),
                                   StreamSessionSummary(sources.engineStatus)));
}

void AddInput(const AdvancedFieldSources& sources, const RowBuilder& rows,
              std::vector<AdvancedSettingsField>& fields) {
    // An unset backend reads as "all" and an unset profile as "auto", and both are present among
    // the choices.
    fields.push_back(Row(AdvancedPage::Input, "GamepadBackend", rows.Text("gamepad_backend"),
                         Choices(kGamepadBackends),
                         sources.settings.ReadString("GamepadBackend", "all")));
    fields.push_back(Row(AdvancedPage::Input, "GamepadProfile", rows.Text("gamepad_profile"),
                         Choices(kGamepadProfiles),
                         sources.settings.ReadString("GamepadProfile", "auto")));
    fields.push_back(Informational(AdvancedPage::Input, "broker_help", "Virtual HID Broker",
                                   rows.Text("virtualhid_help")));
    fields.push_back(Informational(AdvancedPage::Input, "gamepad_state",
                                   rows.Text("gamepad_backend"), sources.gamepadStatus));
    fields.push_back(Informational(AdvancedPage::Input, "receiver_input",
                                   rows.Text("stream_settings"), rows.Text("stream_managed_tv")));
}

void AddNetwork(const AdvancedFieldSources& sources, std::vector<AdvancedSettingsField>& fields) {
    // Without a known host address, the row shows the loopback address instead of staying empty.
    fields.push_back(Informational(AdvancedPage::Network, "ip", "Host IP",
                                   sources.hostAddress.value_or(kLoopbackHostAddress)));
}

void AddApplications(const AdvancedFieldSources& sources,
                     std::vector<AdvancedSettingsField>& fields) {
    // A new window always starts on the desktop profile, whatever was edited last time.
    fields.push_back(Row(AdvancedPage::Applications, kApplicationProfileKey, "Application profile",
                         Choices(kApplicationProfiles),
                         std::string(kApplicationProfiles.front().value)));
    // The rows of every profile are added, not only the selected one, so switching the profile
    // changes only visibility, and edits made under a hidden profile are still submitted.
    for (const FixedChoice& profile : kApplicationProfiles) {
        for (const ProfileRow& row : kProfileRows) {
            const std::string key =
                "App_" + std::string(profile.value) + "_" + std::string(row.name);
            AdvancedSettingsField field =
                Row(AdvancedPage::Applications, key, std::string(row.label),
                    row.disabledEnabled ? Choices(kDisabledEnabled)
                                        : std::vector<AdvancedSettingsChoice>{},
                    sources.settings.ReadString(key, row.absent));
            // The section is what IsVisible compares with the current profile value.
            field.section = profile.value;
            fields.push_back(std::move(field));
        }
    }
}

}  // namespace

std::vector<AdvancedSettingsField> BuildAdvancedFields(const AdvancedFieldSources& sources) {
    const RowBuilder rows(sources);
    std::vector<AdvancedSettingsField> fields;
    AddGeneral(sources, rows, fields);
    AddAudio(sources, rows, fields);
    AddVideo(sources, rows, fields);
    AddInput(sources, rows, fields);
    AddNetwork(sources, fields);
    AddApplications(sources, fields);
    // Placed before the encoder fields with an empty section, so it stays visible whichever
    // encoder section is viewed.
    fields.push_back(Informational(AdvancedPage::Encoders, "encoder_status", "GPU / Encoder",
                                   sources.encoderStatus));
    // The encoder fields come last, each already placed on a page by its section, with the encoder
    // field's label taken from the encoder streaming text.
    for (AdvancedSettingsField& field :
         BuildEncoderFields(sources.encoderOptions, rows.Text(kEncoderStreamingTextKey))) {
        fields.push_back(std::move(field));
    }
    return fields;
}

}  // namespace oru
