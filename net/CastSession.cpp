/*
 * Runs a cast as a fixed series of control calls. GET /v1/info checks the protocol and names the
 * receiver, /v1/capabilities supplies the settings object, and /v1/status decides whether the user
 * is asked about a takeover. The settings are then sized and checked, the engine is launched, and
 * POST /v1/oru-cast is sent, with retries on transport or server errors. Every outside effect goes
 * through the CastServices callables. The authorization epoch is read before the launch and again
 * after the cast call, so a revocation during the sequence stops it. StopCast posts /v1/stop and
 * then always stops the engine.
 */
#include "net/CastSession.h"

#include <exception>
#include <thread>

#include "app/Text.h"
#include "base/JsonEscape.h"
#include "base/JsonFields.h"
#include "base/Utf.h"

namespace oru {
namespace {

// Answers from this status up count as server errors, which WorthRetrying treats like a call that
// got no answer at all.
constexpr std::int32_t kFirstServerError = 500;
// Sent as hostAddress when the routing lookup is missing or gives nothing, so the cast body always
// carries some address.
constexpr std::string_view kUnknownLocalAddress = "127.0.0.1";

// Every control call goes out with an empty deviceId; the info call passes an empty token as well.
ControlRequest Call(std::string_view address, std::string method, std::string path,
                    std::string_view token, std::string body, std::chrono::milliseconds timeout) {
    return ControlRequest{.address = std::string(address),
                          .token = std::string(token),
                          .method = std::move(method),
                          .path = std::move(path),
                          .body = std::move(body),
                          .timeout = timeout,
                          .deviceId = {}};
}

// Ends the cast with the call's message and any identity change it carried.
CastResult& Fail(CastResult& result, const ControlResponse& response) {
    // Leaves success false; the identity change is copied only when the response flags one, so an
    // earlier value in the result is not cleared.
    result.message = response.message;
    if (response.hasIdentityChange) {
        result.identityChange = response.identityChange;
    }
    return result;
}

CastResult& Fail(CastResult& result, std::string message) {
    result.message = std::move(message);
    return result;
}

// Only failed calls with status 0 (no answer) or a 5xx status are retried. For example a 503 is
// tried again, but a 401 or 404 ends the cast at once.
bool WorthRetrying(const ControlResponse& response) {
    return !response.success && (response.status == 0 || response.status >= kFirstServerError);
}

// With 1920×1080 at 60 fps and a bitrate of 20, this gives the localized prefix followed by "
// 1920×1080 60 FPS · target 20 Mbps.".
std::string QualityMessage(const StreamSettings& settings, std::int32_t bitrate) {
    return std::string(Text("host_message_104")) + " " + std::to_string(settings.width) + "×" +
           std::to_string(settings.height) + " " + std::to_string(settings.fps) + " FPS · target " +
           std::to_string(bitrate) + " Mbps.";
}

// Steps from the engine launch on; every failure here stops the engine.
CastResult& LaunchAndCast(const CastRequest& request, const CastServices& services,
                          const StreamSettings& settings, const std::string& pcSettings,
                          bool requestTakeover, CastResult& result) {
    // Every exit below goes through this lambda or calls stopEngine itself, so a launched engine
    // is never left running after a failure.
    const auto failStopped = [&](std::string message) -> CastResult& {
        services.stopEngine();
        return Fail(result, std::move(message));
    };
    // A failed launch also calls stopEngine, so the supervisor can clean up a launch that was only
    // partly done.
    if (!services.launchEngine(settings, request.replaceStreaming, request.launchMode)) {
        return failStopped(services.lastEngineError());
    }
    // Checked only after the launch, and only when the callable is set.
    if (services.captureSourceGone && services.captureSourceGone()) {
        return failStopped(std::string(kHelperWindowClosed));
    }
    std::string localAddress =
        services.localAddress ? services.localAddress(request.address) : std::string();
    if (localAddress.empty()) {
        localAddress = kUnknownLocalAddress;
    }
    // The session token is read after the launch, so the body carries the token of the engine that
    // was just started. A settings object that is not a JSON object makes CastBody return nothing.
    const std::optional<std::string> body =
        CastBody(CastBodyInputs{.hostAddress = localAddress,
                                .clientId = services.clientId,
                                .hostName = services.hostName,
                                .settings = settings,
                                .pcSettings = pcSettings,
                                .transportToken = services.sessionToken(),
                                .gamepadAvailable = request.gamepadAvailable,
                                .requestTakeover = requestTakeover});
    if (!body) {
        return failStopped(Text("stream_invalid"));
    }

    ControlResponse cast;
    // At most kCastAttempts calls. After the first and second failures the pauses are 250 ms and
    // then 500 ms; there is no pause after the last attempt, whatever its result.
    for (int attempt = 1; attempt <= kCastAttempts; ++attempt) {
        cast = services.send(
            Call(request.address, "POST", "/v1/oru-cast", request.token, *body, kCastCallTimeout));
        if (!WorthRetrying(cast) || attempt == kCastAttempts) {
            break;
        }
        const std::chrono::milliseconds pause = kCastRetryStep * attempt;
        // An injected sleep lets tests run the retries without waiting in real time.
        if (services.sleep) {
            services.sleep(pause);
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
    // Checked again after the cast call, before its result is looked at, so trust revoked during
    // the call stops the engine even if the receiver accepted.
    if (services.readEpoch() != request.epoch) {
        return failStopped(Text("device_trust_revoked"));
    }
    // The response overload of Fail is used here so that the call's message and identity change
    // reach the caller.
    if (!cast.success) {
        services.stopEngine();
        return Fail(result, cast);
    }
    // The application starts only after the receiver has accepted; its exception text becomes the
    // failure message.
    if (services.launchApplication) {
        try {
            services.launchApplication(request.launchMode);
        } catch (const std::exception& error) {
            return failStopped(error.what());
        }
    }
    result.success = true;
    // When replacing a running stream, the message reports the effective bitrate if that callable
    // is set, otherwise the bitrate from the settings.
    if (request.replaceStreaming) {
        result.message =
            QualityMessage(settings, services.effectiveBitrate ? services.effectiveBitrate(settings)
                                                               : settings.bitrate);
    } else {
        result.message = Text("host_message_105");
    }
    return result;
}

}  // namespace

CastResult CastToReceiver(const CastRequest& request, const CastServices& services) {
    CastResult result;
    // The info call carries no token, so a receiver that rejects the token can still be named.
    const ControlResponse info =
        services.send(Call(request.address, "GET", "/v1/info", "", "", kConnectCallTimeout));
    if (!info.success) {
        return Fail(result, info);
    }
    // The name is set before the protocol check, so a failed result still names the receiver.
    result.name = ReplaceInvalidUtf8(JsonFieldText(info.body, "device"));
    // A protocol mismatch ends the cast before any call that carries the token.
    if (JsonFieldText(info.body, "protocolVersion") != kReceiverProtocol) {
        return Fail(result, Text("host_message_94"));
    }

    const ControlResponse capabilities = services.send(
        Call(request.address, "GET", "/v1/capabilities", request.token, "", kConnectCallTimeout));
    if (!capabilities.success) {
        return Fail(result, capabilities);
    }

    bool requestTakeover = false;
    const ControlResponse status = services.send(
        Call(request.address, "GET", "/v1/status", request.token, "", kConnectCallTimeout));
    // A failed status call does not stop the cast; it only means no takeover is requested.
    if (status.success) {
        const ReceiverStatus receiver = ReadReceiverStatus(status.body);
        // The user is asked only when another client or host holds the receiver; the host's own
        // running stream needs no question.
        if (IsReceiverBusy(receiver) &&
            !IsOwnStream(receiver, services.clientId, services.hostName)) {
            const std::string question =
                TakeoverQuestionText(Text("host_message_13"), receiver.activeHost);
            if (!services.askTakeover(Text("host_message_95"), question)) {
                return Fail(result, Text("host_message_96"));
            }
            requestTakeover = true;
        }
    }

    // The object text stays mutable: ApplySessionSize rewrites its width and height, so the
    // receiver gets the sized values back in pcSettings.
    std::string pcSettings = StreamSettingsObject(capabilities.body);
    StreamSettings settings = ReadStreamSettings(pcSettings);
    if (!ApplySessionSize(settings, pcSettings, request.width, request.height)) {
        return Fail(result, Text("stream_invalid"));
    }
    // The receiver's own object goes back to it inside the cast body; one that is not JSON
    // would break that body, so it fails here, before any engine is started.
    if (!AreStreamSettingsValid(settings) || !IsValidJson(pcSettings)) {
        return Fail(result, Text("stream_invalid"));
    }
    if (!IsSupportedByReceiver(settings, capabilities.body)) {
        return Fail(result, Text("stream_unsupported"));
    }
    // Runs after the support check, so the lowered frame rate is not itself looked up in the
    // receiver's mode tables.
    settings.fps =
        LimitedFrameRate(settings, JsonFieldNumber(capabilities.body, "sessionRefreshRate", 0.0));

    // This is the last point where a revocation can end the cast with no engine to stop.
    if (services.readEpoch() != request.epoch) {
        return Fail(result, Text("device_trust_revoked"));
    }
    return LaunchAndCast(request, services, settings, pcSettings, requestTakeover, result);
}

std::string StopCastBody(std::string_view clientId) {
    return "{\"clientId\":\"" + JsonEscape(ReplaceInvalidUtf8(clientId)) + "\"}";
}

StopResult StopCast(std::string_view address, std::string_view token, std::string_view clientId,
                    const ControlSender& send, const std::function<void()>& stopEngine) {
    const ControlResponse response =
        send(Call(address, "POST", "/v1/stop", token, StopCastBody(clientId), kConnectCallTimeout));
    StopResult result;
    result.success = response.success;
    result.message = response.success ? std::string(kStreamingStopped) : response.message;
    // Runs after the call whatever its result, so the engine stops even when the receiver cannot
    // be reached.
    stopEngine();
    return result;
}

}  // namespace oru
