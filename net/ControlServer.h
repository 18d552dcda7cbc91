#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "net/ControlServerContext.h"
#include "platform/Socket.h"
#include "platform/WakeSignal.h"

// The Host's listening side towards receivers: one thread that owns a UDP socket answering
// discover datagrams and a TCP listener on the same port, on which each receiver opens TLS,
// sends one JSON line and gets one answer. Connections are served one at a time, completely.
namespace oru {

// The read buffer for datagrams and for each read of a request, and the most a whole request
// may hold, whatever its reads return (a deliberate bound; see ReadRequest).
inline constexpr std::size_t kControlReceiveBuffer = 4096;
// The handshake and the request together must be over this long after the handshake
// started, however the receiver paces its bytes: connections are served one at a time, so
// while one lasts no other receiver is served and no discover datagram answered. A receiver
// on the local network needs a few round trips and milliseconds of key work for both; three
// seconds leave room for a congested Wi-Fi and for a receiver whose one read took nearly the
// 2000 ms that a single receive may take, while a stalling or trickling peer takes no more
// than that from everyone else.
inline constexpr std::chrono::milliseconds kRequestDeadline{3000};
// Answers go out in pieces of at most this size.
inline constexpr std::size_t kControlWriteChunk = 65536;

class ControlServer {
  public:
    // `running` belongs to the caller: the thread runs while it is set, and clears it when
    // the sockets cannot be set up.
    ControlServer(ControlServerContext context, std::atomic<bool>& running);
    // Stop().
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds both sockets and starts the thread. False, with `running` cleared, when a socket
    // cannot be created, bound or listened on, or the thread cannot be started.
    bool Start();
    // Clears `running` and waits for the thread, which finishes the connection it serves.
    void Stop();

    // The port both sockets are bound to (the chosen one when the context asked for 0).
    std::uint16_t port() const { return port_; }

  private:
    bool BindSockets();
    void Run();
    void RespondToDiscover();
    void AcceptAndServe();

    ControlServerContext context_;
    std::atomic<bool>& running_;
    platform::Socket udp_;
    platform::Socket tcp_;
    std::uint16_t port_ = 0;
    // Ends the thread's wait for a datagram or a connection when the server stops.
    platform::WakeSignal stop_;
    std::thread thread_;
};

}  // namespace oru
