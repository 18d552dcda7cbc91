/*
 * Parses the Host's encoder settings file into an EncoderTuning, keeping each default unless its
 * line carries a value the engine accepts. Lines are split at newlines and at their first '=',
 * trimmed, and dispatched by key to a check against a fixed list or a bounded number parse.
 */
#include "engine/EncoderTuning.h"

#include <algorithm>
#include <charconv>

#include "platform/ReadFileLimited.h"

// As the Host writes it, one option a line:
//
//   encoder=auto
//   hevc_mode=auto
//   chroma=420
//   sw_preset=superfast
//   sw_tune=zerolatency
//   min_threads=2
namespace oru::engine {

namespace {

// Passed to ReadFileLimited as the largest file it reads.
constexpr std::size_t kFileLimit = 64 * 1024;

constexpr std::string_view kEncoders[] = {"auto", "nvenc",           "amf",
                                          "qsv",  "mediafoundation", "software"};
constexpr std::string_view kCodecModes[] = {"auto", "disabled", "sdr", "hdr"};
constexpr std::string_view kChroma[] = {"420", "444"};
constexpr std::string_view kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",  "fast",
                                         "medium",    "slow",      "slower",   "veryslow"};
constexpr std::string_view kTunes[] = {"film",       "animation",  "grain",
                                       "stillimage", "fastdecode", "zerolatency"};

// The match is exact and case-sensitive, so "Fast" or an unknown encoder leaves the target
// unchanged.
template <std::size_t N>
void SetChoice(std::string& target, std::string_view value, const std::string_view (&allowed)[N]) {
    if (std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed)) {
        target = std::string(value);
    }
}

void SetNumber(int& target, std::string_view value, int minimum, int maximum) {
    int number = 0;
    // The whole value must be one integer in range: "8" is taken, while "8x", "+8" and "65" for a
    // 1 to 64 range are ignored.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (!value.empty() && error == std::errc() && end == value.data() + value.size() &&
        number >= minimum && number <= maximum) {
        target = number;
    }
}

std::string_view Trimmed(std::string_view text) {
    // Dropping a trailing '\r' lets CRLF files parse; tabs are not trimmed.
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    return text;
}

}  // namespace

EncoderTuning ParseEncoderTuning(std::string_view text) {
    EncoderTuning tuning;
    while (!text.empty()) {
        // A last line without a newline gets npos here, which min turns into the text's length,
        // and the remove_prefix then empties the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // Splitting at the first '=' leaves any further '=' in the value.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = Trimmed(line.substr(0, equals));
        const std::string_view value = Trimmed(line.substr(equals + 1));
        // A key given twice keeps its last accepted value, since each line overwrites the field.
        if (key == "encoder") {
            SetChoice(tuning.encoder, value, kEncoders);
        } else if (key == "hevc_mode") {
            SetChoice(tuning.hevcMode, value, kCodecModes);
        } else if (key == "av1_mode") {
            SetChoice(tuning.av1Mode, value, kCodecModes);
        } else if (key == "chroma") {
            SetChoice(tuning.chroma, value, kChroma);
        } else if (key == "sw_preset") {
            SetChoice(tuning.softwarePreset, value, kPresets);
        } else if (key == "sw_tune") {
            SetChoice(tuning.softwareTune, value, kTunes);
        } else if (key == "min_threads") {
            SetNumber(tuning.minThreads, value, 1, 64);
        }
    }
    return tuning;
}

EncoderTuning LoadEncoderTuning(const std::filesystem::path& file) {
    // An empty path reads nothing and gives the defaults.
    return file.empty() ? EncoderTuning{}
                        : ParseEncoderTuning(platform::ReadFileLimited(file, kFileLimit));
}

}  // namespace oru::engine
