#include "platform/WakeSignal.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

// Winsock waits only on sockets, so the signal is a datagram socket on the loopback address
// that sends to itself: a raised signal is a datagram waiting to be read.
namespace oru::platform {
namespace {

// Without a socket waits fall back to looking at their flags this often.
constexpr int kFallbackPollMs = 100;

SOCKET AsSocket(int socket) {
    return static_cast<SOCKET>(static_cast<unsigned int>(socket));
}

}  // namespace

WakeSignal::WakeSignal() : fd_(-1) {
    // Winsock counts its starts; this one keeps it started for the signal's sockets.
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return;
    }
    const SOCKET socket =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return;
    }
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u_long nonBlocking = 1;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback)) != 0 ||
        ::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(socket);
        return;
    }
    fd_ = static_cast<int>(socket);
}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) {
        ::closesocket(AsSocket(fd_));
    }
}

void WakeSignal::Raise() {
    if (fd_ < 0) {
        return;
    }
    sockaddr_in self{};
    int size = sizeof(self);
    if (::getsockname(AsSocket(fd_), reinterpret_cast<sockaddr*>(&self), &size) == 0) {
        const char one = 1;
        ::sendto(AsSocket(fd_), &one, 1, 0, reinterpret_cast<const sockaddr*>(&self), size);
    }
}

void WakeSignal::Clear() {
    if (fd_ < 0) {
        return;
    }
    char byte = 0;
    while (::recv(AsSocket(fd_), &byte, 1, 0) >= 0) {
    }
}

int WakeSignal::PollTimeout() const {
    return fd_ >= 0 ? -1 : kFallbackPollMs;
}

}  // namespace oru::platform
