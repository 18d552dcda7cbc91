/*
 * Turns one scanned receiver request into the one JSON line the control server writes back, plus
 * any test bytes that follow it. AnswerControlRequest maps the command name to a Command, answers
 * status polls for any receiver version, answers unknown commands and other product or protocol
 * pairs as unavailable, and dispatches the rest. AnswerIdentityChange serves requests whose
 * identity check failed. Steam requests and startCast call the requesting receiver back on its
 * automatic-pairing path and compare the code it returns with the request's code. StartCast and
 * encoder probes then wait for the main thread's decision through the context. Each context
 * callable used here may be empty, and its caller then falls back to a default.
 */
#include "net/ControlRequest.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "app/SettingsStore.h"
#include "app/Text.h"
#include "base/AccessCode.h"
#include "base/Base64.h"
#include "base/HashSuffix.h"
#include "base/JsonEscape.h"
#include "base/JsonFields.h"
#include "net/SavedReceivers.h"

namespace oru {
namespace {

constexpr std::string_view kAutomaticPairingPath = "/v1/pair/automatic";
// The call-back status that records the receiver refusing automatic pairing; StartCast still asks
// the main thread for a decision in that case.
constexpr std::int32_t kUnauthorized = 401;
// Steam's cover images are far smaller; anything larger counts as missing and keeps the
// answer bounded.
constexpr std::size_t kLargestArtwork = 512'000;
constexpr std::string_view kEncoderSettingsFile = "encoder-settings.ini";
constexpr std::string_view kCapabilityLineStart = R"({"gpu")";
constexpr std::string_view kIdentityRecoveryText = "receiver_identity_recovery";
// Only these codec texts reach the engine's probe; any other codec gets "{}" without running it.
constexpr std::array<std::string_view, 4> kProbeCodecs = {"auto", "h264", "hevc", "av1"};

constexpr std::string_view kApproved = "{\"status\":\"approved\"}\n";
constexpr std::string_view kDenied = "{\"status\":\"denied\"}\n";
constexpr std::string_view kVerificationRequired =
    "{\"status\":\"receiver_verification_required\"}\n";
constexpr std::string_view kPairRequired = "{\"status\":\"pair_required\"}\n";
constexpr std::string_view kArtworkMissing = "{\"status\":\"missing\"}\n";
constexpr std::string_view kNoCapabilities = "{}\n";

enum class Command {
    AuthorizationStatus,
    SteamGames,
    SteamArtwork,
    NetworkTest,
    EncoderCapabilities,
    StartCast,
    Other,
};

struct CommandName {
    std::string_view name;
    Command command;
};

// CommandOf compares names exactly, case included; a name not listed here maps to Command::Other.
constexpr std::array<CommandName, 6> kCommands = {{
    {"authorizationStatus", Command::AuthorizationStatus},
    {"steamGames", Command::SteamGames},
    {"steamArtwork", Command::SteamArtwork},
    {"networkTest", Command::NetworkTest},
    {"encoderCapabilities", Command::EncoderCapabilities},
    {"startCast", Command::StartCast},
}};

// The stream decision's answer for each result of the main thread; anything else,
// a time-out included, is "unavailable".
struct DecisionStatus {
    std::int64_t decision;
    std::string_view status;
};

constexpr std::array<DecisionStatus, 3> kDecisionStatuses = {{
    {kDecisionAccepted, "accepted"},
    {kDecisionCodeRequired, "code_required"},
    {kDecisionBusy, "busy"},
}};
constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kVerificationRequiredStatus = "receiver_verification_required";

Command CommandOf(std::string_view name) {
    for (const CommandName& entry : kCommands) {
        if (entry.name == name) {
            return entry.command;
        }
    }
    return Command::Other;
}

// A plain answer: no test bytes follow, and the socket is shut down in both directions after the
// write.
ControlAnswer Line(std::string text) {
    return ControlAnswer{std::move(text), 0, true};
}

ControlAnswer Line(std::string_view text) {
    return Line(std::string(text));
}

// {"status":"…","message":"…"} with the message escaped.
ControlAnswer StatusWithMessage(std::string_view status, std::string_view message) {
    // Only the message is escaped; the status goes in as given, so callers pass fixed status
    // texts. For example, ("busy", "") gives {"status":"busy","message":""} and a line feed.
    return Line("{\"status\":\"" + std::string(status) + "\",\"message\":\"" + JsonEscape(message) +
                "\"}\n");
}

ControlAnswer Unavailable() {
    return StatusWithMessage(kUnavailable, "");
}

ControlResponse CallReceiver(const ControlServerContext& context, const ControlRequest& request) {
    // A context-supplied call-back, as tests use, takes precedence; otherwise a client context is
    // built from this context's settings and data directory.
    if (context.sendControlRequest) {
        return context.sendControlRequest(request);
    }
    return SendControlRequest(ControlClientContext(context.settings, context.dataDirectory),
                              request);
}

// Asks the receiver that sent the request for the code it holds for this Host.
ControlResponse PairAutomatically(const ControlServerContext& context, std::string_view peerAddress,
                                  std::string_view receiverId) {
    ControlRequest request;
    request.address = std::string(peerAddress);
    request.method = "POST";
    request.path = std::string(kAutomaticPairingPath);
    request.body = "{}";
    request.timeout = kAutomaticPairingTimeout;
    // The receiver waits for this call and then for the main thread's decision (up to
    // kStreamDecisionTimeout): the call itself ends within the same 1500 ms, without waiting
    // for the receiver's user to approve this Host, so that the answer is never late.
    request.callLimit = kAutomaticPairingTimeout;
    // The call back is made for the id the receiver named in its own request.
    request.deviceId = std::string(receiverId);
    return CallReceiver(context, request);
}

std::optional<std::int64_t> Decide(const ControlServerContext& context, StreamRequest& request) {
    // With no decider the result is std::nullopt, which DecisionStatusOf maps to "unavailable" and
    // EncoderCapabilities treats as not accepted.
    if (!context.decideStream) {
        return std::nullopt;
    }
    return context.decideStream(request, kStreamDecisionTimeout);
}

bool SteamInstalled(const ControlServerContext& context) {
    return context.isSteamInstalled ? context.isSteamInstalled()
                                    : context.settings.IsSteamInstalled();
}

// A receiver may see the Host's games when it knows the Host's code: the one stored for
// it, or the one it holds itself and confirms when asked.
bool IsPaired(const ControlRequestFields& request, std::string_view peerAddress,
              const ControlServerContext& context) {
    const std::string code = NormalizeAccessCode(request.accessCode);
    // A code counts only after normalization and only at exactly kAccessCodeLength characters, and
    // only with a non-empty receiver id.
    const bool usable = !request.receiverId.empty() && code.size() == kAccessCodeLength;
    // A match with the stored code answers without any network call.
    if (usable && code == ReadPairedCode(context.settings, request.receiverId)) {
        return true;
    }
    // The call back runs before `usable` is tested, so every request that missed the stored code
    // triggers it; an unusable request still ends false.
    const ControlResponse answer = PairAutomatically(context, peerAddress, request.receiverId);
    return usable && answer.success &&
           NormalizeAccessCode(JsonFieldText(answer.body, "accessCode")) == code;
}

ControlAnswer GamesList(const ControlServerContext& context) {
    std::string text = R"({"status":"ok","games":[)";
    const std::vector<SteamGameEntry> games =
        context.listSteamGames ? context.listSteamGames() : std::vector<SteamGameEntry>{};
    // Commas go only between entries: two games give [{...},{...}], and no games give
    // {"status":"ok","games":[]}.
    bool first = true;
    for (const SteamGameEntry& game : games) {
        if (!first) {
            text += ',';
        }
        first = false;
        // Ids and titles are escaped; hasArtwork is written as a bare JSON boolean.
        text.append(R"({"id":")").append(JsonEscape(game.appId));
        text.append(R"(","title":")").append(JsonEscape(game.name));
        text.append(R"(","hasArtwork":)").append(game.hasArtwork ? "true" : "false").append("}");
    }
    text.append("]}\n");
    return Line(std::move(text));
}

ControlAnswer Artwork(const ControlRequestFields& request, const ControlServerContext& context) {
    const std::string image =
        context.readSteamArtwork ? context.readSteamArtwork(request.appId) : std::string();
    // An image at the bound grows by Base64 to 682668 characters (512000 / 3 rounded up, times 4).
    // Anything larger, like an empty read, answers "missing".
    if (image.empty() || image.size() > kLargestArtwork) {
        return Line(kArtworkMissing);
    }
    return Line(R"({"status":"ok","image":")" + Base64Encode(image) + "\"}\n");
}

ControlAnswer SteamAnswer(Command command, const ControlRequestFields& request,
                          std::string_view peerAddress, const ControlServerContext& context) {
    // Steam is checked first, so a Host without Steam answers pair_required without calling the
    // receiver back. Both failures give the same answer.
    if (!SteamInstalled(context) || !IsPaired(request, peerAddress, context)) {
        return Line(kPairRequired);
    }
    // Only SteamGames and SteamArtwork are dispatched here, so every other command value means
    // artwork.
    return command == Command::SteamGames ? GamesList(context) : Artwork(request, context);
}

ControlAnswer NetworkTest(const ControlRequestFields& request) {
    const std::int32_t length = request.responseLength;
    // A length outside 1..kLongestNetworkTest gives 0. For example, 1024 answers
    // {"contentLength":1024} followed by 1024 bytes, while 5000000 or -1 answers
    // {"contentLength":0} with no bytes.
    const std::int32_t bytes = length >= 1 && length <= kLongestNetworkTest ? length : 0;
    return ControlAnswer{"{\"contentLength\":" + std::to_string(bytes) + "}\n",
                         static_cast<std::size_t>(bytes), true};
}

bool IsProbeCodec(std::string_view codec) {
    for (const std::string_view known : kProbeCodecs) {
        if (codec == known) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> ProbeArguments(const ControlRequestFields& request,
                                        const std::string& captureOutput,
                                        const ControlServerContext& context) {
    // For codec "hevc" with no capture output and no HDR, the list is the first five items only.
    std::vector<std::string> arguments = {"--encoder-capabilities", "--video-codec", request.codec,
                                          "--encoder-config",
                                          (context.dataDirectory / kEncoderSettingsFile).string()};
    if (!captureOutput.empty()) {
        arguments.insert(arguments.end(), {"--capture-output", captureOutput});
    }
    // Only the exact text "true" adds --hdr.
    if (request.hdr == "true") {
        arguments.emplace_back("--hdr");
    }
    return arguments;
}

// The engine prints its findings as one line among others:
//
//   {"gpu":"NVIDIA GeForce RTX 3060","backend":"nvenc","vendor":"nvidia","maxWidth":7680,...}
ControlAnswer CapabilityLine(std::string_view output) {
    // The first occurrence is taken. The line runs to the next line feed, or to the end of the
    // output when there is none, and a line feed is appended either way.
    const std::size_t start = output.find(kCapabilityLineStart);
    if (start == std::string_view::npos) {
        return Line(kNoCapabilities);
    }
    const std::size_t end = output.find('\n', start);
    return Line(std::string(output.substr(
                    start, end == std::string_view::npos ? std::string_view::npos : end - start)) +
                "\n");
}

ControlAnswer EncoderCapabilities(const ControlRequestFields& request,
                                  const ControlServerContext& context) {
    StreamRequest query;
    // Marks the decision as a probe rather than a stream; the main thread may fill captureOutput
    // for the probe's arguments.
    query.capabilityQuery = true;
    // The decision is asked before the codec is checked, so the main thread sees every probe
    // request; only an accepted one with a known codec and a probe callable runs the engine.
    if (Decide(context, query) != kDecisionAccepted || !IsProbeCodec(request.codec) ||
        !context.runEncoderProbe) {
        return Line(kNoCapabilities);
    }
    return CapabilityLine(
        context.runEncoderProbe(ProbeArguments(request, query.captureOutput, context)));
}

// Copies the identity and session fields only; StartCast sets the automatic-pairing flags
// afterwards.
StreamRequest StreamRequestOf(const ControlRequestFields& request, std::string_view peerAddress) {
    StreamRequest stream;
    stream.peerAddress = std::string(peerAddress);
    stream.accessCode = request.accessCode;
    stream.receiverId = request.receiverId;
    stream.receiverName = request.receiverName;
    stream.launchMode = request.launchMode;
    stream.sessionWidth = request.sessionWidth;
    stream.sessionHeight = request.sessionHeight;
    return stream;
}

std::string_view DecisionStatusOf(std::optional<std::int64_t> decision) {
    for (const DecisionStatus& entry : kDecisionStatuses) {
        // std::nullopt compares unequal to every entry, so a missing decision falls through to
        // "unavailable".
        if (decision == entry.decision) {
            return entry.status;
        }
    }
    return kUnavailable;
}

bool PostIdentityChange(const ControlServerContext& context, const ReceiverIdentityChange& change,
                        StreamRequest request) {
    // An empty callable counts as not handed over; callers here ignore the result.
    return context.postIdentityChange && context.postIdentityChange(change, std::move(request));
}

ControlAnswer StartCast(const ControlRequestFields& request, std::string_view peerAddress,
                        const ControlServerContext& context) {
    StreamRequest stream = StreamRequestOf(request, peerAddress);
    const ControlResponse pairing = PairAutomatically(context, peerAddress, request.receiverId);
    if (pairing.success) {
        const std::string code = NormalizeAccessCode(JsonFieldText(pairing.body, "accessCode"));
        // Confirmed only when the receiver's returned code has the full length and equals the
        // request's normalized code.
        stream.autoPairConfirmed =
            code.size() == kAccessCodeLength && code == NormalizeAccessCode(request.accessCode);
    }
    stream.receiverRejectedAutoPair = pairing.status == kUnauthorized;
    // A successful call back, even one whose code did not match, and an explicit refusal both go
    // to the main thread. The flags tell it which case applies.
    if (pairing.success || stream.receiverRejectedAutoPair) {
        return StatusWithMessage(DecisionStatusOf(Decide(context, stream)), "");
    }
    if (!pairing.hasIdentityChange) {
        // Any other failed call back answers unavailable, with the call's own message escaped into
        // the answer.
        return StatusWithMessage(kUnavailable, pairing.message);
    }
    // The receiver's own control port presented a key this Host does not trust: the user
    // compares the identity codes, and the stream can follow once the key is approved.
    PostIdentityChange(context, pairing.identityChange, std::move(stream));
    return StatusWithMessage(kVerificationRequiredStatus, Text(kIdentityRecoveryText));
}

}  // namespace

ControlRequestFields ScanControlRequest(std::string_view text) {
    ControlRequestFields fields;
    // Each field is looked up by name on its own, so their order in the line does not matter.
    fields.product = JsonFieldText(text, "product");
    fields.command = JsonFieldText(text, "command");
    fields.protocolVersion = JsonFieldInt(text, "protocolVersion", 0);
    fields.receiverId = JsonFieldText(text, "receiverId");
    fields.accessCode = JsonFieldText(text, "accessCode");
    fields.receiverName = JsonFieldText(text, "receiverName");
    fields.launchMode = JsonFieldText(text, "launchMode");
    fields.sessionWidth = JsonFieldInt(text, "sessionWidth", 0);
    fields.sessionHeight = JsonFieldInt(text, "sessionHeight", 0);
    fields.appId = JsonFieldText(text, "appId");
    fields.responseLength = JsonFieldInt(text, "responseLength", 0);
    fields.codec = JsonFieldText(text, "codec");
    fields.hdr = JsonFieldText(text, "hdr");
    return fields;
}

bool IsCurrentReceiver(const ControlRequestFields& request) {
    // Both must match exactly; protocolVersion 2 from the same product is not current.
    return request.product == kReceiverProduct &&
           request.protocolVersion == kReceiverProtocolVersion;
}

ControlAnswer AnswerControlRequest(const ControlRequestFields& request,
                                   std::string_view peerAddress,
                                   const ControlServerContext& context) {
    const Command command = CommandOf(request.command);
    // This answer keeps shutdownSocket false, so the socket is not shut down in both directions
    // before the close.
    if (command == Command::AuthorizationStatus) {
        // A status poll only asks whether the identity passed, whatever the receiver's version.
        return ControlAnswer{std::string(kApproved), 0, false};
    }
    // Unknown commands and older or foreign receivers get the same "unavailable" answer with an
    // empty message.
    if (command == Command::Other || !IsCurrentReceiver(request)) {
        return Unavailable();
    }
    switch (command) {
        case Command::SteamGames:
        case Command::SteamArtwork:
            return SteamAnswer(command, request, peerAddress, context);
        case Command::NetworkTest:
            return NetworkTest(request);
        case Command::EncoderCapabilities:
            return EncoderCapabilities(request, context);
        case Command::StartCast:
            return StartCast(request, peerAddress, context);
        // Listed so the switch covers every enumerator; both cases already returned above.
        case Command::AuthorizationStatus:
        case Command::Other:
            break;
    }
    return Unavailable();
}

ControlAnswer AnswerIdentityChange(const ControlRequestFields& request,
                                   std::string_view peerAddress,
                                   const ReceiverIdentityChange& change,
                                   const ControlServerContext& context) {
    const Command command = CommandOf(request.command);
    // Only a stream request of a current receiver that names itself is handed to the user's
    // review. The answer below is the same either way.
    if (command == Command::StartCast && IsCurrentReceiver(request) &&
        !request.receiverId.empty()) {
        PostIdentityChange(context, change, StreamRequestOf(request, peerAddress));
    }
    // "denied" goes only to a status poll whose fingerprint is recorded as denied; every other
    // request gets verification_required.
    if (command == Command::AuthorizationStatus &&
        IsIdentityDenied(context.dataDirectory, change.fingerprint)) {
        return Line(kDenied);
    }
    return Line(kVerificationRequired);
}

}  // namespace oru
