#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/Socket.h"

// Unix sequenced-packet sockets in the user's runtime folder: each send arrives as one
// packet with its boundaries kept, like a message-mode pipe. Every socket here is
// non-blocking; each call waits at most the time it is given, so that a caller can slice
// long waits and notice a stop request between the slices. The peer of an accepted socket is
// learnt with PeerOf (platform/LocalSocket.h).
namespace oru::platform {

// A listening socket at `path`, mode 0600. Whatever file is at `path` is replaced: callers
// own the folder, so it can only be a stale socket of an earlier run.
std::optional<Socket> ListenPacket(const std::filesystem::path& path, int backlog);

// Waits up to `wait` for a connection. std::nullopt on time-out or error.
std::optional<Socket> AcceptPacket(const Socket& listener, std::chrono::milliseconds wait);

// Connects to the socket at `path`.
std::optional<Socket> ConnectPacket(const std::filesystem::path& path);

enum class PacketStatus {
    Done,     // one packet moved
    Pending,  // the socket did not become ready within the wait
    Closed,   // the peer has gone (receiving: end of stream; sending: broken connection)
    Failed,   // any other error, or a packet larger than the receive buffer
};

struct PacketTransfer {
    PacketStatus status = PacketStatus::Failed;
    std::size_t bytes = 0;
};

// Receives one packet into `buffer`, waiting up to `wait` for it. A packet longer than
// the buffer is consumed and reported Failed.
PacketTransfer ReceivePacket(const Socket& socket, std::span<std::uint8_t> buffer,
                             std::chrono::milliseconds wait);

// Sends `packet` as one packet, waiting up to `wait` for room. Never raises SIGPIPE.
PacketTransfer SendPacket(const Socket& socket, std::span<const std::uint8_t> packet,
                          std::chrono::milliseconds wait);

// The largest packet that a socket of this kind can send on this system without raising
// its buffer: answers larger than this are sent as a sequence of packets.
std::size_t MaxPacketSize(const Socket& socket);

}  // namespace oru::platform
