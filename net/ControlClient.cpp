#include "net/ControlClient.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <thread>

#include "app/SettingsStore.h"
#include "app/Text.h"
#include "base/HashSuffix.h"
#include "base/JsonFields.h"
#include "base/RandomGuid.h"
#include "net/TlsIdentity.h"
#include "platform/Socket.h"
#include "platform/System.h"

namespace oru {
namespace {

constexpr std::chrono::seconds kConnectTimeout{3};
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kLongestLearnedDeviceId = 160;
constexpr std::string_view kReceiverIdentityValue = "ReceiverIdentity";
constexpr std::string_view kUnknownComputer = "Windows PC";
constexpr std::string_view kApprovalRequired = "device_approval_required";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kStatusLineStart = "HTTP/1.";
constexpr std::size_t kStatusDigits = 3;
constexpr std::string_view kInfoPath = "/v1/info";
constexpr std::int32_t kFirstSuccess = 200;
constexpr std::int32_t kLastSuccess = 299;
constexpr std::int32_t kUnauthorized = 401;
constexpr std::int32_t kForbidden = 403;
constexpr std::string_view kTimedOut = "Receiver connection timed out";
constexpr std::size_t kSeparateBodyFrom = 64 * 1024;

// Failures of the connection itself carry fixed English texts, like the exceptions of every
// service; only the answers that are the receiver's word come from the text table.
std::string ConnectFailureText(platform::ConnectStatus status) {
    switch (status) {
        case platform::ConnectStatus::CreateFailed:
            return "Cannot create control socket";
        case platform::ConnectStatus::InvalidAddress:
            return "Invalid receiver IPv4 address";
        case platform::ConnectStatus::TimedOut:
            return std::string(kTimedOut);
        case platform::ConnectStatus::Failed:
        case platform::ConnectStatus::Connected:
            break;
    }
    return "Receiver connection failed";
}

// The first contact reads the receiver's device identifier from its answer, so it cannot be
// pin-checked against that identifier yet; every other request can.
bool SkipsPinCheck(const ControlRequest& request) {
    return request.method == "GET" && request.path == kInfoPath && request.token.empty();
}

std::string DeviceName() {
    return platform::ComputerName().value_or(std::string(kUnknownComputer));
}

// Everything the receiver sends until it closes; nullopt once it sends more than the limit.
std::optional<std::string> ReadToClose(TlsConnection& connection) {
    std::string response;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        const long got = connection.Read(chunk.data(), chunk.size());
        if (got <= 0) {
            return response;
        }
        response.append(chunk.data(), static_cast<std::size_t>(got));
        if (response.size() > kControlResponseLimit) {
            return std::nullopt;
        }
    }
}

void TakeAnswer(SettingsStore& settings, const ControlRequest& request, std::string_view text,
                ControlResponse& record) {
    if (!ParseControlResponse(text, record.status, record.body)) {
        record.message = "Invalid control response";
        return;
    }
    record.success = record.status >= kFirstSuccess && record.status <= kLastSuccess;
    if (record.success) {
        if (request.path == kInfoPath) {
            const std::string deviceId = JsonFieldText(record.body, "deviceId");
            if (!deviceId.empty() && deviceId.size() <= kLongestLearnedDeviceId) {
                settings.WriteString(ReceiverIdentityName(request.address), deviceId);
            }
        }
        return;
    }
    if (record.status == kUnauthorized) {
        record.message = Text("host_message_12");
        return;
    }
    record.message = "Receiver rejected request (HTTP " + std::to_string(record.status) +
                     "): " + JsonFieldText(record.body, "error");
}

// One complete connection: connect, handshake, one request, the answer read to the close.
// The socket and the TLS connection are released when it returns, whatever the outcome.
void Attempt(const ControlClientContext& context, const ControlRequest& request,
             std::string_view requestId, ControlResponse& record) {
    const TlsDeadline deadline =
        request.callLimit ? TlsDeadline(std::chrono::steady_clock::now() + *request.callLimit)
                          : std::nullopt;
    const std::chrono::milliseconds connectTimeout =
        request.callLimit ? std::min<std::chrono::milliseconds>(kConnectTimeout, *request.callLimit)
                          : std::chrono::milliseconds(kConnectTimeout);
    platform::TcpConnection tcp =
        platform::ConnectTcp(request.address, context.port, connectTimeout, request.timeout);
    if (tcp.status != platform::ConnectStatus::Connected) {
        record.message = ConnectFailureText(tcp.status);
        return;
    }
    const std::string identityName = ReceiverIdentityName(request.address);
    const std::string pinDeviceId =
        request.deviceId.empty() ? context.settings.ReadString(identityName, "") : request.deviceId;
    TlsConnection connection =
        ConnectTlsReceiver(tcp.socket.native(), context.dataDirectory, request.address, pinDeviceId,
                           SkipsPinCheck(request), deadline);
    if (!request.deviceId.empty()) {
        context.settings.WriteString(identityName, request.deviceId);
    }
    // A large body (the network test's upload) goes out from the request itself instead of
    // being copied behind the head first; a small one goes in the same write as the head.
    const bool separateBody = request.body.size() > kSeparateBodyFrom;
    std::string text = ComposeControlRequestHead(request, requestId, DeviceName(),
                                                 context.settings.GetHostClientId());
    if (!separateBody) {
        text.append(request.body);
    }
    if (!connection.WriteAll(text) || (separateBody && !connection.WriteAll(request.body))) {
        record.message = connection.timedOut() ? kTimedOut : "Control request failed";
        return;
    }
    const std::optional<std::string> response = ReadToClose(connection);
    if (connection.timedOut()) {
        // Part of an answer is no answer.
        record.message = kTimedOut;
        return;
    }
    if (!response) {
        record.message = "Control response exceeds limit";
        return;
    }
    TakeAnswer(context.settings, request, *response, record);
}

// Runs one attempt into a fresh record; its exceptions end it and are not retried.
ControlResponse GuardedAttempt(const ControlClientContext& context, const ControlRequest& request,
                               std::string_view requestId) {
    ControlResponse record;
    try {
        Attempt(context, request, requestId, record);
    } catch (const ReceiverIdentityChange& change) {
        record = ControlResponse{};
        record.identityChange = change;
        record.hasIdentityChange = true;
        record.message = change.what();
    } catch (const std::exception& error) {
        record.success = false;
        record.message = error.what();
    } catch (...) {
        record.success = false;
        record.message.clear();
    }
    return record;
}

bool AwaitsApproval(const ControlResponse& record) {
    return record.status == kForbidden && JsonFieldText(record.body, "error") == kApprovalRequired;
}

ControlResponse Revoked() {
    ControlResponse record;
    record.message = Text("device_trust_revoked");
    return record;
}

// Whether the store still has the epoch the call started under; a store that cannot be read
// any more counts as changed, so the call stops asking.
bool EpochUnchanged(const ControlClientContext& context, std::string_view epoch) {
    try {
        return ReadEpoch(context.dataDirectory) == epoch;
    } catch (const std::exception&) {
        return false;
    }
}

void WaitBeforeRetry(const ControlClientContext& context) {
    if (context.sleep) {
        context.sleep(context.approvalRetryDelay);
    } else {
        std::this_thread::sleep_for(context.approvalRetryDelay);
    }
}

ControlResponse SendWithApprovalWait(const ControlClientContext& context,
                                     const ControlRequest& request) {
    const std::string epoch = ReadEpoch(context.dataDirectory);
    const std::optional<std::string> requestId = NewGuidText();
    if (!requestId) {
        return ControlResponse{};
    }
    const auto deadline = std::chrono::steady_clock::now() + context.approvalWindow;
    for (;;) {
        ControlResponse record;
        try {
            if (ReadEpoch(context.dataDirectory) != epoch) {
                return Revoked();
            }
        } catch (const std::exception& error) {
            record.message = error.what();
            return record;
        }
        record = GuardedAttempt(context, request, *requestId);
        if (request.callLimit || !AwaitsApproval(record) || !EpochUnchanged(context, epoch)) {
            return record;
        }
        WaitBeforeRetry(context);
        if (std::chrono::steady_clock::now() >= deadline) {
            return record;
        }
    }
}

}  // namespace

std::string ReceiverIdentityName(std::string_view address) {
    return std::string(kReceiverIdentityValue) + HashSuffix(address);
}

ControlResponse SendControlRequest(const ControlClientContext& context,
                                   const ControlRequest& request) {
    try {
        return SendWithApprovalWait(context, request);
    } catch (const std::exception& error) {
        ControlResponse record;
        record.message = error.what();
        return record;
    } catch (...) {
        return ControlResponse{};
    }
}

std::string ComposeControlRequest(const ControlRequest& request, std::string_view requestId,
                                  std::string_view deviceName, std::string_view hostClientId) {
    return ComposeControlRequestHead(request, requestId, deviceName, hostClientId)
        .append(request.body);
}

std::string ComposeControlRequestHead(const ControlRequest& request, std::string_view requestId,
                                      std::string_view deviceName, std::string_view hostClientId) {
    std::string text;
    text.reserve(512 + request.token.size());
    text.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
    text.append("Host: ").append(request.address).append("\r\n");
    text.append("Connection: close\r\n");
    text.append("Accept: application/json\r\n");
    if (!request.token.empty()) {
        text.append("Authorization: Bearer ").append(request.token).append("\r\n");
    }
    text.append("X-Oru-Request-Id: ").append(requestId).append("\r\n");
    text.append("X-Oru-Device-Name: ").append(deviceName).append("\r\n");
    text.append("X-Oru-Device-Id: ").append(hostClientId).append("\r\n");
    text.append("Content-Type: application/json\r\n");
    text.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    text.append("\r\n");
    return text;
}

// A receiver's answer, ended by its closing the connection:
//
//   HTTP/1.1 403 Forbidden
//   Content-Type: application/json
//
//   {"error":"device_approval_required"}
//
// Receivers frame the body by closing, so neither Content-Length nor chunking is read. The
// status is the leading digits of the (up to three) characters after the first blank; a
// status line without digits there reads as status 0, which no caller takes for success.
bool ParseControlResponse(std::string_view text, std::int32_t& status, std::string& body) {
    const std::size_t headerEnd = text.find(kHeaderEnd);
    if (headerEnd == std::string_view::npos || !text.starts_with(kStatusLineStart)) {
        return false;
    }
    std::int32_t value = 0;
    const std::size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
        const std::string_view digits = text.substr(blank + 1, kStatusDigits);
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                break;
            }
            value = value * 10 + (c - '0');
        }
    }
    status = value;
    body.assign(text.substr(headerEnd + kHeaderEnd.size()));
    return true;
}

}  // namespace oru
