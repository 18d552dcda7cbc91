/*
 * Tests sockets on Windows with a TCP connection that carries a TLS echo, listen and connect
 * failures, UDP datagrams, and a wake signal that ends a wait. In the TLS test the server side
 * runs in a std::async task. It returns either a description of what failed or the client's
 * fingerprint, so the main thread checks both through one get().
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "net/TlsIdentity.h"
#include "platform/Socket.h"
#include "platform/WakeSignal.h"
#include "tests/support/TestEnvironment.h"

// Winsock on the loopback address only.
namespace oru::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";

TEST(SocketWindows, TlsRunsOverALoopbackConnection) {
    test::TempDir temp;
    const auto hostData = temp.path() / "host";
    const auto clientData = temp.path() / "client";
    const TlsServerContext server = LoadTlsIdentity(hostData);

    // Port 0 lets the system choose; LocalPort reads back the port it picked.
    auto listener = ListenTcp(kLoopback, 0, MaxListenBacklog());
    ASSERT_TRUE(listener);
    const std::uint16_t port = LocalPort(*listener);
    ASSERT_NE(port, 0);

    // The future from std::async waits for the task when destroyed, so an early failed ASSERT
    // still waits up to the accept timeout.
    auto serving = std::async(std::launch::async, [&]() -> std::string {
        auto accepted = AcceptTcp(*listener, 10s, 10s);
        if (!accepted) {
            return "no connection";
        }
        if (PeerAddress(*accepted) != kLoopback) {
            return "peer " + PeerAddress(*accepted);
        }
        TlsConnection tls = AcceptTlsReceiver(accepted->native(), server, {});
        if (!tls) {
            return "no handshake";
        }
        char buffer[16] = {};
        // Whatever arrives, up to 16 bytes, is sent back with "!" added.
        const long got = tls.Read(buffer, sizeof(buffer));
        if (got <= 0 || !tls.WriteAll(std::string(buffer, static_cast<std::size_t>(got)) + "!")) {
            return "no echo";
        }
        // The client's fingerprint is returned so the main thread can check who connected.
        return PeerFingerprint(tls);
    });

    // Connecting while the task may not yet be in AcceptTcp works, since the listener queues the
    // connection.
    TcpConnection tcp = ConnectTcp(kLoopback, port, 10s, 10s);
    ASSERT_EQ(tcp.status, ConnectStatus::Connected);
    EXPECT_TRUE(DisableNagle(tcp.socket));
    TlsConnection tls = ConnectTlsReceiver(tcp.socket.native(), clientData, kLoopback, "tv-1", true,
                                           std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(tls);
    // The client sees the host's fingerprint.
    EXPECT_EQ(PeerFingerprint(tls), OwnFingerprint(hostData));
    ASSERT_TRUE(tls.WriteAll("ping"));
    char buffer[16] = {};
    // 5 bytes: the four of "ping" plus the "!".
    EXPECT_EQ(tls.Read(buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "ping!");
    EXPECT_EQ(serving.get(), OwnFingerprint(clientData)) << "the client showed its identity";
}

TEST(SocketWindows, ConnectAndListenFailuresAreTold) {
    auto listener = ListenTcp(kLoopback, 0, 1);
    ASSERT_TRUE(listener);
    const std::uint16_t port = LocalPort(*listener);
    ListenFailure failure = ListenFailure::NoSocket;
    EXPECT_FALSE(ListenTcp(kLoopback, port, 1, &failure)) << "the port is taken";
    EXPECT_EQ(failure, ListenFailure::NotBound);
    EXPECT_FALSE(ListenTcp("256.1.1.1", 0, 1, &failure));
    EXPECT_EQ(failure, ListenFailure::NotBound);

    // Only numeric IPv4 text is accepted, so a host name is InvalidAddress.
    EXPECT_EQ(ConnectTcp("localhost", port, 1s, 1s).status, ConnectStatus::InvalidAddress);
    // Closing the listener frees the port, so the next connect fails.
    listener.reset();
    EXPECT_EQ(ConnectTcp(kLoopback, port, 5s, 1s).status, ConnectStatus::Failed)
        << "nobody listens any more";
    // The listener is a temporary that nobody connects to, so the accept gives up after 50 ms.
    EXPECT_FALSE(AcceptTcp(*ListenTcp(kLoopback, 0, 1), 50ms, 1s)) << "nobody connects";
    EXPECT_TRUE(IsIpv4Address("192.168.1.40"));
    EXPECT_FALSE(IsIpv4Address("192.168.1"));
}

TEST(SocketWindows, DatagramsArriveWholeOrNotAtAll) {
    auto first = BindUdp(kLoopback, 0);
    auto second = BindUdp(kLoopback, 0);
    ASSERT_TRUE(first && second);
    const UdpEndpoint toSecond{kLoopback, LocalPort(*second)};

    // ReceiveDatagram does not block; with nothing queued it returns empty.
    EXPECT_FALSE(ReceiveDatagram(*second, 64)) << "nothing waits yet";
    ASSERT_TRUE(SendDatagram(*first, std::string(100, 'x'), toSecond));
    ASSERT_TRUE(SendDatagram(*first, "search", toSecond));
    // The result holds one readable flag for each socket, in argument order.
    auto ready = WaitReadable(*first, *second, 5s);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(ready->first);
    EXPECT_TRUE(ready->second);

    // The 100-byte datagram is over the 64-byte limit, so it is discarded whole. The next call
    // gets the following datagram intact.
    EXPECT_FALSE(ReceiveDatagram(*second, 64)) << "too long: dropped, never cut";
    auto datagram = ReceiveDatagram(*second, 64);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, "search");
    EXPECT_EQ(datagram->source.address, kLoopback);
    EXPECT_EQ(datagram->source.port, LocalPort(*first));
    // Text that is not an address fails the send.
    EXPECT_FALSE(SendDatagram(*first, "x", UdpEndpoint{"not an address", 1}));
}

TEST(SocketWindows, AWakeSignalEndsAWaitUntilCleared) {
    auto first = BindUdp(kLoopback, 0);
    auto second = BindUdp(kLoopback, 0);
    ASSERT_TRUE(first && second);
    WakeSignal wake;
    ASSERT_GE(wake.native(), 0);
    EXPECT_EQ(wake.PollTimeout(), -1);

    std::thread raiser([&] {
        std::this_thread::sleep_for(100ms);
        wake.Raise();
    });
    // This overload waits with no time limit. It returns when the signal is raised, with both
    // flags false.
    auto ready = WaitReadable(*first, *second, wake);
    raiser.join();
    ASSERT_TRUE(ready);
    EXPECT_FALSE(ready->first || ready->second);

    // The signal stays raised until Clear is called, so this wait returns at once.
    ready = WaitReadable(*first, *second, wake);
    ASSERT_TRUE(ready) << "a raised signal stays raised";
    wake.Clear();
    ASSERT_TRUE(SendDatagram(*first, "x", UdpEndpoint{kLoopback, LocalPort(*second)}));
    // Once cleared, only the datagram ends the wait.
    ready = WaitReadable(*first, *second, wake);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->second) << "cleared: the wait is for the sockets again";
}

}  // namespace
}  // namespace oru::platform
