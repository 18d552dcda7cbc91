/*
 * Connects the Host to a receiver through an injected control sender. "/v1/info" checks the
 * protocol and gives the device id and name. "/v1/pair/automatic" may hand out an access code, and
 * "/v1/capabilities", called with the chosen code as token, proves it. Each failing step returns
 * the result early with its message.
 */
#include "net/ReceiverConnect.h"

#include "app/Text.h"
#include "base/AccessCode.h"
#include "base/JsonFields.h"
#include "base/Utf.h"

namespace oru {
namespace {

constexpr std::int32_t kUnauthorized = 401;
// The control client keeps no longer device identifier either.
constexpr std::size_t kLongestDeviceId = 160;

ControlRequest Call(std::string_view address, std::string method, std::string path,
                    std::string token, std::string body, std::chrono::milliseconds timeout,
                    std::string deviceId) {
    return ControlRequest{.address = std::string(address),
                          .token = std::move(token),
                          .method = std::move(method),
                          .path = std::move(path),
                          .body = std::move(body),
                          .timeout = timeout,
                          .deviceId = std::move(deviceId)};
}

// Leaves success false; the identity change is copied only when the response flags one.
void TakeFailure(ConnectResult& result, const ControlResponse& response) {
    result.message = response.message;
    if (response.hasIdentityChange) {
        result.identityChange = response.identityChange;
    }
}

}  // namespace

ControlSender SenderFor(const ControlClientContext& context) {
    // The sender keeps a reference to context, which must outlive it.
    return
        [&context](const ControlRequest& request) { return SendControlRequest(context, request); };
}

ConnectResult ConnectReceiver(const ConnectRequest& request, const ConnectServices& services) {
    // The request's fields are copied first so every early return still carries them.
    ConnectResult result;
    result.address = request.address;
    result.name = request.name;
    result.generation = request.generation;
    result.cast = request.cast;
    result.launchMode = request.launchMode;
    result.width = request.width;
    result.height = request.height;

    const ControlResponse info = services.send(
        Call(request.address, "GET", "/v1/info", "", "", kConnectCallTimeout, request.deviceId));
    if (!info.success) {
        TakeFailure(result, info);
        return result;
    }
    if (JsonFieldText(info.body, "protocolVersion") != kReceiverProtocol) {
        result.message = Text("host_message_39");
        return result;
    }
    const std::string deviceId = JsonFieldText(info.body, "deviceId");
    // Only a non-empty id of at most 160 bytes is remembered, and only when a callback is set.
    if (!deviceId.empty() && deviceId.size() <= kLongestDeviceId && services.rememberDeviceId) {
        services.rememberDeviceId(request.address, deviceId);
    }
    result.requiresCode = JsonFieldText(info.body, "requiresConnectionCode") == "true";

    std::string automaticCode;
    const ControlResponse paired = services.send(
        Call(request.address, "POST", "/v1/pair/automatic", "", "{}", kConnectCallTimeout, ""));
    if (paired.success) {
        automaticCode = NormalizeAccessCode(JsonFieldText(paired.body, "accessCode"));
    } else if (paired.status != kUnauthorized) {
        TakeFailure(result, paired);
        return result;
    }

    // The automatic code is used only when it has exactly kAccessCodeLength characters after
    // NormalizeAccessCode; a failed pairing leaves it empty.
    const std::string code =
        automaticCode.size() == kAccessCodeLength ? automaticCode : request.code;
    if (code.size() != kAccessCodeLength) {
        result.message = Text("host_message_40");
        return result;
    }

    const ControlResponse capabilities = services.send(
        Call(request.address, "GET", "/v1/capabilities", code, "", kConnectCallTimeout, ""));
    if (!capabilities.success) {
        TakeFailure(result, capabilities);
        // A 401 replaces the response's message and marks the receiver as requiring a code.
        if (capabilities.status == kUnauthorized) {
            result.message = Text("host_message_40");
            result.requiresCode = true;
        }
        return result;
    }
    result.success = true;
    result.token = code;
    // A name given in the request is kept; otherwise the "device" value is used, with invalid
    // UTF-8 replaced.
    if (request.name.empty()) {
        result.name = ReplaceInvalidUtf8(JsonFieldText(info.body, "device"));
    }
    return result;
}

// One tokenless "/v1/info" call with kCompatibilityCheckTimeout; a failed call counts as
// incompatible.
bool IsCompatibleReceiver(std::string_view address, const ControlSender& send) {
    const ControlResponse info =
        send(Call(address, "GET", "/v1/info", "", "", kCompatibilityCheckTimeout, ""));
    return info.success && JsonFieldText(info.body, "protocolVersion") == kReceiverProtocol;
}

}  // namespace oru
