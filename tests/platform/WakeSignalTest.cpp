/*
 * Tests that a raised WakeSignal ends waits that have no time-out, both WaitReadable over a UDP
 * and a TCP socket and AcceptLocal on a local listener. A raised signal stays raised until Clear,
 * so later waits also return at once with no socket reported ready.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/LocalSocket.h"
#include "platform/Socket.h"
#include "platform/WakeSignal.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLoopback = "127.0.0.1";

// A thread with nothing to wait for waits without a time-out; raising the signal ends it.
TEST(WakeSignalTest, EndsAnUntimedWaitForSocketsAndStaysRaisedUntilCleared) {
    auto udp = BindUdp(kLoopback, 0);
    auto tcp = ListenTcp(kLoopback, 0, 4);
    ASSERT_TRUE(udp && tcp);
    WakeSignal wake;
    ASSERT_GE(wake.native(), 0);

    std::optional<ReadableSockets> woken;
    // The waiter may begin waiting before or after Raise. Either way the raised signal must end
    // the wait, or join would hang.
    std::thread waiter([&] { woken = WaitReadable(*udp, *tcp, wake); });
    wake.Raise();
    waiter.join();
    ASSERT_TRUE(woken);
    EXPECT_FALSE(woken->first || woken->second);
    // Still raised: the next wait does not block either.
    EXPECT_FALSE(WaitReadable(*udp, *tcp, wake).value_or(ReadableSockets{true, true}).first);

    wake.Clear();
    // The datagram goes to the socket's own port, so only the UDP side becomes readable while the
    // TCP listener has no pending connection.
    ASSERT_TRUE(SendDatagram(*udp, "ping", {std::string(kLoopback), LocalPort(*udp)}));
    const auto ready = WaitReadable(*udp, *tcp, wake);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->first);
    EXPECT_FALSE(ready->second);
}

TEST(WakeSignalTest, EndsAnUntimedWaitForALocalConnection) {
    test::TempDir dir;
    const auto path = dir.path() / "bridge.sock";
    auto listener = ListenLocal(path, 4);
    ASSERT_TRUE(listener);
    WakeSignal wake;

    auto client = ConnectLocal(path, 1s);
    ASSERT_TRUE(client);
    EXPECT_TRUE(AcceptLocal(*listener, wake, 1s)) << "a waiting connection is taken";

    bool accepted = true;
    std::thread waiter([&] { accepted = AcceptLocal(*listener, wake, 1s).has_value(); });
    wake.Raise();
    waiter.join();
    EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace oru::platform
