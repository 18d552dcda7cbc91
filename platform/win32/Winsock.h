#pragma once

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/Socket.h"

namespace oru::platform::win32 {

// Every Winsock call needs the library started once in the process.
inline bool WinsockReady() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// A SOCKET is a kernel handle; as NativeSocket it travels as int, the form OpenSSL's
// SSL_set_fd takes on every system, and Windows keeps handle values within 32 bits.
inline SOCKET AsSocket(NativeSocket socket) {
    return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(socket));
}

inline NativeSocket AsNative(SOCKET socket) {
    return socket == INVALID_SOCKET ? -1 : static_cast<NativeSocket>(socket);
}

// A socket of this process alone: children inherit only the handles they are given.
inline NativeSocket NewSocket(int type, int protocol) {
    if (!WinsockReady()) {
        return -1;
    }
    // Overlapped, as socket() makes them: Winsock applies the receive and send time-outs only
    // to such sockets (and to the sockets accepted from them), and ignores them on others.
    return AsNative(::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

}  // namespace oru::platform::win32
