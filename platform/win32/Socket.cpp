#include "platform/Socket.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <limits>

// Winsock 2. So far the waits a TLS exchange needs on a socket its caller connected; the
// sockets themselves (connect, listen, datagrams) are still Linux-only.
namespace oru::platform {
namespace {

// A SOCKET is a kernel handle; as NativeSocket it travels as int, the form OpenSSL's
// SSL_set_fd takes on every system, and Windows keeps handle values within 32 bits.
SOCKET AsSocket(NativeSocket socket) {
    return static_cast<SOCKET>(static_cast<unsigned int>(socket));
}

// Every Winsock call needs the library started once in the process.
bool WinsockReady() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace

bool SetSocketBlocking(NativeSocket socket, bool blocking) {
    if (!WinsockReady()) {
        return false;
    }
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(AsSocket(socket), FIONBIO, &nonBlocking) == 0;
}

bool WaitSocketUntil(NativeSocket socket, SocketEvent event,
                     std::chrono::steady_clock::time_point deadline) {
    if (!WinsockReady()) {
        return false;
    }
    const SHORT events = event == SocketEvent::Readable ? POLLRDNORM : POLLWRNORM;
    for (;;) {
        // Rounded up, so that a wait does not end just short of the deadline and spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        WSAPOLLFD waiting{AsSocket(socket), events, 0};
        const int ready = ::WSAPoll(
            &waiting, 1,
            static_cast<INT>(std::min<long long>(left.count(), std::numeric_limits<INT>::max())));
        if (ready > 0) {
            return true;
        }
        if (ready < 0) {
            return false;
        }
    }
}

}  // namespace oru::platform
