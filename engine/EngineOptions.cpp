/*
 * Turns the engine's argument list into EngineOptions, refusing with std::invalid_argument
 * anything it cannot account for. ParseEngineSwitches walks the arguments once. Each name is
 * checked against the names already seen and against a count of task switches. It is then looked
 * up first among the flag switches, which take no value, and then among the value switches. A
 * value switch's setter consumes the following argument and checks it with ParseNumber,
 * ParseVolume or a fixed list. Once every argument is read, CheckComplete demands the switches a
 * stream cannot do without.
 */
#include "engine/EngineOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>

// A stream as the Host starts it (one argument a line):
//
//   --status-file /home/ana/.local/share/ORU Stream Host/oru-engine/status.json --width 1920
//   --height 1080 --fps 60 --bitrate-mbps 20 --video-codec h264 --gamepad-backend all
//   --gamepad-profile auto --encoder-config .../encoder-settings.ini --audio-device default
//   --audio-volume 1.0 --audio-channels 2 --control-file .../control.json
//   --session-token 9251432235063317001 --capture-output HDMI-1 --fixed-bitrate
namespace oru::engine {

namespace {

// The only texts --video-codec takes, compared exactly, so "H264" is refused.
constexpr std::string_view kCodecs[] = {"auto", "h264", "hevc", "av1"};
// Channel counts accepted after the 1..8 range check; 4, for one, is in range but not listed, so
// it is refused.
constexpr std::int32_t kChannelCounts[] = {2, 6, 8};
constexpr double kMaxVolume = 4.0;

// Every refusal reads "<why>: <switch name>", e.g. "Invalid value for switch: --fps", so the
// message names the switch that was wrong.
[[noreturn]] void Refuse(std::string_view name, std::string_view why) {
    throw std::invalid_argument(std::string(why) + ": " + std::string(name));
}

// Accepts only text that is wholly one number within [minimum, maximum]. from_chars skips no
// whitespace and takes no leading '+', so " 60" and "+60" fail. "60fps" fails because end stops
// short of the text's end. "0" for --fps parses but falls below 1. For unsigned types a leading
// '-' is a parse error, not a wrap.
template <typename Number>
Number ParseNumber(std::string_view name, std::string_view text, Number minimum, Number maximum) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < minimum || value > maximum) {
        Refuse(name, "Invalid value for switch");
    }
    return value;
}

// from_chars accepts "nan" and "inf" for a double, so isfinite is what refuses them; "1.5" passes,
// while "4.5" is above kMaxVolume.
double ParseVolume(std::string_view name, std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < 0 || value > kMaxVolume) {
        Refuse(name, "Invalid value for switch");
    }
    return value;
}

// Creates the area on the first of the four --capture-x/y/width/height switches; its presence is
// what later makes CheckComplete require all four.
CaptureArea& Area(EngineOptions& options) {
    if (!options.captureArea) {
        options.captureArea = CaptureArea{};
    }
    return *options.captureArea;
}

using ValueSetter = std::function<void(EngineOptions&, std::string_view name, std::string_view)>;

// The setter receives the switch name only so that it can name it in a refusal.
struct ValueSwitch {
    std::string_view name;
    ValueSetter set;
};

std::int32_t Side(std::string_view n, std::string_view v) {
    return ParseNumber<std::int32_t>(n, v, 1, kMaxPictureSide);
}
// Offsets may be negative and reach four picture sides either way: ±32768 with kMaxPictureSide at
// 8192.
std::int32_t Offset(std::string_view n, std::string_view v) {
    return ParseNumber<std::int32_t>(n, v, -kMaxPictureSide * 4, kMaxPictureSide * 4);
}

// Each setter gets the argument that follows its switch; the string-valued ones other than
// --status-file accept any text, the empty one included.
const ValueSwitch kValueSwitches[] = {
    {"--status-file",
     [](auto& o, auto n, auto v) {
         // Unlike the other paths, the status file may not be given as empty text.
         if (v.empty()) {
             Refuse(n, "Invalid value for switch");
         }
         o.statusFile = std::string(v);
     }},
    {"--control-file", [](auto& o, auto, auto v) { o.controlFile = std::string(v); }},
    {"--encoder-config", [](auto& o, auto, auto v) { o.encoderConfig = std::string(v); }},
    {"--restore-display",
     [](auto& o, auto, auto v) {
         // --restore-display is both a task switch and a value switch: it selects the task and
         // carries the display state's path.
         o.task = EngineTask::RestoreDisplay;
         o.displayState = std::string(v);
     }},
    {"--width", [](auto& o, auto n, auto v) { o.width = Side(n, v); }},
    {"--height", [](auto& o, auto n, auto v) { o.height = Side(n, v); }},
    {"--fps", [](auto& o, auto n, auto v) { o.fps = ParseNumber<std::int32_t>(n, v, 1, kMaxFps); }},
    {"--bitrate-mbps",
     [](auto& o, auto n, auto v) {
         o.bitrateMbps = ParseNumber<std::int32_t>(n, v, 1, kMaxBitrateMbps);
     }},
    {"--video-codec",
     [](auto& o, auto n, auto v) {
         if (std::find(std::begin(kCodecs), std::end(kCodecs), v) == std::end(kCodecs)) {
             Refuse(n, "Invalid value for switch");
         }
         o.videoCodec = std::string(v);
     }},
    {"--gamepad-backend", [](auto& o, auto, auto v) { o.gamepadBackend = std::string(v); }},
    {"--gamepad-profile", [](auto& o, auto, auto v) { o.gamepadProfile = std::string(v); }},
    {"--audio-device", [](auto& o, auto, auto v) { o.audioDevice = std::string(v); }},
    {"--audio-volume", [](auto& o, auto n, auto v) { o.audioVolume = ParseVolume(n, v); }},
    {"--audio-channels",
     [](auto& o, auto n, auto v) {
         // Range first, so "abc" or "99" fails with the same message before the list check.
         const auto count = ParseNumber<std::int32_t>(n, v, 1, 8);
         if (std::find(std::begin(kChannelCounts), std::end(kChannelCounts), count) ==
             std::end(kChannelCounts)) {
             Refuse(n, "Invalid value for switch");
         }
         o.audioChannels = count;
     }},
    {"--session-token",
     [](auto& o, auto n, auto v) {
         // Zero is below the minimum, so a parsed token is always nonzero.
         o.sessionToken = ParseNumber<std::uint64_t>(n, v, 1, UINT64_MAX);
     }},
    {"--capture-output", [](auto& o, auto, auto v) { o.captureOutput = std::string(v); }},
    {"--capture-window",
     [](auto& o, auto n, auto v) {
         // Stored in 64 bits yet bounded to 32-bit unsigned values.
         o.captureWindow = ParseNumber<std::uint64_t>(n, v, 1, UINT32_MAX);
     }},
    {"--capture-process",
     [](auto& o, auto n, auto v) {
         // Bounded to positive signed 32-bit values although stored unsigned.
         o.captureProcess = ParseNumber<std::uint32_t>(n, v, 1, INT32_MAX);
     }},
    {"--capture-application", [](auto& o, auto, auto v) { o.captureApplication = std::string(v); }},
    {"--capture-window-title",
     [](auto& o, auto, auto v) { o.captureWindowTitle = std::string(v); }},
    {"--capture-x", [](auto& o, auto n, auto v) { Area(o).x = Offset(n, v); }},
    {"--capture-y", [](auto& o, auto n, auto v) { Area(o).y = Offset(n, v); }},
    {"--capture-width", [](auto& o, auto n, auto v) { Area(o).width = Side(n, v); }},
    {"--capture-height", [](auto& o, auto n, auto v) { Area(o).height = Side(n, v); }},
};

struct FlagSwitch {
    std::string_view name;
    void (*set)(EngineOptions&);
};

// Flags only ever set a field true, and none turns one back off; the last three select a task
// instead of a setting.
const FlagSwitch kFlagSwitches[] = {
    {"--hdr", [](EngineOptions& o) { o.hdr = true; }},
    {"--full-range", [](EngineOptions& o) { o.fullRange = true; }},
    {"--fixed-bitrate", [](EngineOptions& o) { o.fixedBitrate = true; }},
    {"--audio-muted", [](EngineOptions& o) { o.audioMuted = true; }},
    {"--show-cursor", [](EngineOptions& o) { o.showCursor = true; }},
    {"--encoder-capabilities", [](EngineOptions& o) { o.task = EngineTask::EncoderCapabilities; }},
    {"--list-audio-devices", [](EngineOptions& o) { o.task = EngineTask::ListAudioDevices; }},
    {"--probe-gamepad", [](EngineOptions& o) { o.task = EngineTask::ProbeGamepad; }},
};

// At most one of these may appear; the second is refused as conflicting even though each one alone
// is valid.
constexpr std::string_view kTaskSwitches[] = {"--restore-display", "--encoder-capabilities",
                                              "--list-audio-devices", "--probe-gamepad"};

// Tasks other than Stream return without any check.
void CheckComplete(const EngineOptions& options, const std::set<std::string_view>& seen) {
    if (options.task != EngineTask::Stream) {
        return;
    }
    for (std::string_view required : {"--status-file", "--session-token"}) {
        if (!seen.contains(required)) {
            Refuse(required, "Missing switch");
        }
    }
    // A partly given area is refused, naming the first missing part in the order x, y, width,
    // height; --capture-x with --capture-width alone fails on --capture-y.
    if (options.captureArea) {
        for (std::string_view part :
             {"--capture-x", "--capture-y", "--capture-width", "--capture-height"}) {
            if (!seen.contains(part)) {
                Refuse(part, "Missing switch");
            }
        }
    }
}

}  // namespace

EngineOptions ParseEngineSwitches(const std::vector<std::string>& arguments) {
    EngineOptions options;
    std::set<std::string_view> seen;
    int tasks = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        // Names enter seen before anything else, so a repeated switch is refused even when its
        // first use was valid. Values are consumed through ++i and never enter seen.
        if (!seen.insert(name).second) {
            Refuse(name, "Repeated switch");
        }
        // The count rises only for task switches: "--probe-gamepad --hdr" passes, while
        // "--probe-gamepad --list-audio-devices" fails on the second.
        if (std::find(std::begin(kTaskSwitches), std::end(kTaskSwitches), name) !=
                std::end(kTaskSwitches) &&
            ++tasks > 1) {
            Refuse(name, "Conflicting switch");
        }
        const auto flag = std::find_if(std::begin(kFlagSwitches), std::end(kFlagSwitches),
                                       [name](const FlagSwitch& s) { return s.name == name; });
        if (flag != std::end(kFlagSwitches)) {
            flag->set(options);
            continue;
        }
        const auto value = std::find_if(std::begin(kValueSwitches), std::end(kValueSwitches),
                                        [name](const ValueSwitch& s) { return s.name == name; });
        // A name found in neither table is refused, including a stray value standing where a
        // switch belongs.
        if (value == std::end(kValueSwitches)) {
            Refuse(name, "Unknown switch");
        }
        // A value switch given as the last argument has no value to take.
        if (i + 1 == arguments.size()) {
            Refuse(name, "Missing value for switch");
        }
        // Advancing i here takes the value, so the loop's own ++i then lands on the next switch
        // name.
        value->set(options, name, arguments[++i]);
    }
    // Checked only after every argument is read, since the required switches may come in any
    // order.
    CheckComplete(options, seen);
    return options;
}

}  // namespace oru::engine
