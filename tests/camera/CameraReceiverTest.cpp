/*
 * Tests CameraReceiver over real connections made through CameraLinkFixture, which leaves
 * receiver_ started with code_ as its pairing code. Each test writes raw link bytes from the
 * LinkBytes helpers, reads the receiver's replies, and then checks Status, Info and EncodingRange.
 * The receiver acts on its own, so changes of state are awaited with Eventually instead of being
 * read at once. DetailAfterClose yields the status detail left once a link has ended. Packet rows
 * end with a sentinel whose known rejection proves that every packet before it was accepted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/CameraReceiver.h"
#include "tests/camera/support/CameraLinkFixture.h"
#include "tests/camera/support/LinkBytes.h"

namespace oru::camera {
namespace {

using namespace std::chrono_literals;
using test::Capabilities;
using test::Concat;
using test::EncodingRangeBytes;
using test::Eventually;
using test::LinkBytes;
using test::Packet;
using test::PacketHeaderBytes;
using test::Words;

using CameraReceiverTest = test::CameraLinkFixture;

// The detail left when an accepted phone hangs up or stays silent too long.
constexpr const char* kPhoneGone = "Camera disconnected or timed out";

// The code is 32 lower-case hex characters, and each Start issues a different one while the
// receiver stays Ready.
TEST_F(CameraReceiverTest, StartIssuesAFreshLowerHexCodeAndListens) {
    EXPECT_EQ(receiver_.Status().status, "Ready");
    EXPECT_EQ(code_.size(), 32U);
    EXPECT_EQ(code_.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string second = receiver_.Start(dataDirectory_, false);
    EXPECT_NE(second, code_);
    EXPECT_EQ(receiver_.Status().status, "Ready");
}

// Only one receiver can hold the camera port; a second Start fails with this text while the
// fixture's receiver runs.
TEST_F(CameraReceiverTest, SecondReceiverCannotTakeThePort) {
    CameraReceiver other;
    EXPECT_EQ(test::FailureOf([&] { other.Start(dataDirectory_, false); }),
              "Camera port 48304 is unavailable");
}

// rightCode chooses between code_ and a 32-character code of 'a', which the receiver never issued.
struct HandshakeCase {
    const char* name;
    std::string_view tag;
    bool rightCode;
    std::uint32_t width, height, fps;
    std::string_view reply;  // "" when the receiver refuses
    // The Status detail once the link is over, whether the phone hung up or was refused.
    const char* detail;      // once the link has ended
};

const HandshakeCase kHandshakes[] = {
    {"version 1", "OCW1", true, 1280, 720, 30, "OCWA", kPhoneGone},
    {"version 2", "OCW2", true, 1280, 720, 30, "OCWB", kPhoneGone},
    {"widest and flattest", "OCW2", true, 4096, 2, 30, "OCWB", kPhoneGone},
    {"unknown tag", "OCWX", true, 1280, 720, 30, "", "Camera pairing rejected"},
    {"old code", "OCW2", false, 1280, 720, 30, "", "Camera pairing rejected"},
    {"width 4098", "OCW2", true, 4098, 720, 30, "", "Invalid camera mode"},
    {"odd height", "OCW2", true, 1280, 719, 30, "", "Invalid camera mode"},
    {"fps 121", "OCW1", true, 1280, 720, 121, "", "Invalid camera mode"},
};

// Each row uses a fresh connection, and the receiver must be back at "Ready" before the next row
// can pair.
TEST_F(CameraReceiverTest, HandshakeRepliesPerVersionAndRefusesTheRest) {
    const std::string oldCode(32, 'a');
    for (const HandshakeCase& row : kHandshakes) {
        SCOPED_TRACE(row.name);
        auto link = Connect();
        ASSERT_TRUE(link->connected());
        ASSERT_TRUE(link->Send(test::Handshake(row.tag, row.rightCode ? code_ : oldCode, row.width,
                                               row.height, row.fps)));
        // A refused handshake gets no bytes at all before the close, so the read comes back empty.
        EXPECT_EQ(link->Read(4), row.reply);
        if (!row.reply.empty()) {
            // The status follows the reply.
            ASSERT_TRUE(Eventually([&] { return receiver_.Status().status == "Streaming"; }));
            const CameraStatus status = receiver_.Status();
            EXPECT_EQ(status.detail, "");
            EXPECT_EQ(status.width, row.width);
            EXPECT_EQ(status.height, row.height);
            EXPECT_EQ(status.fps, row.fps);
            link.reset();  // the phone hangs up
            // The detail changes only after the phone hangs up, so it is awaited rather than read
            // at once.
            EXPECT_TRUE(Eventually([&] { return receiver_.Status().detail == row.detail; }));
        } else {
            EXPECT_EQ(DetailAfterClose(*link), row.detail);
        }
        EXPECT_EQ(receiver_.Status().status, "Ready");
    }
}

// A packet that every connection refuses with a text of its own: whatever came before it was
// accepted when this is what ends the link.
const LinkBytes kSentinel = Packet(3, Words({45}));
// The only text the sentinel can cause; seeing it means the packets before it were all taken.
constexpr const char* kSentinelDetail = "Invalid camera rotation";

const LinkBytes kCapabilities = Capabilities("Back", 1, 0, {{1, 1920, 1080, 30}});
const LinkBytes kRange = EncodingRangeBytes(500000, 8000000, 4000000, 1, 0);

// Appends one zero byte, making the payload one longer than its capabilities announce.
LinkBytes WithExtraByte(LinkBytes bytes) {
    bytes.push_back(0);
    return bytes;
}

struct PacketCase {
    const char* name;
    std::string_view tag;
    LinkBytes sent;  // after the handshake; kSentinel follows
    const char* detail;
};

// Over-limit lengths are sent as a bare header with no payload, so the rejection must come from
// the header alone. A type-2 packet sent before any type-1 packet is refused as missing
// configuration.
const PacketCase kPackets[] = {
    {"capabilities", "OCW2", Packet(4, kCapabilities), kSentinelDetail},
    {"capabilities on version 1", "OCW1", Packet(4, kCapabilities), "Invalid camera capabilities"},
    {"capabilities one byte longer than announced", "OCW2", Packet(4, WithExtraByte(kCapabilities)),
     "Invalid camera capability length"},
    {"encoding range, automatic bit rate", "OCW2", Packet(5, kRange), kSentinelDetail},
    {"encoding range on version 1", "OCW1", Packet(5, kRange), "Invalid encoding capabilities"},
    {"encoding range with bit rate 50000", "OCW2",
     Packet(5, EncodingRangeBytes(10000, 8000000, 4000000, 1, 50000)), "Invalid encoding range"},
    {"video before configuration", "OCW2", Packet(2, LinkBytes(64, 0), 0, 1),
     "Missing camera configuration"},
    {"configuration at its limit", "OCW2", Packet(1, LinkBytes(131072, 0)), kSentinelDetail},
    {"configuration of 131073 bytes", "OCW2", PacketHeaderBytes(1, 131073),
     "Invalid camera packet"},
    {"video of 4194305 bytes", "OCW2", PacketHeaderBytes(2, 4194305), "Invalid camera packet"},
    {"rotation of three bytes", "OCW2", Packet(3, LinkBytes{0, 0, 90}), "Invalid camera packet"},
    {"rotation 270", "OCW1", Packet(3, Words({270})), kSentinelDetail},
    {"type 6", "OCW2", Packet(6, Words({0})), "Invalid camera packet"},
};

TEST_F(CameraReceiverTest, PacketsAreCheckedBeforeTheyCount) {
    for (const PacketCase& row : kPackets) {
        SCOPED_TRACE(row.name);
        auto link = Connect();
        ASSERT_TRUE(link->Send(test::Handshake(row.tag, code_, 640, 480, 30)));
        // The reply is "OCWA" or "OCWB" depending on the tag; only its length matters here.
        ASSERT_EQ(link->Read(4).size(), 4U);
        // The row's bytes and the sentinel go out in one write, so the receiver handles them in
        // order on the same link.
        link->Send(Concat({row.sent, kSentinel}));
        EXPECT_EQ(DetailAfterClose(*link), row.detail);
    }
}

TEST_F(CameraReceiverTest, RequestsReachThePhoneInOneBatch) {
    auto link = Streaming();
    ASSERT_TRUE(link->Send(
        Concat({Packet(4, Capabilities("Back", 1, 0, {{1, 1920, 1080, 30}, {0, 640, 480, 15}})),
                Packet(5, kRange)})));
    // Packets are handled in order, so once the range is stored the capabilities sent before it
    // are stored too.
    ASSERT_TRUE(Eventually([&] { return receiver_.EncodingRange().maxBitrate != 0; }));
    EXPECT_EQ(receiver_.Info().modes.size(), 2U);

    // Rejected before queueing: 60 fps and rotation 45 are not advertised, profile 3 is not
    // allowed, and 50000 is under the link's floor.
    EXPECT_EQ(test::FailureOf([&] { receiver_.RequestConfiguration(1, 1920, 1080, 60, 0); }),
              "Unsupported camera configuration");
    EXPECT_EQ(test::FailureOf([&] { receiver_.RequestConfiguration(1, 1920, 1080, 30, 45); }),
              "Unsupported camera configuration");
    EXPECT_EQ(test::FailureOf([&] { receiver_.RequestEncoding(0, 3); }),
              "Unsupported camera encoding settings");
    EXPECT_EQ(test::FailureOf([&] { receiver_.RequestEncoding(50000, 1); }),
              "Unsupported camera encoding settings");
    // These match an advertised mode and the phone's range, so both are queued to go out together.
    receiver_.RequestConfiguration(0, 640, 480, 15, 90);
    receiver_.RequestEncoding(6000000, 2);

    // The requests go out once the next packet has been handled.
    ASSERT_TRUE(link->Send(Packet(3, Words({90}))));
    LinkBytes expected;
    test::AppendText(expected, "OCC1");
    for (const std::uint32_t word : {0U, 640U, 480U, 15U, 90U}) {
        test::AppendWord(expected, word);
    }
    test::AppendText(expected, "OCE1");
    test::AppendWord(expected, 6000000);
    test::AppendWord(expected, 2);
    // Both messages are read in a single read of their combined length, tags included.
    EXPECT_EQ(link->Read(expected.size()), test::AsString(expected));
    // The rotation packet that triggered the send also updated Info.
    EXPECT_EQ(receiver_.Info().rotation, 90U);

    // What the phone told is forgotten with its connection.
    link.reset();
    ASSERT_TRUE(Eventually([&] { return receiver_.Status().detail == kPhoneGone; }));
    // Info and EncodingRange go back to empty defaults, so a later request fails until a phone
    // sends them again.
    EXPECT_EQ(receiver_.Info(), CameraInfo{});
    EXPECT_EQ(receiver_.EncodingRange(), CameraEncodingRange{});
    EXPECT_EQ(test::FailureOf([&] { receiver_.RequestEncoding(0, 1); }),
              "Unsupported camera encoding settings");
}

// With no phone connected yet there are no modes or range, so every request is refused.
TEST_F(CameraReceiverTest, EncodingRequestNeedsARangeFromThePhone) {
    EXPECT_EQ(test::FailureOf([&] { receiver_.RequestEncoding(0, 0); }),
              "Unsupported camera encoding settings");
    EXPECT_EQ(test::FailureOf([&] { receiver_.RequestConfiguration(1, 640, 480, 30, 0); }),
              "Unsupported camera configuration");
}

TEST_F(CameraReceiverTest, SilentPhoneIsDroppedAndMayComeBackWithTheSameCode) {
    // The longer wait is for this side; the receiver drops the silent phone on its own read
    // time-out.
    auto link = Connect(10s);
    ASSERT_TRUE(link->Send(test::Handshake("OCW2", code_, 640, 480, 30)));
    ASSERT_EQ(link->Read(4), "OCWB");
    EXPECT_EQ(DetailAfterClose(*link), kPhoneGone);
    EXPECT_EQ(receiver_.Status().status, "Ready");

    // The code lives as long as the run, not the connection, so the same code pairs again.
    auto again = Connect();
    ASSERT_TRUE(again->Send(test::Handshake("OCW2", code_, 640, 480, 30)));
    EXPECT_EQ(again->Read(4), "OCWB");
    EXPECT_TRUE(Eventually([&] { return receiver_.Status().status == "Streaming"; }));
}

TEST_F(CameraReceiverTest, StopEndsABlockedReadAtOnce) {
    auto link = Streaming();
    ASSERT_TRUE(Eventually([&] { return receiver_.Status().status == "Streaming"; }));
    const auto started = std::chrono::steady_clock::now();
    receiver_.Stop();
    // The worker was waiting for a packet header; without the shutdown it would sit out the
    // 3-second read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    const CameraStatus status = receiver_.Status();
    // Stop leaves "Disconnected" rather than "Ready", and clears the detail, size, decoder name
    // and latest frame.
    EXPECT_EQ(status.status, "Disconnected");
    EXPECT_EQ(status.detail, "");
    EXPECT_EQ(status.width, 0U);
    EXPECT_EQ(status.decoder, "");
    EXPECT_EQ(receiver_.LatestFrame(), nullptr);
    EXPECT_TRUE(link->WaitClosed());

    // The old code dies with the run.
    const std::string next = receiver_.Start(dataDirectory_, false);
    EXPECT_NE(next, code_);
    auto late = Connect();
    ASSERT_TRUE(late->Send(test::Handshake("OCW2", code_, 640, 480, 30)));
    EXPECT_EQ(DetailAfterClose(*late), "Camera pairing rejected");
}

TEST_F(CameraReceiverTest, UnapprovedPhoneIsTurnedAway) {
    const test::TestCertificate stranger = test::MakeCertificate();
    // The connection uses a certificate that has not been approved, so the receiver closes it
    // before any handshake reply.
    test::PhoneLink link(stranger, kCameraPort);
    link.Send(test::Handshake("OCW2", code_, 640, 480, 30));
    EXPECT_EQ(link.Read(4), "");
    EXPECT_EQ(DetailAfterClose(link), "Device approval required");
}

}  // namespace
}  // namespace oru::camera
