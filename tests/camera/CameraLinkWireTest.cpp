/*
 * Table-driven tests for the camera link's wire format: handshake parsing against a pairing code,
 * packet header limits, rotation, capabilities and encoding-range payloads, the checks on outgoing
 * requests, and the bytes of queued control words. Each row is turned into raw bytes by the
 * LinkBytes helpers and given to a parser. FailureOf turns the thrown text into a value, and
 * kNoFailure means the call returned. Rows that pass also compare the parsed fields. The
 * CameraInfo parsed from kTwoModes is reused to test IsAdvertisedConfiguration, and the
 * control-word test builds its expected stream by hand from tags and AppendWord words.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "camera/CameraLinkWire.h"
#include "tests/camera/support/LinkBytes.h"
#include "tests/support/TestEnvironment.h"

namespace oru::camera {
namespace {

using test::Capabilities;
using test::EncodingRangeBytes;
using test::FailureOf;
using test::kNoFailure;
using test::LinkBytes;

// ParseHandshake is always given kCode as the expected code; each row varies only the code it
// sends.
constexpr std::string_view kCode = "0123456789abcdef0123456789abcdef";
// Differs from kCode only in its final character, so a row using it passes only if the whole code
// is compared, not a prefix.
constexpr std::string_view kOtherCode = "0123456789abcdef0123456789abcdee";

// One handshake attempt; linkVersion 0 marks a rejected row whose parsed fields are not checked.
struct HandshakeCase {
    const char* name;
    std::string_view tag;
    std::string_view code;
    std::uint32_t width, height, fps;
    // Exact failure text expected from FailureOf.
    const char* failure;  // kNoFailure when accepted
    int linkVersion;
    // Four-byte answer expected from HandshakeReply for the parsed version.
    std::string_view reply;
};

// Accepted modes here run from 2 to 4096 in width and height, even only, at 1 to 120 fps. 4098 is
// the first even width past the top, because 4097 is odd and caught by the odd rule. The tag is
// matched case-sensitively.
const HandshakeCase kHandshakes[] = {
    {"version 1", "OCW1", kCode, 1280, 720, 30, kNoFailure, 1, "OCWA"},
    {"version 2", "OCW2", kCode, 1280, 720, 30, kNoFailure, 2, "OCWB"},
    {"widest and flattest", "OCW2", kCode, 4096, 2, 120, kNoFailure, 2, "OCWB"},
    {"slowest", "OCW2", kCode, 2, 4096, 1, kNoFailure, 2, "OCWB"},
    {"unknown version", "OCW3", kCode, 1280, 720, 30, "Camera pairing rejected", 0, ""},
    {"lower-case tag", "ocw2", kCode, 1280, 720, 30, "Camera pairing rejected", 0, ""},
    {"last code character differs", "OCW2", kOtherCode, 1280, 720, 30, "Camera pairing rejected", 0,
     ""},
    // The code is checked before the mode: a stranger learns nothing about valid modes.
    {"wrong code and bad mode", "OCW1", kOtherCode, 1, 1, 0, "Camera pairing rejected", 0, ""},
    {"width beyond 4096", "OCW2", kCode, 4098, 720, 30, "Invalid camera mode", 0, ""},
    {"width 1", "OCW2", kCode, 1, 720, 30, "Invalid camera mode", 0, ""},
    {"odd width", "OCW2", kCode, 641, 480, 30, "Invalid camera mode", 0, ""},
    {"odd height", "OCW2", kCode, 640, 481, 30, "Invalid camera mode", 0, ""},
    {"height 0", "OCW2", kCode, 640, 0, 30, "Invalid camera mode", 0, ""},
    {"fps 0", "OCW2", kCode, 640, 480, 0, "Invalid camera mode", 0, ""},
    {"fps 121", "OCW2", kCode, 640, 480, 121, "Invalid camera mode", 0, ""},
};

TEST(CameraLinkWireTest, HandshakeAcceptsOnlyTheCodeAndValidModes) {
    for (const HandshakeCase& row : kHandshakes) {
        SCOPED_TRACE(row.name);
        // The size is asserted before the fixed-extent span is built, because the span would
        // otherwise cover bytes the buffer does not hold.
        const LinkBytes bytes = test::Handshake(row.tag, row.code, row.width, row.height, row.fps);
        ASSERT_EQ(bytes.size(), kHandshakeSize);
        const std::span<const std::uint8_t, kHandshakeSize> view(bytes.data(), kHandshakeSize);
        CameraHandshake parsed;
        // parsed is captured by reference so that an accepting parse leaves its fields behind for
        // the checks below.
        EXPECT_EQ(FailureOf([&] { parsed = ParseHandshake(view, kCode); }), row.failure);
        if (row.linkVersion != 0) {
            EXPECT_EQ(parsed.linkVersion, row.linkVersion);
            EXPECT_EQ(parsed.width, row.width);
            EXPECT_EQ(parsed.height, row.height);
            EXPECT_EQ(parsed.fps, row.fps);
            // The reply depends only on the version: version 1 answers "OCWA" and version 2
            // answers "OCWB".
            const auto reply = HandshakeReply(parsed.linkVersion);
            EXPECT_EQ(std::string(reply.begin(), reply.end()), row.reply);
        }
    }
}

// The handshake carries 32 zero bytes as its code while the expected code is empty, and the parse
// must still refuse.
TEST(CameraLinkWireTest, StoppedReceiverMatchesNoCode) {
    const LinkBytes bytes = test::Handshake("OCW2", std::string(32, '\0'), 640, 480, 30);
    const std::span<const std::uint8_t, kHandshakeSize> view(bytes.data(), kHandshakeSize);
    EXPECT_EQ(FailureOf([&] { ParseHandshake(view, ""); }), "Camera pairing rejected");
}

// A packet header row; valid rows must come back field for field, and invalid rows must fail with
// "Invalid camera packet".
struct HeaderCase {
    const char* name;
    std::uint32_t type, length;
    std::uint64_t timestamp;
    std::uint32_t flags;
    bool valid;
};

// The largest signed 64-bit value stored unsigned, so kMaxTimestamp + 1 (2^63) is the first
// timestamp the parser must refuse.
constexpr std::uint64_t kMaxTimestamp = std::numeric_limits<std::int64_t>::max();

// Per-type length limits: type 1 may carry up to 131072 bytes (2^17), and types 2 and 5 up to
// 4194304 (2^22). A zero length, types 0 and 6, and flags 2 are all refused.
const HeaderCase kHeaders[] = {
    {"configuration at its limit", 1, 131072, 0, 0, true},
    {"configuration one byte over", 1, 131073, 0, 0, false},
    {"video at its limit", 2, 4194304, 0, 1, true},
    {"video one byte over", 2, 4194305, 0, 0, false},
    {"encoding range at the video limit", 5, 4194304, 0, 0, true},
    {"empty payload", 3, 0, 0, 0, false},
    {"type 0", 0, 4, 0, 0, false},
    {"type 6", 6, 4, 0, 0, false},
    {"largest timestamp", 2, 10, kMaxTimestamp, 0, true},
    {"timestamp past the signed range", 2, 10, kMaxTimestamp + 1, 0, false},
    {"flags 2", 2, 10, 0, 2, false},
};

TEST(CameraLinkWireTest, PacketHeaderLimits) {
    for (const HeaderCase& row : kHeaders) {
        SCOPED_TRACE(row.name);
        const LinkBytes bytes =
            test::PacketHeaderBytes(row.type, row.length, row.timestamp, row.flags);
        const std::span<const std::uint8_t, kPacketHeaderSize> view(bytes.data(),
                                                                    kPacketHeaderSize);
        PacketHeader header;
        EXPECT_EQ(FailureOf([&] { header = ParsePacketHeader(view); }),
                  row.valid ? kNoFailure : "Invalid camera packet");
        if (row.valid) {
            EXPECT_EQ(static_cast<std::uint32_t>(header.type), row.type);
            EXPECT_EQ(header.length, row.length);
            EXPECT_EQ(static_cast<std::uint64_t>(header.timestamp), row.timestamp);
            // Only flags 1 marks a key frame; flags 0 parses with keyFrame false.
            EXPECT_EQ(header.keyFrame, row.flags == 1);
        }
    }
}

// A rotation payload must be exactly one word. A bad angle such as 45 gets its own text, while
// three bytes or two words fail as a malformed packet.
TEST(CameraLinkWireTest, RotationPacket) {
    EXPECT_EQ(ParseRotation(test::Words({270})), 270U);
    EXPECT_EQ(FailureOf([] { ParseRotation(test::Words({45})); }), "Invalid camera rotation");
    EXPECT_EQ(FailureOf([] { ParseRotation(LinkBytes{0, 0, 90}); }), "Invalid camera packet");
    EXPECT_EQ(FailureOf([] { ParseRotation(test::Words({90, 0})); }), "Invalid camera packet");
}

// Takes its argument by value, so the shared payload it is given stays unchanged while the copy is
// cut short or grown by one byte.
LinkBytes Resized(LinkBytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Two modes, each {facing, width, height, fps}, for a camera with facing 1 and rotation 90;
// several rows and tests reuse it.
const LinkBytes kTwoModes =
    Capabilities("Kamera belakang", 1, 90, {{1, 1920, 1080, 30}, {0, 640, 480, 15}});

struct CapabilitiesCase {
    const char* name;
    LinkBytes payload;
    int linkVersion;
    const char* failure;
};

// Three texts separate the failures. "Invalid camera capabilities" covers a version-1 link or a
// payload under 16 or over 32768 bytes. "Invalid camera capability length" covers announced sizes
// that disagree with the payload, and also a name over 128 bytes, facing 2 or rotation 45.
// "Invalid advertised camera mode" covers bad modes.
const CapabilitiesCase kCapabilities[] = {
    {"two modes", kTwoModes, 2, kNoFailure},
    {"no name and no modes", Capabilities("", 0, 0, {}), 2, kNoFailure},
    {"on a version-1 link", kTwoModes, 1, "Invalid camera capabilities"},
    {"shorter than its fixed part", Resized(Capabilities("", 0, 0, {}), 15), 2,
     "Invalid camera capabilities"},
    {"longer than 32768 bytes", Resized(kTwoModes, 32769), 2, "Invalid camera capabilities"},
    {"one byte more than announced", Resized(kTwoModes, kTwoModes.size() + 1), 2,
     "Invalid camera capability length"},
    {"one byte less than announced", Resized(kTwoModes, kTwoModes.size() - 1), 2,
     "Invalid camera capability length"},
    {"name of 129 bytes", Capabilities(std::string(129, 'n'), 1, 0, {}), 2,
     "Invalid camera capability length"},
    {"facing 2", Capabilities("x", 2, 0, {}), 2, "Invalid camera capability length"},
    {"rotation 45", Capabilities("x", 1, 45, {}), 2, "Invalid camera capability length"},
    {"1025 modes announced",
     [] {
         // With an empty name the payload is the 16-byte fixed part, and bytes 14 and 15 hold the
         // mode count, high byte first.
         LinkBytes bytes = Capabilities("", 1, 0, {});
         bytes[15] = 1;  // mode count 1025 (0x401): low byte
         bytes[14] = 4;
         // 16 + 16 * 1025 = 16416 bytes, under the 32768 cap and matching the count, so only the
         // count of 1025 itself can cause the rejection.
         bytes.resize(16 + 16 * 1025);
         return bytes;
     }(),
     2, "Invalid camera capability length"},
    {"odd mode width", Capabilities("x", 1, 0, {{1, 641, 480, 30}}), 2,
     "Invalid advertised camera mode"},
    {"mode at fps 121", Capabilities("x", 1, 0, {{1, 640, 480, 121}}), 2,
     "Invalid advertised camera mode"},
    {"mode facing 2", Capabilities("x", 1, 0, {{2, 640, 480, 30}}), 2,
     "Invalid advertised camera mode"},
};

// These rows check only the failure text; a passing parse's fields are covered by the next test.
TEST(CameraLinkWireTest, CapabilitiesPayloads) {
    for (const CapabilitiesCase& row : kCapabilities) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FailureOf([&] { ParseCapabilities(row.payload, row.linkVersion); }), row.failure);
    }
}

// The name, facing, rotation and the modes arrive unchanged, with the modes in the order sent.
TEST(CameraLinkWireTest, CapabilitiesFieldsComeThroughWhole) {
    const CameraInfo info = ParseCapabilities(kTwoModes, 2);
    EXPECT_EQ(info.name, "Kamera belakang");
    EXPECT_EQ(info.facing, 1U);
    EXPECT_EQ(info.rotation, 90U);
    EXPECT_EQ(info.modes, (std::vector<CameraMode>{{1, 1920, 1080, 30}, {0, 640, 480, 15}}));
}

// 16 + 16 * 1000 = 16016 bytes stays under the 32768 cap. Together with the 1025 row this puts the
// mode-count limit between 1000 and 1024.
TEST(CameraLinkWireTest, ThousandModesFitTheLimit) {
    LinkBytes bytes = Capabilities("", 1, 0, {});
    bytes[14] = 3;  // 1000 modes = 0x3E8
    bytes[15] = 0xE8;
    for (int mode = 0; mode < 1000; ++mode) {
        // Each mode is four words: facing, width, height and fps, here a valid 640x480 at 30.
        for (const std::uint32_t word : {1U, 640U, 480U, 30U}) {
            test::AppendWord(bytes, word);
        }
    }
    EXPECT_EQ(ParseCapabilities(bytes, 2).modes.size(), 1000U);
}

struct RangeCase {
    const char* name;
    LinkBytes payload;
    int linkVersion;
    const char* failure;
};

// Arguments are the phone's minimum, maximum and default bit rate, the profile, and a requested
// bit rate where 0 means automatic. That rate must lie between the link's own bounds of 100000 and
// 200000000 and within the phone's range. The 50000 row fails even though the phone's minimum is
// 10000. The payload must be exactly 20 bytes on a version-2 link.
const RangeCase kRanges[] = {
    {"automatic bit rate", EncodingRangeBytes(500000, 8000000, 4000000, 1, 0), 2, kNoFailure},
    {"fixed bit rate at the link's floor", EncodingRangeBytes(100000, 8000000, 4000000, 2, 100000),
     2, kNoFailure},
    {"bit rate 50000", EncodingRangeBytes(10000, 8000000, 4000000, 1, 50000), 2,
     "Invalid encoding range"},
    {"bit rate above 200000000", EncodingRangeBytes(1, 300000000, 1, 0, 200000001), 2,
     "Invalid encoding range"},
    {"bit rate below the phone's minimum", EncodingRangeBytes(500000, 8000000, 4000000, 1, 400000),
     2, "Invalid encoding range"},
    {"minimum 0", EncodingRangeBytes(0, 8000000, 4000000, 1, 0), 2, "Invalid encoding range"},
    {"maximum below minimum", EncodingRangeBytes(500000, 400000, 450000, 1, 0), 2,
     "Invalid encoding range"},
    {"default above maximum", EncodingRangeBytes(500000, 8000000, 9000000, 1, 0), 2,
     "Invalid encoding range"},
    {"profile 3", EncodingRangeBytes(500000, 8000000, 4000000, 3, 0), 2, "Invalid encoding range"},
    {"on a version-1 link", EncodingRangeBytes(500000, 8000000, 4000000, 1, 0), 1,
     "Invalid encoding capabilities"},
    {"19 bytes", Resized(EncodingRangeBytes(500000, 8000000, 4000000, 1, 0), 19), 2,
     "Invalid encoding capabilities"},
    {"21 bytes", Resized(EncodingRangeBytes(500000, 8000000, 4000000, 1, 0), 21), 2,
     "Invalid encoding capabilities"},
};

TEST(CameraLinkWireTest, EncodingRangePayloads) {
    for (const RangeCase& row : kRanges) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FailureOf([&] { ParseEncodingRange(row.payload, row.linkVersion); }),
                  row.failure);
    }
    // A valid payload comes back with its five fields in the same order.
    EXPECT_EQ(ParseEncodingRange(EncodingRangeBytes(500000, 8000000, 4000000, 1, 0), 2),
              (CameraEncodingRange{500000, 8000000, 4000000, 1, 0}));
}

// Bounds are inclusive: 500000 and 8000000 pass, while 499999 and 8000001 fail. Profiles 0 and 2
// pass and 3 fails. The last row fails at 50000 even though that range's minimum is 1, so the
// link's own floor still applies.
TEST(CameraLinkWireTest, EncodingRequestsMustFitThePhonesRange) {
    const CameraEncodingRange range{500000, 8000000, 4000000, 1, 0};
    struct Row {
        CameraEncodingRange range;
        std::uint32_t bitrate, profile;
        bool accepted;
    };
    const Row rows[] = {
        {CameraEncodingRange{}, 0, 0, false},  // the phone sent no range yet
        {range, 0, 2, true},
        {range, 0, 3, false},
        {range, 500000, 0, true},
        {range, 8000000, 0, true},
        {range, 8000001, 0, false},
        {range, 499999, 0, false},
        {CameraEncodingRange{1, 8000000, 1, 0, 0}, 50000, 0, false},
    };
    // SCOPED_TRACE labels each failure with its bit rate and profile, since the rows have no
    // names.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.bitrate << " profile " << row.profile);
        EXPECT_EQ(IsAcceptedEncodingRequest(row.range, row.bitrate, row.profile), row.accepted);
    }
}

// A request must equal an advertised mode in facing, width, height and fps. Rotation 270 passes
// and 360 does not. No mode in kTwoModes has facing 0 at 1920x1080, and an empty CameraInfo
// matches nothing.
TEST(CameraLinkWireTest, ConfigurationRequestsMustBeAdvertised) {
    const CameraInfo info = ParseCapabilities(kTwoModes, 2);
    EXPECT_TRUE(IsAdvertisedConfiguration(info, {1, 1920, 1080, 30}, 270));
    EXPECT_FALSE(IsAdvertisedConfiguration(info, {1, 1920, 1080, 30}, 360));
    EXPECT_FALSE(IsAdvertisedConfiguration(info, {0, 1920, 1080, 30}, 0));
    EXPECT_FALSE(IsAdvertisedConfiguration(info, {1, 1920, 1080, 60}, 0));
    EXPECT_FALSE(IsAdvertisedConfiguration(CameraInfo{}, {1, 1920, 1080, 30}, 0));
}

TEST(CameraLinkWireTest, ControlWordsAreBigEndianTaggedMessages) {
    std::vector<std::uint32_t> queue;
    // Requests are queued as words in call order, and EncodeControlWords writes them all out in
    // one pass.
    AppendConfigurationRequest(queue, {1, 1280, 720, 30}, 90);
    AppendEncodingRequest(queue, 6000000, 2);
    std::vector<std::uint8_t> wire;
    EncodeControlWords(queue, wire);
    LinkBytes expected;
    // Expected stream: "OCC1" then facing, width, height, fps and rotation, followed by "OCE1"
    // then bit rate and profile.
    test::AppendText(expected, "OCC1");
    for (const std::uint32_t word : {1U, 1280U, 720U, 30U, 90U}) {
        test::AppendWord(expected, word);
    }
    test::AppendText(expected, "OCE1");
    test::AppendWord(expected, 6000000);
    test::AppendWord(expected, 2);
    EXPECT_EQ(wire, expected);
}

}  // namespace
}  // namespace oru::camera
