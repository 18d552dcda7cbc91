// oru-engine-host, the stand-in: honours the engine's switches and files without capturing
// or encoding anything. What it does is steered by environment variables:
//
//   ORU_FAKE_ENGINE_RECORD     file to which every run appends its arguments as one line,
//                              each argument quoted (SplitCommandLine gives them back)
//   ORU_FAKE_ENGINE_SCENARIO   the states a stream passes through, comma-separated, each
//                              "state" or "state:message"; default "ready". The last one
//                              stays until the stop; the pseudo-state "exit" ends the
//                              engine there, as a crash would.
//   ORU_FAKE_ENGINE_STEP_MS    time between two states of the scenario; default 200
//   ORU_FAKE_ENGINE_SETTINGS_COPY  file that every run given "--encoder-config" (a stream or
//                              an encoder probe) replaces with the bytes it read there
//   ORU_FAKE_ENGINE_RECEIVER   the receiver's samples while the scenario ends streaming, one
//                              per step, the last repeating: "stable" (the default),
//                              "unstable" (a hot receiver far below its frame rate), or
//                              samples "fps/loss/queue/thermal/memoryMb/encodeMs" separated
//                              by ";"
//   ORU_FAKE_ENGINE_GAMEPAD    what the gamepad probe says of the backend's "available";
//                              default true
//   ORU_FAKE_ENGINE_MISBEHAVE  "never-ready": writes no status and waits for the stop;
//                              "exit-before-ready": ends after one step with exit code 3;
//                              "ignore-stop": never ends by itself;
//                              "hang-restore": the display restore never returns
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/CommandLine.h"
#include "platform/File.h"
#include "platform/NamedSemaphore.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kStopSemaphorePrefix = "/ORU.Stream.Engine.Stop.";
constexpr int kUsageExitCode = 2;
constexpr int kEarlyExitCode = 3;
constexpr auto kDefaultStep = 200ms;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

void RecordArguments(const std::vector<std::string>& arguments) {
    const std::string record = Environment("ORU_FAKE_ENGINE_RECORD");
    if (record.empty()) {
        return;
    }
    std::string line;
    for (const std::string& argument : arguments) {
        line += (line.empty() ? "" : " ") + oru::QuoteArgument(argument);
    }
    std::ofstream(record, std::ios::app) << line << '\n';
}

// The switches that take a value, with their values; flags map to "".
std::map<std::string, std::string> ParseSwitches(const std::vector<std::string>& arguments) {
    static constexpr std::string_view kFlags[] = {
        "--hdr",         "--full-range",           "--fixed-bitrate",      "--audio-muted",
        "--show-cursor", "--encoder-capabilities", "--list-audio-devices", "--probe-gamepad",
    };
    std::map<std::string, std::string> switches;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        bool flag = false;
        for (std::string_view known : kFlags) {
            flag = flag || name == known;
        }
        if (flag || i + 1 == arguments.size()) {
            switches[name] = "";
        } else {
            switches[name] = arguments[++i];
        }
    }
    return switches;
}

std::string Value(const std::map<std::string, std::string>& switches, const std::string& name,
                  std::string_view fallback) {
    const auto found = switches.find(name);
    return found == switches.end() ? std::string(fallback) : found->second;
}

std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// What the receiver reports in one streaming sample.
struct ReceiverSample {
    std::string fps;  // "" for the stream's own
    std::string loss = "0.1";
    std::string queue = "2";
    std::string thermal = "\"none\"";
    std::string memoryMb = "1536";
    std::string encodeMs = "3.5";
};

std::vector<ReceiverSample> ReceiverSamples() {
    const std::string text = Environment("ORU_FAKE_ENGINE_RECEIVER");
    if (text.empty() || text == "stable") {
        return {ReceiverSample{}};
    }
    if (text == "unstable") {
        return {ReceiverSample{"31", "4.5", "7", "3", "96", "40"}};
    }
    std::vector<ReceiverSample> samples;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        std::vector<std::string> fields;
        std::size_t from = start;
        while (from <= end) {
            const std::size_t slash = std::min(text.find('/', from), end);
            fields.push_back(text.substr(from, slash - from));
            from = slash + 1;
        }
        fields.resize(6);
        samples.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
        start = end + 1;
    }
    return samples;
}

std::string StatusText(const std::map<std::string, std::string>& switches, std::string_view state,
                       std::string_view message, const ReceiverSample& sample = {},
                       std::size_t sampleNumber = 0) {
    std::string text = "{\"state\":" + Quoted(state);
    if (!message.empty()) {
        text += ",\"message\":" + Quoted(message);
    }
    if (state == "streaming") {
        const std::string fps = Value(switches, "--fps", "60");
        text += ",\"width\":" + Value(switches, "--width", "1920") +
                ",\"height\":" + Value(switches, "--height", "1080") + ",\"fps\":" + fps +
                ",\"codec\":" + Quoted(Value(switches, "--video-codec", "h264")) +
                ",\"targetBitrateMbps\":" + Value(switches, "--bitrate-mbps", "20") +
                ",\"receiverTargetFps\":" + fps +
                ",\"receiverFps\":" + (sample.fps.empty() ? fps : sample.fps) +
                ",\"encodeMs\":" + sample.encodeMs + ",\"packetLossPercent\":" + sample.loss +
                ",\"receiverAvailableMemoryMb\":" + sample.memoryMb +
                ",\"receiverMaxDecoderQueue\":" + sample.queue +
                ",\"receiverThermalStatus\":" + sample.thermal +
                ",\"sample\":" + std::to_string(sampleNumber);
    }
    return text + "}\n";
}

struct Step {
    std::string state;
    std::string message;
};

std::vector<Step> Scenario() {
    std::string text = Environment("ORU_FAKE_ENGINE_SCENARIO");
    if (text.empty()) {
        text = "ready";
    }
    std::vector<Step> steps;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        const std::size_t colon = item.find(':');
        steps.push_back(colon == std::string::npos
                            ? Step{item, ""}
                            : Step{item.substr(0, colon), item.substr(colon + 1)});
        start = end + 1;
    }
    return steps;
}

std::chrono::milliseconds StepTime() {
    const std::string text = Environment("ORU_FAKE_ENGINE_STEP_MS");
    return text.empty() ? kDefaultStep : std::chrono::milliseconds(std::atoll(text.c_str()));
}

// Replaces a file the Host reads. On Windows a reader that has the file open at that moment
// makes the replacement fail; the Host reads it only briefly, so trying again soon succeeds.
void WriteHostFile(const fs::path& file, const std::string& text) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (oru::platform::ReplaceFileAtomically(file, text) !=
            oru::platform::FileReplaceResult::ReplaceFailed) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

void SleepForever() {
    for (;;) {
        std::this_thread::sleep_for(1h);
    }
}

int Stream(const std::map<std::string, std::string>& switches) {
    const fs::path status = Value(switches, "--status-file", "");
    if (status.empty()) {
        std::fputs("--status-file is required\n", stderr);
        return kUsageExitCode;
    }
    oru::platform::NamedSemaphore stop(std::string(kStopSemaphorePrefix) +
                                       std::to_string(oru::platform::CurrentProcessId()));
    const std::string misbehave = Environment("ORU_FAKE_ENGINE_MISBEHAVE");
    const auto step = StepTime();
    if (misbehave == "exit-before-ready") {
        std::this_thread::sleep_for(step);
        return kEarlyExitCode;
    }
    bool stopped = false;
    if (misbehave != "never-ready") {
        const std::vector<Step> steps = Scenario();
        for (std::size_t i = 0; i < steps.size() && !stopped; ++i) {
            if (steps[i].state == "exit") {
                return 0;
            }
            WriteHostFile(status, StatusText(switches, steps[i].state, steps[i].message));
            stopped = i + 1 < steps.size() && stop.WaitFor(step);
        }
        // A stream goes on reporting the receiver's samples, each a new status.
        if (!stopped && !steps.empty() && steps.back().state == "streaming") {
            const std::vector<ReceiverSample> samples = ReceiverSamples();
            for (std::size_t n = 1; !(stopped = stop.WaitFor(step)); ++n) {
                WriteHostFile(status, StatusText(switches, "streaming", steps.back().message,
                                                 samples[std::min(n - 1, samples.size() - 1)], n));
            }
        }
    }
    if (misbehave == "ignore-stop") {
        SleepForever();
    }
    while (!stopped) {
        stopped = stop.WaitFor(1h);
    }
    WriteHostFile(status, StatusText(switches, "stopped", ""));
    return 0;
}

// What the engine would encode with: a copy of the encoder settings it was handed.
void CopyEncoderSettings(const std::map<std::string, std::string>& switches) {
    const std::string copy = Environment("ORU_FAKE_ENGINE_SETTINGS_COPY");
    if (copy.empty() || !switches.contains("--encoder-config")) {
        return;
    }
    std::ifstream in(Value(switches, "--encoder-config", ""), std::ios::binary);
    const std::string settings((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    WriteHostFile(copy, settings);
}

int Run(const std::vector<std::string>& arguments) {
    RecordArguments(arguments);
    const auto switches = ParseSwitches(arguments);
    CopyEncoderSettings(switches);
    if (switches.contains("--restore-display")) {
        if (Environment("ORU_FAKE_ENGINE_MISBEHAVE") == "hang-restore") {
            SleepForever();
        }
        return 0;
    }
    if (switches.contains("--encoder-capabilities")) {
        std::puts(
            "{\"gpu\":\"Fake Adapter\",\"backend\":\"nvenc\",\"vendor\":\"fake\","
            "\"maxWidth\":3840,\"maxHeight\":2160}");
        return 0;
    }
    if (switches.contains("--list-audio-devices")) {
        std::puts("[{\"id\":\"fake-output.analog-stereo\",\"name\":\"Fake Speakers\"}]");
        return 0;
    }
    if (switches.contains("--probe-gamepad")) {
        const std::string available = Environment("ORU_FAKE_ENGINE_GAMEPAD");
        std::printf("{\"backend\":%s,\"profile\":%s,\"available\":%s}\n",
                    Quoted(Value(switches, "--gamepad-backend", "all")).c_str(),
                    Quoted(Value(switches, "--gamepad-profile", "auto")).c_str(),
                    available.empty() ? "true" : available.c_str());
        return 0;
    }
    return Stream(switches);
}

}  // namespace

int main(int argc, char** argv) {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
}
