#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Socket.h"

// Unix stream sockets in the user's private runtime folder, through which other programs of
// the same user talk to the Host, and what the Host can learn about the process at the other
// end.
namespace oru::platform {

class WakeSignal;

// The process at the other end of a connected local socket, as the kernel recorded it when
// the connection was made.
struct PeerProcess {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
};

// A non-blocking listening socket at `path`, mode 0600. Whatever file is at `path` is
// replaced: callers hold a lock or own the folder, so it can only be a stale socket.
std::optional<Socket> ListenLocal(const std::filesystem::path& path, int backlog);

// Waits up to `timeout` for a connection; the accepted socket is blocking, with `ioTimeout`
// for sends and receives. std::nullopt on time-out or error.
std::optional<Socket> AcceptLocal(const Socket& listener, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds ioTimeout);
// The same without a time-out: std::nullopt once `wake` is raised.
std::optional<Socket> AcceptLocal(const Socket& listener, const WakeSignal& wake,
                                  std::chrono::milliseconds ioTimeout);

// Connects to the socket at `path`; sends and receives give up after `ioTimeout` (zero: never).
std::optional<Socket> ConnectLocal(const std::filesystem::path& path,
                                   std::chrono::milliseconds ioTimeout);

std::optional<PeerProcess> PeerOf(const Socket& socket);

// Sends all of `bytes`; false on an error or a time-out. Never raises SIGPIPE.
bool SendAll(const Socket& socket, std::string_view bytes);

// Receives exactly `count` bytes; std::nullopt when the stream ends, times out or fails first.
std::optional<std::string> ReceiveExactly(const Socket& socket, std::size_t count);

// The user this process runs as.
std::uint32_t CurrentUserId() noexcept;

// The executable file of a running process (its /proc/<pid>/exe); std::nullopt when the
// process does not exist or is not ours to inspect.
std::optional<std::filesystem::path> ProcessImage(std::uint32_t pid);

}  // namespace oru::platform
