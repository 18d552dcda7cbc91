#pragma once

// Pieces that every socket kind of the posix layer shares. Internal to platform/posix.

#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/Socket.h"

namespace oru::platform::posix {

// Send and receive time-outs of a socket; zero means none.
bool SetIoTimeouts(int fd, std::chrono::milliseconds timeout);

// True when `events` became ready within `wait`; errors and hang-ups count as ready so that
// the following call reports them. A signal does not cut the wait short.
bool WaitForEvents(int fd, short events, std::chrono::milliseconds wait);

// The address of a Unix socket at `path`; std::nullopt when the path is too long for one.
std::optional<sockaddr_un> MakeUnixAddress(const std::filesystem::path& path);

// A non-blocking listening Unix socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) at `path`,
// only for its owner (0600); a socket file left there before is replaced.
std::optional<Socket> ListenUnix(const std::filesystem::path& path, int type, int backlog);

}  // namespace oru::platform::posix
