#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

// The encoder, capture, display and network tuning the streaming engine reads from
// "encoder-settings.ini". One constant table is at once the file's schema, the source of
// every default, the validation rules, the order of the file's lines and the list the
// advanced settings window builds its encoder fields from.
namespace oru {

inline constexpr const char* kEncoderSettingsFileName = "encoder-settings.ini";
inline constexpr const char* kEncoderSettingsTemporaryName = "encoder-settings.tmp";

inline constexpr const char* kUnknownEncoderOption = "Unknown encoder option: ";
inline constexpr const char* kInvalidEncoderOption = "Invalid encoder option: ";
inline constexpr const char* kCannotReadEncoderSettings = "Cannot read encoder settings";
inline constexpr const char* kInvalidEncoderSettingsRecord = "Invalid encoder settings record";
inline constexpr const char* kCannotSaveEncoderSettings = "Cannot save encoder settings";
inline constexpr const char* kCannotReplaceEncoderSettings = "Cannot replace encoder settings";

struct EncoderOption {
    std::string_view section;  // "General", "Video", "Network", "nvenc", "qsv", "amf", "software"
    std::string_view key;
    std::string_view label;    // English
    std::string_view allowed;  // alternatives separated by '|'; empty for an integer option
    std::string_view defaultValue;
    std::int32_t minimum = 0;  // integer options only, both bounds inclusive
    std::int32_t maximum = 0;

    bool IsInteger() const { return allowed.empty(); }
};

// Key to value, UTF-8. A complete map holds exactly the keys of the table.
using EncoderOptions = std::map<std::string, std::string, std::less<>>;

// The 49 options in file order.
std::span<const EncoderOption> EncoderOptionTable();

// The table row of `key` (case-sensitive), or nullptr.
const EncoderOption* FindEncoderOption(std::string_view key);

// Every key of the table with its default.
EncoderOptions DefaultEncoderOptions();

// Validates one pair and stores it unchanged in `options`. Throws std::runtime_error
// "Unknown encoder option: <key>" for a key outside the table and "Invalid encoder option:
// <key>" for a value the row does not allow.
void SetEncoderOption(EncoderOptions& options, std::string_view key, std::string_view value);

// The defaults overlaid with the records of a file's text (see LoadEncoderSettings).
EncoderOptions ParseEncoderSettings(std::string_view text);

// The defaults overlaid with the records of the file at `file`; a missing file gives the
// defaults. Throws std::filesystem::filesystem_error ("exists") when the file's existence
// cannot be checked, std::runtime_error "Cannot read encoder settings", "Invalid encoder
// settings record" for a non-empty line without '=', and the errors of SetEncoderOption.
EncoderOptions LoadEncoderSettings(const std::filesystem::path& file);

// One "key=value\n" line per table row in table order. Every table key must be in
// `options` (std::out_of_range otherwise).
std::string SerializeEncoderSettings(const EncoderOptions& options);

// The file's place: EngineDataDirectory() / "encoder-settings.ini".
std::filesystem::path EncoderSettingsPath();

// Validates the submitted value of every table key in table order (a key missing from
// `submitted` counts as an empty value), then writes the file in `directory`, creating it
// with its parents, through "encoder-settings.tmp" and an atomic replace. Nothing is written
// when a value is refused. Throws the errors of SetEncoderOption,
// std::filesystem::filesystem_error ("create_directories"), std::runtime_error "Cannot save
// encoder settings" or "Cannot replace encoder settings". Without a directory: in
// EngineDataDirectory().
void SaveEncoderSettings(const EncoderOptions& submitted, const std::filesystem::path& directory);
void SaveEncoderSettings(const EncoderOptions& submitted);

// How the window shows the choice `value` of the option `key`: "P1".."P7" for
// "nvenc_preset", a fixed label for the known values, else the value with its first letter
// upper-cased.
std::string EncoderValueLabel(std::string_view key, std::string_view value);

}  // namespace oru
