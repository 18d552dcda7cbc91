// Input: the text a receiver sends to the control server, e.g.
//
//   {"product":"ORU Stream Receiver","command":"startCast","protocolVersion":3,
//    "receiverId":"tv-fuzz","accessCode":"k7-m2","receiverName":"Den","launchMode":"desktop"}
//
// It is scanned and answered exactly as the server thread does, with the rest of the Host
// replaced by fakes whose answers come from the request itself, so that hostile texts reach
// every answer: titles, messages, capture names and probe output. Whatever the input, the
// answer must be one line of the shapes the receivers know, with every text escaped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/SettingsStore.h"
#include "base/JsonFields.h"
#include "base/LaunchMode.h"
#include "base/SteamAppId.h"
#include "fuzz/FuzzCheck.h"
#include "net/ControlRequest.h"
#include "net/HostDescription.h"
#include "net/SavedReceivers.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace {

using oru::fuzz::Check;

namespace fs = std::filesystem;

// Stored as paired with kPairedCode when the workspace is built, so the example request's
// receiverId matches a stored pairing.
constexpr std::string_view kPairedReceiver = "tv-fuzz";
constexpr std::string_view kPairedCode = "K7M2";
// Upper bound, 4 MiB, on the bytes a network test answer may announce.
constexpr std::int32_t kLongestTest = 4'194'304;

// A registry and a data directory of the fuzzer's own, removed when it ends.
struct Workspace {
    // The folder name carries the process id, so separate fuzzer processes use separate folders;
    // the settings store is built over the registry, so the registry must exist first.
    Workspace() {
        std::error_code error;
        folder = fs::temp_directory_path() /
                 ("oru-fuzz-control-" + std::to_string(oru::platform::CurrentProcessId()));
        fs::create_directories(folder / "engine", error);
        registry = std::make_unique<oru::platform::Registry>(folder / "HKCU.sqlite3");
        settings = std::make_unique<oru::SettingsStore>(*registry);
        oru::StorePairedCode(*settings, kPairedReceiver, kPairedCode);
    }
    // Tear-down runs in reverse: the settings go before the registry they were built on, and only
    // then is the folder removed, with errors ignored.
    ~Workspace() {
        settings.reset();
        registry.reset();
        std::error_code error;
        fs::remove_all(folder, error);
    }

    fs::path folder;
    std::unique_ptr<oru::platform::Registry> registry;
    std::unique_ptr<oru::SettingsStore> settings;
};

// A function-local static, built on the first input and kept to the end, so every input sees the
// same registry and pairing.
Workspace& Shared() {
    static Workspace workspace;
    return workspace;
}

oru::ControlResponse ReceiverAnswer(const oru::ControlRequestFields& fields,
                                    std::string_view text) {
    oru::ControlResponse response;
    // The request's own sessionWidth picks one of four receiver answers; the unsigned cast keeps
    // negative widths in range, so -1 becomes 4294967295 and picks the identity change.
    switch (static_cast<unsigned>(fields.sessionWidth) % 4) {
        case 0:
            response.success = true;
            response.status = 200;
            response.body = std::string(text);
            break;
        case 1:
            response.status = 401;
            response.message = fields.receiverName;
            break;
        case 2:
            response.message = fields.receiverName;
            break;
        default:
            response.hasIdentityChange = true;
            // A 64-character identity of 'b's with the request's receiverId, whose what() text
            // becomes the message.
            response.identityChange = oru::ReceiverIdentityChange(
                "127.0.0.1", "", std::string(64, 'b'), fields.receiverId, "initial");
            response.message = response.identityChange.what();
            break;
    }
    return response;
}

std::optional<std::int64_t> Decision(const oru::ControlRequestFields& fields) {
    // The name's length modulo 7 picks the decision: 6 gives no decision, and 0 to 5 give -1 to 4;
    // for example, an 8-character name gives 1, then 0.
    const std::size_t pick = fields.receiverName.size() % 7;
    if (pick == 6) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(pick) - 1;
}

// Counts postIdentityChange calls so CheckIdentityChange can tell whether its call posted one.
struct Calls {
    int posted = 0;
};

// Each callback answers from the request's fields or text, so hostile input reaches every answer;
// the lambdas hold fields and calls by reference, so the context must not outlive them.
oru::ControlServerContext FakeHost(const oru::ControlRequestFields& fields, std::string_view text,
                                   Calls& calls) {
    Workspace& workspace = Shared();
    oru::ControlServerContext context(*workspace.settings, workspace.folder / "engine");
    context.decideStream = [&fields](oru::StreamRequest& request, std::chrono::milliseconds) {
        if (request.capabilityQuery) {
            // Capability queries get the receiver's name as capture output, which puts request
            // text into the answer.
            request.captureOutput = fields.receiverName;
        }
        return Decision(fields);
    };
    context.postIdentityChange = [&calls](const oru::ReceiverIdentityChange&,
                                          std::optional<oru::StreamRequest>) {
        ++calls.posted;
        return true;
    };
    context.sendControlRequest = [&fields, text](const oru::ControlRequest&) {
        return ReceiverAnswer(fields, text);
    };
    // Steam counts as installed unless the hdr field is exactly "no".
    context.isSteamInstalled = [&fields] { return fields.hdr != "no"; };
    context.listSteamGames = [&fields] {
        // The first game takes the request's appId and name; the second has the fixed id "570"
        // with the launch mode as its text.
        return std::vector<oru::SteamGameEntry>{{fields.appId, fields.receiverName, true},
                                                {"570", fields.launchMode, false}};
    };
    context.readSteamArtwork = [&fields](std::string_view) { return fields.launchMode; };
    context.runEncoderProbe = [&fields](const std::vector<std::string>&) {
        // Two request strings joined by a line feed, so the probe output carries a newline toward
        // the answer.
        return fields.receiverName + "\n" + fields.launchMode;
    };
    return context;
}

// One line: a single line feed, at its end.
void CheckOneLine(const std::string& text) {
    Check(!text.empty() && text.back() == '\n', "the answer ends with a line feed");
    // The first line feed must also be the last character, so the answer holds exactly one.
    Check(text.find('\n') == text.size() - 1, "the answer is one line");
}

// Every text the server puts into an answer is escaped: no control byte but the line feed.
void CheckEscaped(std::string_view text) {
    // The last byte is skipped because CheckOneLine has already required it to be the line feed.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        Check(static_cast<unsigned char>(text[i]) >= 0x20, "no raw control byte in an answer");
    }
}

const std::set<std::string>& KnownStatuses() {
    static const std::set<std::string> statuses = {"approved",
                                                   "unavailable",
                                                   "pair_required",
                                                   "ok",
                                                   "missing",
                                                   "accepted",
                                                   "code_required",
                                                   "busy",
                                                   "receiver_verification_required"};
    return statuses;
}

void CheckAnswer(const oru::ControlRequestFields& fields, const oru::ControlAnswer& answer) {
    CheckOneLine(answer.text);
    // Every command except authorizationStatus must ask for the socket to be shut down.
    Check(answer.shutdownSocket == (fields.command != "authorizationStatus"),
          "only the status poll closes without the shutdown");
    const bool test = fields.command == "networkTest" && oru::IsCurrentReceiver(fields);
    Check(test || answer.testStreamBytes == 0, "only the network test sends more bytes");
    if (test) {
        Check(answer.testStreamBytes <= static_cast<std::size_t>(kLongestTest),
              "the network test stays within 4 MiB");
        // For example, 1048576 test bytes must be announced as {"contentLength":1048576} followed
        // by a line feed.
        Check(answer.text == "{\"contentLength\":" + std::to_string(answer.testStreamBytes) + "}\n",
              "the network test announces what it sends");
        return;
    }
    if (fields.command == "encoderCapabilities" && oru::IsCurrentReceiver(fields)) {
        // The engine's line goes out as the engine wrote it.
        Check(answer.text == "{}\n" || answer.text.starts_with("{\"gpu\""),
              "capabilities are the engine's line or empty");
        return;
    }
    CheckEscaped(answer.text);
    // The status is read from the answer itself and must be exactly one member of the known set.
    Check(KnownStatuses().count(oru::JsonFieldText(answer.text, "status")) == 1,
          "the status is one the receivers know");
}

void CheckIdentityChange(const oru::ControlRequestFields& fields,
                         const oru::ControlServerContext& context, Calls& calls) {
    const oru::ReceiverIdentityChange change("127.0.0.1", "", std::string(64, 'c'),
                                             fields.receiverId, "initial");
    // The count is taken just before the call, because the earlier answer may already have posted
    // through the fake host.
    const int before = calls.posted;
    const oru::ControlAnswer answer =
        oru::AnswerIdentityChange(fields, "127.0.0.1", change, context);
    Check(answer.text == "{\"status\":\"receiver_verification_required\"}\n",
          "an identity that is not denied is sent to review");
    const bool review = fields.command == "startCast" && oru::IsCurrentReceiver(fields) &&
                        !fields.receiverId.empty();
    // Only startCast from the current receiver with a non-empty id posts; every other request gets
    // the same reply without a post.
    Check(calls.posted - before == (review ? 1 : 0), "only stream requests reach the review");
}

void CheckLaunchMode(std::string_view text) {
    const std::optional<oru::LaunchMode> mode = oru::ResolveLaunchMode(text);
    if (mode && mode->profileKey == "steam_game") {
        const std::string id(text.substr(std::string_view("steam_game:").size()));
        Check(oru::IsSteamAppId(id) && mode->url == "steam://rungameid/" + id,
              "a game mode names a valid app id");
    }
}

void CheckDescription(const oru::ControlRequestFields& fields) {
    oru::HostDescription description;
    // The request's strings fill fields of unrelated roles so that hostile text reaches each part
    // of the composed description.
    description.name = fields.receiverName;
    description.hostId = fields.receiverId;
    description.state = fields.command;
    description.gamepadDriver.name = fields.codec;
    description.gamepadDriver.version = fields.hdr;
    const std::string text = oru::ComposeHostDescription(description);
    Check(
        text.starts_with("{\"product\":\"ORU Stream Host\",\"name\":\"") && text.ends_with("\"}}"),
        "the description is one object");
    // Unlike the answers, the description has no trailing line feed, so every byte is checked.
    for (const char c : text) {
        Check(static_cast<unsigned char>(c) >= 0x20, "the description carries no control byte");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The answer is built first; the identity change then reuses the same context and call
    // counter.
    const oru::ControlRequestFields fields = oru::ScanControlRequest(text);
    Calls calls;
    const oru::ControlServerContext context = FakeHost(fields, text, calls);
    CheckAnswer(fields, oru::AnswerControlRequest(fields, "127.0.0.1", context));
    CheckIdentityChange(fields, context, calls);
    CheckLaunchMode(fields.launchMode);
    CheckDescription(fields);
    return 0;
}
