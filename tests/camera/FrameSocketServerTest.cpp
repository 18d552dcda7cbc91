/*
 * Tests FrameSocketServer, which answers requests on a local packet socket with the latest NV12
 * frame fitted to one of the supported sizes. The fixture stands in for the receiver: SetUp starts
 * the server with a FrameSource whose latestFrame and now callbacks return a frame and a clock
 * that the test sets. Each client exchange goes through the frame-client tool's
 * ExchangeFrameRequest. Answers are compared with FitNv12 and BlackNv12, alongside the socket's
 * name, place and permissions and the delivered, failure and extended-query counters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "camera/FrameSocketServer.h"
#include "camera/Nv12.h"
#include "platform/PacketSocket.h"
#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"
#include "tools/frame-client/FrameSocketClient.h"

namespace oru::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tools::ExchangeFrameRequest;
using tools::FrameRequestBytes;

// Upper bound for each client exchange or child process, so a server that never answers fails the
// test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// A 64 x 36 picture of rows of different grey, so that a fitted answer is recognisable.
SharedFrame MakeFrame(std::uint64_t receivedTick) {
    auto frame = std::make_shared<Frame>();
    frame->width = 64;
    frame->height = 36;
    frame->receivedTick = receivedTick;
    frame->nv12.assign(64 * 36 * 3 / 2, 90);
    // Luma row r holds 40 + 5r, from 40 on row 0 to 215 on row 35, and every chroma byte is 90.
    for (std::size_t i = 0; i < 64 * 36; ++i) {
        frame->nv12[i] = static_cast<std::uint8_t>(40 + i / 64 * 5);
    }
    return frame;
}

// The receiver as the server sees it: a latest frame and a clock, both set by the test.
class FrameSocketFixture : public testing::Test {
  protected:
    // The callbacks are called by the server while the test thread calls Publish, so the frame
    // pointer is guarded by mutex_ and the clock is atomic.
    void SetUp() override {
        FrameSource source;
        source.latestFrame = [this] {
            std::lock_guard lock(mutex_);
            return frame_;
        };
        source.now = [this] { return now_.load(); };
        server_.Start(std::move(source));
    }

    void Publish(SharedFrame frame) {
        std::lock_guard lock(mutex_);
        frame_ = std::move(frame);
    }

    // Sends a request built from two 32-bit words to the current socket path. The reply tells
    // whether it connected and finished, with any answer bytes.
    tools::FrameSocketReply Ask(std::uint32_t first, std::uint32_t second) {
        return ExchangeFrameRequest(server_.Path(), FrameRequestBytes(first, second), kWait);
    }

    // Declared before server_, so the folders are built before the server and destroyed after it,
    // since members are destroyed in reverse order.
    test::UserFolders folders_;
    std::mutex mutex_;
    SharedFrame frame_;
    // Starts high enough that frames received 1500 ticks in the past can be published without
    // wrapping below zero.
    std::atomic<std::uint64_t> now_{100000};
    FrameSocketServer server_;
};

// A started server listens on a socket named ORU.Camera. plus a braced upper-case GUID, two levels
// under the runtime folder, readable and writable by its owner only. Restarting picks a new name,
// removes the old socket and resets the counters. Stop clears the name and removes the socket, so
// connecting fails.
TEST_F(FrameSocketFixture, ListensPrivatelyUnderANewNameEachStart) {
    const std::string first = server_.Name();
    EXPECT_TRUE(std::regex_match(
        first,
        std::regex(
            R"(ORU\.Camera\.\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
        << first;
    EXPECT_EQ(server_.Path().filename(), first);
    EXPECT_EQ(server_.Path().parent_path().parent_path(), folders_.runtime());
    struct stat info {};
    ASSERT_EQ(::stat(server_.Path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // No frame has been published, yet a full 640 x 480 NV12 answer of 460800 bytes comes back.
    ASSERT_EQ(Ask(640, 480).answer.size(), 640u * 480 * 3 / 2);
    const std::filesystem::path firstPath = server_.Path();
    FrameSource source;
    source.latestFrame = [] { return SharedFrame(); };
    server_.Start(std::move(source));
    EXPECT_NE(server_.Name(), first);
    EXPECT_FALSE(std::filesystem::exists(firstPath));
    EXPECT_EQ(server_.Counters().delivered, 0u);  // counters start again

    const std::filesystem::path path = server_.Path();
    server_.Stop();
    EXPECT_EQ(server_.Name(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(ExchangeFrameRequest(path, FrameRequestBytes(640, 480), kWait).connected);
}

// The published frame is 64 x 36, so each answer must equal FitNv12's fit of it into the requested
// size, and all three count as delivered.
TEST_F(FrameSocketFixture, AnswersEachSupportedSizeWithTheFittedPicture) {
    const SharedFrame frame = MakeFrame(now_);
    Publish(frame);
    for (const auto& [width, height] :
         {std::pair{640u, 480u}, std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const auto reply = Ask(width, height);
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.answer, FitNv12(frame->nv12, 64, 36, width, height));
    }
    EXPECT_EQ(server_.Counters().delivered, 3u);
}

// A frame of the requested size is the answer byte for byte, also after an answer of another
// size and when the previous answer was a fitted one; one whose bytes do not match its size
// is still refused.
TEST_F(FrameSocketFixture, AFrameOfTheRequestedSizeIsSentAsItIs) {
    auto frame = std::make_shared<Frame>();
    frame->width = 640;
    frame->height = 480;
    frame->receivedTick = now_;
    frame->nv12.resize(640 * 480 * 3 / 2);
    // A varied pattern, so an answer fitted from another frame or another size differs from it.
    for (std::size_t i = 0; i < frame->nv12.size(); ++i) {
        frame->nv12[i] = static_cast<std::uint8_t>(i * 31 / 7);
    }
    Publish(frame);
    EXPECT_EQ(Ask(640, 480).answer, frame->nv12);
    EXPECT_EQ(Ask(1280, 720).answer, FitNv12(frame->nv12, 640, 480, 1280, 720));
    EXPECT_EQ(Ask(640, 480).answer, frame->nv12);
    Publish(MakeFrame(now_));
    EXPECT_EQ(Ask(640, 480).answer, FitNv12(MakeFrame(now_)->nv12, 64, 36, 640, 480));
    Publish(frame);
    EXPECT_EQ(Ask(640, 480).answer, frame->nv12);
    // Five answers so far, counting the fitted ones.
    EXPECT_EQ(server_.Counters().delivered, 5u);

    auto broken = std::make_shared<Frame>(*frame);
    // One byte short of 640 * 480 * 3 / 2: the stated size matches the request but the bytes do
    // not, so the reply is empty and a failure is counted.
    broken->nv12.pop_back();
    Publish(broken);
    EXPECT_TRUE(Ask(640, 480).answer.empty());
    EXPECT_EQ(server_.Counters().failures, 1u);
}

// Two requests with no new frame give identical bytes. A newly published frame that differs in a
// single luma byte changes the answer, and all three replies count as delivered.
TEST_F(FrameSocketFixture, ResendsTheSameBytesWhileNothingChanges) {
    Publish(MakeFrame(now_));
    const auto first = Ask(1280, 720);
    const auto second = Ask(1280, 720);
    ASSERT_EQ(first.answer.size(), 1280u * 720 * 3 / 2);
    EXPECT_EQ(first.answer, second.answer);
    // A new frame is a new answer.
    auto brighter = std::make_shared<Frame>(*MakeFrame(now_));
    brighter->nv12[0] = 250;
    Publish(brighter);
    EXPECT_NE(Ask(1280, 720).answer, first.answer);
    EXPECT_EQ(server_.Counters().delivered, 3u);
}

// Liveness is judged from receivedTick against now: a frame 1499 ticks old still gives a picture,
// while one 1500 old gives black, as no frame does. Black answers count as delivered too, three in
// total.
TEST_F(FrameSocketFixture, BlackWithoutALiveFrame) {
    const Bytes black = BlackNv12(640, 480);
    EXPECT_EQ(Ask(640, 480).answer, black);  // no frame yet

    Publish(MakeFrame(now_ - 1499));
    EXPECT_NE(Ask(640, 480).answer, black);
    Publish(MakeFrame(now_ - 1500));
    EXPECT_EQ(Ask(640, 480).answer, black);
    EXPECT_EQ(server_.Counters().delivered, 3u);
}

// A first word of 0x80000500 with a zero second word is answered with 232 zero bytes and counted
// only as an extended query.
TEST_F(FrameSocketFixture, ExtendedQueryGetsZeros) {
    const auto reply = Ask(0x80000500u, 0);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.answer, Bytes(232, 0));
    EXPECT_EQ(server_.Counters().extendedQueries, 1u);
    EXPECT_EQ(server_.Counters().delivered, 0u);
}

// An unsupported size, a swapped orientation, and requests one byte short or long are each
// accepted and then closed with no answer bytes. None of them changes any counter.
TEST_F(FrameSocketFixture, DisconnectsBadRequestsWithoutAnswer) {
    Publish(MakeFrame(now_));
    const Bytes request = FrameRequestBytes(1280, 720);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"800 x 600", FrameRequestBytes(800, 600)},
        {"720 x 1280", FrameRequestBytes(720, 1280)},
        {"short", Bytes(request.begin(), request.end() - 1)},
        {"long",
         [&] {
             Bytes longer = request;
             longer.push_back(0);
             return longer;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = ExchangeFrameRequest(server_.Path(), c.bytes, kWait);
        EXPECT_TRUE(reply.connected);
        EXPECT_TRUE(reply.complete);
        EXPECT_TRUE(reply.answer.empty());
    }
    const FrameSocketCounters counters = server_.Counters();
    EXPECT_EQ(counters.delivered + counters.extendedQueries + counters.failures, 0u);
    // The server is still there for the next client.
    EXPECT_EQ(Ask(1280, 720).answer.size(), 1280u * 720 * 3 / 2);
}

// A 10-byte frame cannot be fitted: the client gets an orderly close with no bytes, and failures
// counts one.
TEST_F(FrameSocketFixture, CountsPicturesThatCannotBeMade) {
    auto broken = std::make_shared<Frame>(*MakeFrame(now_));
    broken->nv12.resize(10);
    Publish(broken);
    const auto reply = Ask(640, 480);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.answer.empty());
    EXPECT_EQ(server_.Counters().failures, 1u);
}

// A client that connects and sends nothing must not keep Stop waiting.
TEST_F(FrameSocketFixture, StopsWhileAClientSaysNothing) {
    const auto client = platform::ConnectPacket(server_.Path());
    ASSERT_TRUE(client.has_value());
    server_.Stop();
    EXPECT_EQ(server_.Name(), "");
}

// Another user's process reaches the socket only with the power to ignore file permissions;
// the server must still refuse it. Needs root to make such a process.
TEST_F(FrameSocketFixture, RefusesAnotherUsersProcess) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a process of another user needs root";
    }
    Publish(MakeFrame(now_));
    const std::filesystem::path picture = folders_.root() / "picture.ppm";
    const std::vector<std::string> client = {ORU_FRAME_CLIENT, server_.Path().string(), "640",
                                             "480", picture.string()};
    // First the client runs as the same user: exit code 0, and a P6 PPM of 640 x 480 with 640 *
    // 480 * 3 bytes after its header, show the socket answers.
    const auto own = platform::RunAndCapture(client, kWait);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->exitCode, 0);
    const std::optional<std::string> saved = test::ReadFileText(picture);
    ASSERT_TRUE(saved.has_value());
    const std::string header = "P6\n640 480\n255\n";
    EXPECT_EQ(saved->substr(0, header.size()), header);
    EXPECT_EQ(saved->size(), header.size() + 640 * 480 * 3);

    // setpriv runs the same client under another user and group id. It is granted dac_override as
    // an inheritable and ambient capability, so the owner-only socket file can still be opened.
    // The server must close on it without answering, leaving delivered at one.
    std::vector<std::string> other = {"setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      "--inh-caps=+dac_override",
                                      "--ambient-caps=+dac_override"};
    other.insert(other.end(), client.begin(), client.end());
    const auto foreign = platform::RunAndCapture(other, kWait);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->exitCode, 1);  // connected, then closed without an answer
    EXPECT_EQ(server_.Counters().delivered, 1u);
}

}  // namespace
}  // namespace oru::camera
