#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/EncoderSettings.h"

// The advanced settings window without its drawing: its fields, which of them are enabled
// and shown, live validation, when Save may be pressed, and what a save writes in which
// order. The window keeps only its scene nodes beside these fields.
namespace oru {

enum class AdvancedPage : std::int32_t {
    General = 0,
    Audio = 1,
    Video = 2,
    Input = 3,
    Network = 4,
    Encoders = 5,
    Applications = 6,
};

struct AdvancedSettingsChoice {
    std::string value;
    std::string label;

    bool operator==(const AdvancedSettingsChoice&) const = default;
};

// One row of the window, the window's Field.
struct AdvancedSettingsField {
    AdvancedPage page = AdvancedPage::General;
    // The option table's section for encoder options, the profile key ("desktop",
    // "steam_big_picture", "steam_game") for application fields, empty otherwise.
    std::string section;
    std::string key;  // the name the value is submitted under
    std::string label;
    std::vector<AdvancedSettingsChoice> choices;  // empty: a free-text field
    std::string value;
    bool informational = false;  // a read-only line: never validated, never submitted
};

inline constexpr const char* kEncoderStreamingTextKey = "encoder_streaming";
inline constexpr const char* kAdvancedInvalidTextKey = "advanced_invalid";
inline constexpr const char* kStreamNextSessionTextKey = "stream_next_session";
inline constexpr const char* kGamepadProfileRequiresBrokerTextKey =
    "gamepad_profile_requires_broker";
inline constexpr const char* kApplicationProfileKey = "application_profile";

inline constexpr const char* kApplicationFieldsTooLong =
    "Application fields must be a single line up to 8192 bytes";
inline constexpr const char* kExitTimeoutOutOfRange = "Exit timeout must be 0 to 60 seconds";

// What the window submits: field key to value, UTF-8.
using AdvancedSettingsValues = std::map<std::string, std::string, std::less<>>;

// One entry of the "encoder_parameters" selector shown while the encoder is "auto".
struct EncoderParameterEntry {
    std::string_view label;
    std::string_view section;
};

// "NVIDIA NVENC", "AMD AMF", "Intel Quick Sync", "Media Foundation", "Software (x264)".
std::span<const EncoderParameterEntry> EncoderParameterEntries();

// One field per row of the option table, in table order: "Video" rows on the Video page,
// "Network" rows on the Network page, the others on the Encoders page; every choice with its
// display label. `encoderLabel` labels the "encoder" field (the text "encoder_streaming").
std::vector<AdvancedSettingsField> BuildEncoderFields(const EncoderOptions& current,
                                                      std::string_view encoderLabel);

struct FieldValidation {
    std::optional<std::size_t> invalidField;  // the first refused field
    std::string error;                        // its error text
};

// The state of an open window: its fields, the values it opened with and the entry of the
// encoder selector. Every rule is evaluated from the current values, so it holds after any
// change.
class AdvancedSettingsModel {
  public:
    explicit AdvancedSettingsModel(std::vector<AdvancedSettingsField> fields);

    const std::vector<AdvancedSettingsField>& fields() const { return fields_; }

    // The index of the field with `key`, or std::nullopt.
    std::optional<std::size_t> Find(std::string_view key) const;

    void SetValue(std::size_t field, std::string value);
    // The value the window opened with.
    const std::string& OpenedValue(std::size_t field) const { return openedValues_.at(field); }
    // The setting behind a row changed outside the window: the new value becomes the row's
    // value and the one it counts as unchanged.
    void Rebase(std::size_t field, std::string value);
    void SelectEncoderParameters(std::size_t entry);
    std::size_t selectedEncoderParameters() const { return selectedEntry_; }

    // "nvenc_min_qp_*" follow "nvenc_enable_min_qp" being "enabled"; "display_*" other than
    // "display_configuration" follow "display_configuration" not being "disabled".
    bool IsEnabled(std::size_t field) const;

    // Encoders page: section empty, "General" or the viewed encoder section. Applications
    // page: section empty or the current "application_profile". Other pages: always.
    bool IsVisible(std::size_t field) const;

    // The section whose vendor fields the Encoders page shows: the chosen backend, or the
    // selector's entry while the encoder is "auto".
    std::string ViewedEncoderSection() const;

    // Whether the page shows "encoder_auto_help" and the "encoder_parameters" selector.
    bool ShowsEncoderSelector() const;

    // Every non-informational field of the Encoders page or of section "Video" or "Network"
    // through SetEncoderOption on a fresh default map, and every "App_" field through the
    // save's own checks (one line of at most 8192 bytes, an exit timeout of 0 to 60); the
    // first refusal in window order wins.
    FieldValidation Validate() const;

    // "advanced_invalid" while a field is refused, else "stream_next_session".
    std::string_view StatusTextKey() const;

    // Every field valid and at least one value changed since the window opened.
    bool CanSave() const;

    // Key to value of every non-informational field.
    AdvancedSettingsValues Submitted() const;

  private:
    std::string ValueOf(std::string_view key) const;

    std::vector<AdvancedSettingsField> fields_;
    std::vector<std::string> openedValues_;
    std::size_t selectedEntry_ = 0;
};

// What a save does outside this file: the settings store, the Steam speakers driver, the
// encoder file and the process-wide language, each handed in by the application.
struct AdvancedSaveActions {
    std::function<std::string(std::string_view textKey)> text;
    std::function<bool()> steamSpeakersPresent;
    std::function<void()> installSteamSpeakers;
    std::function<void(const EncoderOptions&)> saveEncoderSettings;
    std::function<void(std::string_view name, std::string_view value)> writeString;
    std::function<void(std::string_view name, std::uint32_t value)> writeNumber;
    // Sets the process-wide language preference (0, 1, 2) and rebuilds the window's texts.
    std::function<void(int language)> applyLanguage;
};

// Checks and writes what the window submitted, in order: application fields, the gamepad
// choice, the Steam speakers driver, the encoder file, then the settings. The first failure
// throws std::runtime_error with its text and leaves what was already written. A key the
// window did not submit counts as an empty value.
void SaveAdvancedSettings(const AdvancedSettingsValues& submitted,
                          const AdvancedSaveActions& actions);

}  // namespace oru
