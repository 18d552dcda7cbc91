/*
 * Turns the encoder option table into window fields and keeps the open window's state: each
 * field's current value beside the value it opened with, plus the chosen entry of the encoder
 * parameters selector. Enabled, visible, validation and save-readiness are all recomputed from
 * current values through ValueOf, a linear key lookup, so no cached flag can go stale.
 * SaveAdvancedSettings stands apart from the model: it takes the map that Submitted builds, checks
 * the application and gamepad fields, then writes through the handed-in actions in a fixed order.
 */
#include "session/AdvancedSettingsModel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

namespace oru {
namespace {

// While the encoder is automatic, the section of the selected entry is what ViewedEncoderSection
// returns; SelectEncoderParameters bounds entry indexes by this array's size.
constexpr std::array<EncoderParameterEntry, 5> kEncoderParameterEntries = {{
    {"NVIDIA NVENC", "nvenc"},
    {"AMD AMF", "amf"},
    {"Intel Quick Sync", "qsv"},
    {"Media Foundation", "mediafoundation"},
    {"Software (x264)", "software"},
}};

constexpr std::string_view kVideoSection = "Video";
constexpr std::string_view kNetworkSection = "Network";
constexpr std::string_view kGeneralSection = "General";

constexpr std::string_view kEncoderKey = "encoder";
constexpr std::string_view kAutomaticEncoder = "auto";
constexpr std::string_view kMinQpPrefix = "nvenc_min_qp_";
constexpr std::string_view kMinQpSwitch = "nvenc_enable_min_qp";
constexpr std::string_view kDisplayPrefix = "display_";
constexpr std::string_view kDisplaySwitch = "display_configuration";
constexpr std::string_view kEnabled = "enabled";
constexpr std::string_view kDisabled = "disabled";

constexpr std::string_view kApplicationPrefix = "App_";
constexpr std::string_view kExitTimeoutSuffix = "_exit_timeout";
// A field longer than this many bytes is refused; exactly 8192 bytes is accepted.
constexpr std::size_t kApplicationFieldLimit = 8192;
// Inclusive upper bound, in seconds, for every exit timeout field.
constexpr std::uint64_t kExitTimeoutLimit = 60;

// The backend whose profiles need no broker; the others only run through Virtual HID Broker.
constexpr std::string_view kBrokerlessBackend = "vigem";
// With the brokerless backend submitted, a profile outside this list makes the save throw.
constexpr std::array<std::string_view, 3> kBrokerlessProfiles = {"auto", "x360", "ds4"};

constexpr std::array<std::string_view, 1> kAudioDeviceSettings = {"AudioDeviceId"};
// Index 0 is the backend and index 1 the profile; CheckGamepadChoice relies on that order.
constexpr std::array<std::string_view, 2> kGamepadSettings = {"GamepadBackend", "GamepadProfile"};
// Each is written as 1 when its submitted value is exactly "1", and as 0 otherwise, including when
// the key is missing.
constexpr std::array<std::string_view, 4> kSwitchSettings = {"MinimizeToTray", "AudioMuted",
                                                             "ShowCursor", "SteamAudio"};
constexpr std::string_view kSwitchOn = "1";
constexpr std::string_view kSteamAudioSetting = "SteamAudio";

constexpr std::string_view kLanguageSetting = "Language";
// The stored text of each language preference; anything else is automatic (0).
constexpr std::array<std::string_view, 3> kLanguageTexts = {"auto", "id", "en"};

// Any other section, including an empty one, lands on the Encoders page.
AdvancedPage PageOfSection(std::string_view section) {
    if (section == kVideoSection) {
        return AdvancedPage::Video;
    }
    if (section == kNetworkSection) {
        return AdvancedPage::Network;
    }
    return AdvancedPage::Encoders;
}

// Splits `allowed` at each '|': "a|b" gives a and b. A trailing bar adds nothing because the rest
// is then empty, and an empty `allowed` gives no choices, which marks a free-text field.
std::vector<AdvancedSettingsChoice> ChoicesOf(const EncoderOption& option) {
    std::vector<AdvancedSettingsChoice> choices;
    std::string_view rest = option.allowed;
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        const std::string_view value = rest.substr(0, bar);
        choices.push_back({std::string(value), EncoderValueLabel(option.key, value)});
        rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
    }
    return choices;
}

// Only digits pass the first test, so signs and spaces are refused before parsing. from_chars then
// reports overflow for a very long digit run, which is refused too. "60" and "007" pass; "61" and
// "" do not.
bool IsExitTimeout(std::string_view value) {
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::uint64_t seconds = 0;
    const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    return error == std::errc() && seconds <= kExitTimeoutLimit;
}

// A missing key reads as an empty view. The view points into `submitted`, so it lasts only as long
// as that map.
std::string_view SubmittedValue(const AdvancedSettingsValues& submitted, std::string_view key) {
    const auto found = submitted.find(key);
    return found == submitted.end() ? std::string_view() : std::string_view(found->second);
}

// The refusal of one application field, nullptr when it may be saved.
const char* ApplicationFieldError(std::string_view key, std::string_view value) {
    // The length and line-break check comes first, so an over-long exit timeout reports the length
    // error rather than the range error.
    if (value.size() > kApplicationFieldLimit ||
        value.find_first_of("\r\n") != std::string_view::npos) {
        return kApplicationFieldsTooLong;
    }
    if (key.ends_with(kExitTimeoutSuffix) && !IsExitTimeout(value)) {
        return kExitTimeoutOutOfRange;
    }
    return nullptr;
}

// Walks the map in sorted key order, so the first error thrown may belong to a different field
// than the one Validate reports in window order.
void CheckApplicationFields(const AdvancedSettingsValues& submitted) {
    for (const auto& [key, value] : submitted) {
        if (!key.starts_with(kApplicationPrefix)) {
            continue;
        }
        if (const char* error = ApplicationFieldError(key, value)) {
            throw std::runtime_error(error);
        }
    }
}

// Only the brokerless backend restricts profiles; any other backend, or a missing one, accepts any
// profile. Under that backend a missing profile reads as empty and is refused.
void CheckGamepadChoice(const AdvancedSettingsValues& submitted,
                        const AdvancedSaveActions& actions) {
    if (SubmittedValue(submitted, kGamepadSettings[0]) != kBrokerlessBackend) {
        return;
    }
    const std::string_view profile = SubmittedValue(submitted, kGamepadSettings[1]);
    if (std::find(kBrokerlessProfiles.begin(), kBrokerlessProfiles.end(), profile) ==
        kBrokerlessProfiles.end()) {
        // This error text comes through the handed-in text function, while the application errors
        // use fixed English strings.
        throw std::runtime_error(actions.text(kGamepadProfileRequiresBrokerTextKey));
    }
}

// Leading spaces and tabs and one '+' are skipped, then from_chars reads the leading digits: "
// +2x" gives 2. A failed parse leaves number at 0, and anything outside 1 to 2, such as "3" or
// "-1", becomes 0, so the result always indexes kLanguageTexts.
int LanguageOf(std::string_view text) {
    int number = 0;
    const std::size_t start = text.find_first_not_of(" \t");
    if (start != std::string_view::npos) {
        text.remove_prefix(start);
        if (text.starts_with('+')) {
            text.remove_prefix(1);
        }
        std::from_chars(text.data(), text.data() + text.size(), number);
    }
    return number > 0 && number < static_cast<int>(kLanguageTexts.size()) ? number : 0;
}

}  // namespace

std::span<const EncoderParameterEntry> EncoderParameterEntries() {
    return kEncoderParameterEntries;
}

// Each value is the stored one when `current` has the key, else the table's default, so a missing
// setting opens at its default and counts as unchanged.
std::vector<AdvancedSettingsField> BuildEncoderFields(const EncoderOptions& current,
                                                      std::string_view encoderLabel) {
    std::vector<AdvancedSettingsField> fields;
    for (const EncoderOption& option : EncoderOptionTable()) {
        AdvancedSettingsField field;
        field.page = PageOfSection(option.section);
        field.section = option.section;
        field.key = option.key;
        field.label = option.key == kEncoderKey ? encoderLabel : option.label;
        field.choices = ChoicesOf(option);
        const auto value = current.find(option.key);
        field.value = value == current.end() ? std::string(option.defaultValue) : value->second;
        fields.push_back(std::move(field));
    }
    return fields;
}

// openedValues_ is filled index for index with fields_, and neither vector is resized afterwards,
// so index i of one always matches index i of the other.
AdvancedSettingsModel::AdvancedSettingsModel(std::vector<AdvancedSettingsField> fields)
    : fields_(std::move(fields)) {
    for (const AdvancedSettingsField& field : fields_) {
        openedValues_.push_back(field.value);
    }
}

// A linear scan that returns the first match, so with duplicate keys only the earliest field is
// found.
std::optional<std::size_t> AdvancedSettingsModel::Find(std::string_view key) const {
    const auto found =
        std::find_if(fields_.begin(), fields_.end(),
                     [key](const AdvancedSettingsField& field) { return field.key == key; });
    if (found == fields_.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - fields_.begin());
}

// A key with no field reads as an empty string, which the callers then treat as not matching the
// text they expect.
std::string AdvancedSettingsModel::ValueOf(std::string_view key) const {
    const std::optional<std::size_t> field = Find(key);
    return field ? fields_[*field].value : std::string();
}

// at() throws std::out_of_range for an index past the end.
void AdvancedSettingsModel::SetValue(std::size_t field, std::string value) {
    fields_.at(field).value = std::move(value);
}

// Copies into the current value before moving into the opened value, so both end up equal and the
// row no longer counts as changed for CanSave.
void AdvancedSettingsModel::Rebase(std::size_t field, std::string value) {
    fields_.at(field).value = value;
    openedValues_.at(field) = std::move(value);
}

void AdvancedSettingsModel::SelectEncoderParameters(std::size_t entry) {
    if (entry >= kEncoderParameterEntries.size()) {
        throw std::out_of_range("encoder parameters entry");
    }
    selectedEntry_ = entry;
}

// A missing switch field gives different answers: min-QP rows turn off because "" is not
// "enabled", while display rows stay on because "" is not "disabled".
bool AdvancedSettingsModel::IsEnabled(std::size_t field) const {
    const std::string& key = fields_.at(field).key;
    if (key.starts_with(kMinQpPrefix)) {
        return ValueOf(kMinQpSwitch) == kEnabled;
    }
    if (key.starts_with(kDisplayPrefix) && key != kDisplaySwitch) {
        return ValueOf(kDisplaySwitch) != kDisabled;
    }
    return true;
}

// While the encoder is automatic, the selector entry's section string is used; otherwise the
// encoder value itself serves as the section name.
std::string AdvancedSettingsModel::ViewedEncoderSection() const {
    if (ShowsEncoderSelector()) {
        return std::string(kEncoderParameterEntries[selectedEntry_].section);
    }
    return ValueOf(kEncoderKey);
}

bool AdvancedSettingsModel::ShowsEncoderSelector() const {
    return ValueOf(kEncoderKey) == kAutomaticEncoder;
}

// The profile selector and the encoder status row have empty sections, so they stay visible while
// the rows they filter change.
bool AdvancedSettingsModel::IsVisible(std::size_t field) const {
    const AdvancedSettingsField& row = fields_.at(field);
    switch (row.page) {
        case AdvancedPage::Encoders:
            return row.section.empty() || row.section == kGeneralSection ||
                   row.section == ViewedEncoderSection();
        case AdvancedPage::Applications:
            return row.section.empty() || row.section == ValueOf(kApplicationProfileKey);
        default:
            return true;
    }
}

// Each encoder field is tried alone on a fresh default map, so a value is judged by itself and not
// together with other edited values. A throw from SetEncoderOption is reported with its message.
FieldValidation AdvancedSettingsModel::Validate() const {
    for (std::size_t index = 0; index < fields_.size(); ++index) {
        const AdvancedSettingsField& field = fields_[index];
        // The save refuses these too; marking them while typing saves a round trip.
        if (!field.informational && field.key.starts_with(kApplicationPrefix)) {
            if (const char* error = ApplicationFieldError(field.key, field.value)) {
                return {index, error};
            }
            // Application fields skip the encoder check even when their page or section would
            // match.
            continue;
        }
        const bool encoderField = field.page == AdvancedPage::Encoders ||
                                  field.section == kVideoSection ||
                                  field.section == kNetworkSection;
        if (field.informational || !encoderField) {
            continue;
        }
        EncoderOptions fresh = DefaultEncoderOptions();
        try {
            SetEncoderOption(fresh, field.key, field.value);
        } catch (const std::runtime_error& error) {
            return {index, error.what()};
        }
    }
    // An empty result leaves invalidField unset, which StatusTextKey and CanSave read as valid.
    return {};
}

std::string_view AdvancedSettingsModel::StatusTextKey() const {
    return Validate().invalidField ? kAdvancedInvalidTextKey : kStreamNextSessionTextKey;
}

bool AdvancedSettingsModel::CanSave() const {
    bool changed = false;
    for (std::size_t index = 0; index < fields_.size(); ++index) {
        changed = changed || fields_[index].value != openedValues_[index];
    }
    // Validate runs only when something changed, because && stops at a false left side.
    return changed && !Validate().invalidField;
}

// insert_or_assign means a later field with a duplicate key overrides an earlier one.
AdvancedSettingsValues AdvancedSettingsModel::Submitted() const {
    AdvancedSettingsValues values;
    for (const AdvancedSettingsField& field : fields_) {
        if (!field.informational) {
            values.insert_or_assign(field.key, field.value);
        }
    }
    return values;
}

void SaveAdvancedSettings(const AdvancedSettingsValues& submitted,
                          const AdvancedSaveActions& actions) {
    // Both checks run before anything is written, so a refused application or gamepad value leaves
    // the store untouched.
    CheckApplicationFields(submitted);
    CheckGamepadChoice(submitted, actions);
    if (SubmittedValue(submitted, kSteamAudioSetting) == kSwitchOn &&
        !actions.steamSpeakersPresent()) {
        // Called only when the switch is submitted on and the driver is absent; turning the switch
        // off calls nothing here.
        actions.installSteamSpeakers();
    }

    // Only keys listed in the option table go to the encoder file, so keys such as the App_ fields
    // never reach it.
    EncoderOptions encoder;
    for (const EncoderOption& option : EncoderOptionTable()) {
        const auto found = submitted.find(option.key);
        if (found != submitted.end()) {
            encoder.insert_or_assign(found->first, found->second);
        }
    }
    actions.saveEncoderSettings(encoder);

    // Missing keys are written as empty strings, not skipped.
    for (const std::string_view name : kAudioDeviceSettings) {
        actions.writeString(name, SubmittedValue(submitted, name));
    }
    for (const std::string_view name : kGamepadSettings) {
        actions.writeString(name, SubmittedValue(submitted, name));
    }
    for (const auto& [key, value] : submitted) {
        if (key.starts_with(kApplicationPrefix)) {
            actions.writeString(key, value);
        }
    }
    for (const std::string_view name : kSwitchSettings) {
        actions.writeNumber(name, SubmittedValue(submitted, name) == kSwitchOn ? 1U : 0U);
    }
    const int language = LanguageOf(SubmittedValue(submitted, kLanguageSetting));
    // The normalized number picks the stored text, so "2" is stored as "en" and any unknown text
    // as "auto"; the same number is then applied.
    actions.writeString(kLanguageSetting, kLanguageTexts[static_cast<std::size_t>(language)]);
    actions.applyLanguage(language);
}

}  // namespace oru
