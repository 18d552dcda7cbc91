/*
 * Validates, reads and writes the encoder settings file against the option table. Values read from
 * the file or submitted for saving pass through SetEncoderOption, which checks each one against
 * its row, either as a bounded integer or as one of the row's '|'-separated choices. Loading
 * starts from the table's defaults and lays the file's records over them. Saving rebuilds the
 * whole map from the table, serializes it in table order and replaces the file through a temporary
 * one. EncoderValueLabel turns stored values into the texts the window shows.
 */
#include "session/EncoderSettings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "base/HostFolders.h"
#include "platform/File.h"

// The file the engine reads, "encoder-settings.ini", one record per line in table order:
//
//   encoder=auto
//   hevc_mode=auto
//   av1_mode=auto
//   capture=auto
//   chroma=420
//   fec_percentage=20
//   ...
//   min_threads=2
//
// Users edit it by hand too, so reading is lenient about order, CR LF and blank lines, but
// every value passes the same validation as the window's: the engine only ever sees values
// the table allows.
namespace oru {
namespace {

namespace fs = std::filesystem;

// Display text for a stored value. It is looked up by value alone, whatever option the value
// belongs to.
struct ValueLabel {
    std::string_view value;
    std::string_view label;
};

constexpr std::array<ValueLabel, 36> kValueLabels = {{
    {"auto", "Auto"},
    {"nvenc", "NVIDIA NVENC"},
    {"amf", "AMD AMF"},
    {"qsv", "Intel Quick Sync"},
    {"420", "4:2:0"},
    {"444", "4:4:4"},
    {"sdr", "SDR only"},
    {"hdr", "SDR + HDR"},
    {"ddx", "Desktop Duplication"},
    {"wgc", "Windows Graphics Capture"},
    {"mediafoundation", "Media Foundation"},
    {"software", "Software (x264)"},
    {"disabled", "Disabled"},
    {"enabled", "Enabled"},
    {"driver_decides", "Driver decides"},
    {"optional", "If supported"},
    {"required", "Required"},
    {"activate", "Activate display"},
    {"primary", "Make primary"},
    {"exclusive", "Only selected display"},
    {"keep", "Keep current"},
    {"match", "Match stream"},
    {"quarter_res", "Quarter resolution"},
    {"full_res", "Full resolution"},
    {"cabac", "CABAC"},
    {"cavlc", "CAVLC"},
    {"cbr", "CBR"},
    {"cqp", "CQP"},
    {"vbr_latency", "Latency-constrained VBR"},
    {"vbr_peak", "Peak-constrained VBR"},
    {"lowlatency_high_quality", "Low latency high quality"},
    {"lowlatency", "Low latency"},
    {"ultralowlatency", "Ultra-low latency"},
    {"stillimage", "Still image"},
    {"fastdecode", "Fast decode"},
    {"zerolatency", "Zero latency"},
}};

// nvenc_preset values are bare digits and are shown as P1 to P7 instead of going through
// kValueLabels.
constexpr std::string_view kNvencPresetKey = "nvenc_preset";
constexpr std::string_view kNvencPresetPrefix = "P";

// An optional '-' and decimal digits only: std::from_chars takes no blanks and no '+'.
bool IsAllowedInteger(const EncoderOption& option, std::string_view value) {
    // For example, with fec_percentage (0 to 255), "20" passes, while "+20", " 20", "20%" and
    // "300" fail; a number too large for 32 bits fails through from_chars' range error.
    std::int32_t number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    return error == std::errc() && stop == end && number >= option.minimum &&
           number <= option.maximum;
}

bool IsAllowedChoice(const EncoderOption& option, std::string_view value) {
    // A value containing '|' could span two alternatives: "420|444" would be found inside
    // "|420|444|". Such values are refused outright, as is an empty value.
    if (value.empty() || value.find('|') != std::string_view::npos) {
        return false;
    }
    // Bars on both ends make every alternative, the first and last included, match only as a
    // whole: "44" is not found in "|420|444|".
    const std::string alternatives = "|" + std::string(option.allowed) + "|";
    return alternatives.find("|" + std::string(value) + "|") != std::string::npos;
}

std::string ReadWholeFile(const fs::path& file) {
    // Binary mode keeps CR characters, which ParseEncoderSettings strips itself.
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::runtime_error(kCannotReadEncoderSettings);
    }
    // A read error (a directory opens, but does not read) surfaces as an exception of the
    // stream buffer on some libraries and as the bad bit on others.
    try {
        std::string text((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());
        if (!stream.bad()) {
            return text;
        }
    } catch (const std::ios_base::failure&) {
    }
    throw std::runtime_error(kCannotReadEncoderSettings);
}

}  // namespace

const EncoderOption* FindEncoderOption(std::string_view key) {
    const std::span<const EncoderOption> table = EncoderOptionTable();
    const auto row = std::find_if(table.begin(), table.end(),
                                  [key](const EncoderOption& option) { return option.key == key; });
    // The pointer addresses the static table row, or is null for a key the table lacks.
    return row == table.end() ? nullptr : &*row;
}

EncoderOptions DefaultEncoderOptions() {
    EncoderOptions options;
    // The defaults are copied straight from the table without passing through validation.
    for (const EncoderOption& option : EncoderOptionTable()) {
        options.emplace(option.key, option.defaultValue);
    }
    return options;
}

void SetEncoderOption(EncoderOptions& options, std::string_view key, std::string_view value) {
    const EncoderOption* option = FindEncoderOption(key);
    if (option == nullptr) {
        throw std::runtime_error(kUnknownEncoderOption + std::string(key));
    }
    const bool allowed =
        option->IsInteger() ? IsAllowedInteger(*option, value) : IsAllowedChoice(*option, value);
    if (!allowed) {
        throw std::runtime_error(kInvalidEncoderOption + std::string(key));
    }
    // insert_or_assign lets a later record for the same key replace an earlier one.
    options.insert_or_assign(std::string(key), std::string(value));
}

EncoderOptions ParseEncoderSettings(std::string_view text) {
    // Keys the text never mentions keep their defaults.
    EncoderOptions options = DefaultEncoderOptions();
    while (!text.empty()) {
        const std::size_t lineEnd = text.find('\n');
        std::string_view line = text.substr(0, lineEnd);
        // The last line may lack its '\n'; in that case the whole remainder is consumed.
        text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        // The split is at the first '=', so a value containing '=' stays whole and then fails
        // validation.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            // A non-empty line without '=' stops the whole parse; no partial map is returned.
            throw std::runtime_error(kInvalidEncoderSettingsRecord);
        }
        // Unknown keys and disallowed values throw here, ending the parse.
        SetEncoderOption(options, line.substr(0, equals), line.substr(equals + 1));
    }
    return options;
}

EncoderOptions LoadEncoderSettings(const fs::path& file) {
    std::error_code error;
    // Only a missing file means defaults; an error while checking for it is reported instead.
    const bool present = fs::exists(file, error);
    if (error) {
        throw fs::filesystem_error("exists", file, error);
    }
    if (!present) {
        return DefaultEncoderOptions();
    }
    return ParseEncoderSettings(ReadWholeFile(file));
}

std::string SerializeEncoderSettings(const EncoderOptions& options) {
    std::string text;
    for (const EncoderOption& option : EncoderOptionTable()) {
        // Keys in the map that the table lacks are not written.
        const auto found = options.find(option.key);
        if (found == options.end()) {
            // A table key missing from the map throws, with that key as the message.
            throw std::out_of_range(std::string(option.key));
        }
        text.append(option.key).append("=").append(found->second).append("\n");
    }
    return text;
}

fs::path EncoderSettingsPath() {
    return EngineDataDirectory() / kEncoderSettingsFileName;
}

void SaveEncoderSettings(const EncoderOptions& submitted, const fs::path& directory) {
    // The map is rebuilt from the table, so extra submitted keys are dropped. A table key missing
    // from `submitted` is checked as an empty value and rejected, and any rejection throws before
    // anything is written.
    EncoderOptions options = DefaultEncoderOptions();
    for (const EncoderOption& option : EncoderOptionTable()) {
        const auto found = submitted.find(option.key);
        SetEncoderOption(options, option.key,
                         found == submitted.end() ? std::string_view() : found->second);
    }
    std::error_code error;
    // The directory may not exist yet on the first save.
    fs::create_directories(directory, error);
    if (error) {
        throw fs::filesystem_error("create_directories", directory, error);
    }
    // The serialized text is handed to ReplaceFileVia with the temporary name and owner
    // read-write, others read-only permissions. Each result it can give maps to a return or to its
    // own error text.
    switch (platform::ReplaceFileVia(directory / kEncoderSettingsFileName,
                                     directory / kEncoderSettingsTemporaryName,
                                     SerializeEncoderSettings(options),
                                     fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read)) {
        case platform::FileReplaceResult::Replaced:
            return;
        case platform::FileReplaceResult::WriteFailed:
            throw std::runtime_error(kCannotSaveEncoderSettings);
        case platform::FileReplaceResult::ReplaceFailed:
            throw std::runtime_error(kCannotReplaceEncoderSettings);
    }
}

void SaveEncoderSettings(const EncoderOptions& submitted) {
    SaveEncoderSettings(submitted, EngineDataDirectory());
}

std::string EncoderValueLabel(std::string_view key, std::string_view value) {
    // Checked first because the bare digits have no entry in kValueLabels.
    if (key == kNvencPresetKey) {
        return std::string(kNvencPresetPrefix) + std::string(value);
    }
    const auto known =
        std::find_if(kValueLabels.begin(), kValueLabels.end(),
                     [value](const ValueLabel& entry) { return entry.value == value; });
    if (known != kValueLabels.end()) {
        return std::string(known->label);
    }
    // Values without a label are shown with their first letter raised: "slow" becomes "Slow" and
    // "film" becomes "Film".
    std::string label(value);
    if (label.empty()) {
        return label;
    }
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

}  // namespace oru
