/*
 * Builds the raw frame request and runs one exchange over a packet socket: connect, send the
 * request, then gather received packets into one answer until the server closes, a receive fails,
 * or a single shared deadline runs out. The reply's two flags let a caller tell an unreachable
 * socket, a closed connection and an unfinished wait apart.
 */
#include "tools/frame-client/FrameSocketClient.h"

#include <algorithm>

#include "platform/PacketSocket.h"

namespace oru::tools {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kReceiveBuffer = 1 << 20;  // more than any one packet of an answer

}  // namespace

std::vector<std::uint8_t> FrameRequestBytes(std::uint32_t first, std::uint32_t second) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t word : {first, second}) {
        for (int shift = 0; shift < 32; shift += 8) {
            // Low byte first: the word 0x01020304 is pushed as 04 03 02 01, so two words always
            // give exactly 8 bytes.
            bytes.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    return bytes;
}

FrameSocketReply ExchangeFrameRequest(const std::filesystem::path& socket,
                                      std::span<const std::uint8_t> request, milliseconds timeout) {
    FrameSocketReply reply;
    const std::optional<platform::Socket> connection = platform::ConnectPacket(socket);
    if (!connection) {
        return reply;
    }
    reply.connected = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Every send and receive gets only the time still left before one deadline, clamped at zero,
    // so the whole exchange never waits much longer than timeout.
    const auto left = [&] {
        return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                             deadline - std::chrono::steady_clock::now()));
    };
    const platform::PacketStatus sent = platform::SendPacket(*connection, request, left()).status;
    if (sent == platform::PacketStatus::Closed) {
        // Refused before the request could even be sent.
        reply.complete = true;
        return reply;
    }
    // A send that timed out or failed leaves complete false, so the caller sees an unfinished
    // exchange rather than a refusal.
    if (sent != platform::PacketStatus::Done) {
        return reply;
    }
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    // Other receive statuses loop back while time remains; when the deadline passes, complete
    // stays false and answer holds whatever had arrived.
    while (left().count() > 0) {
        const platform::PacketTransfer got = platform::ReceivePacket(*connection, buffer, left());
        if (got.status == platform::PacketStatus::Done) {
            reply.answer.insert(reply.answer.end(), buffer.begin(),
                                buffer.begin() + static_cast<std::ptrdiff_t>(got.bytes));
        } else if (got.status == platform::PacketStatus::Closed) {
            reply.complete = true;
            break;
        } else if (got.status == platform::PacketStatus::Failed) {
            break;
        }
    }
    return reply;
}

}  // namespace oru::tools
