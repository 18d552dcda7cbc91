#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

// The media source's side of the camera frame socket, for tests and the frame-client tool.
namespace oru::tools {

struct FrameSocketReply {
    bool connected = false;  // false: the socket could not be reached at all
    // Everything the server sent before it closed the connection; empty when it closed
    // without an answer.
    std::vector<std::uint8_t> answer;
    bool complete = false;  // the server closed the connection (rather than the wait ending)
};

// Sends one raw request and collects the answer until the server disconnects, waiting at
// most `timeout` in all.
FrameSocketReply ExchangeFrameRequest(const std::filesystem::path& socket,
                                      std::span<const std::uint8_t> request,
                                      std::chrono::milliseconds timeout);

// The 8 request bytes for two words, little-endian.
std::vector<std::uint8_t> FrameRequestBytes(std::uint32_t first, std::uint32_t second);

}  // namespace oru::tools
