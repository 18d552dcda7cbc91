/*
 * Checks the fixed-size byte layouts of records, helper requests and helper commands, and the
 * per-kind command grammar. Each case starts from valid encoded bytes and corrupts one field at
 * its offset with Poke32, FillWithoutNul or memset, then checks whether decoding still succeeds.
 * Round-trip cases encode and decode full values, including text cut to field capacity and
 * characters outside the BMP.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "android/PadlinkRecord.h"

namespace oru::android {
namespace {

// Puts a little-endian 32-bit value into raw record bytes.
void Poke32(std::string& bytes, std::size_t at, std::uint32_t value) {
    // Writes bytes at..at+3; the caller keeps that range inside the buffer.
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// Fills a UTF-16 field with "A" units up to its last unit, leaving no NUL.
void FillWithoutNul(std::string& bytes, std::size_t at, std::size_t units) {
    // Each unit is written as 'A' then zero, a little-endian UTF-16 'A'. With units equal to a
    // field's capacity no NUL is left; one fewer keeps the final NUL, as in the command case with
    // 127.
    for (std::size_t i = 0; i < units; ++i) {
        bytes[at + 2 * i] = 'A';
        bytes[at + 2 * i + 1] = '\0';
    }
}

// Kind 1 with request 7 and all else default encodes to a record DecodePadlinkRecord accepts.
std::string ValidRecordBytes() {
    PadlinkRecord record;
    record.kind = 1;
    record.requestId = 7;
    return EncodePadlinkRecord(record);
}

struct RecordCase {
    const char* name;
    std::function<void(std::string&)> change;
    bool accepted;
};

TEST(PadlinkRecord, DecodeAcceptsOrRefusesEachRule) {
    // Offsets used: version 0, kind 4, receiver count 12, destination 32 (512 units), receivers
    // from 1056 (each 1536 bytes, three texts of 256 units), serial 25632 (256), transport id
    // 26144 (32), message 26208 (512), report 27232 (4096), command 35424 (128). Kinds 0 and 11
    // fail and 10 passes; 16 receivers pass and 17 fail.
    const RecordCase cases[] = {
        {"unchanged", [](std::string&) {}, true},
        {"one byte short", [](std::string& b) { b.pop_back(); }, false},
        {"one byte long", [](std::string& b) { b.push_back('\0'); }, false},
        {"version 1", [](std::string& b) { Poke32(b, 0, 1); }, false},
        {"version 3", [](std::string& b) { Poke32(b, 0, 3); }, false},
        {"kind 0", [](std::string& b) { Poke32(b, 4, 0); }, false},
        {"kind 10", [](std::string& b) { Poke32(b, 4, 10); }, true},
        {"kind 11", [](std::string& b) { Poke32(b, 4, 11); }, false},
        {"16 receivers", [](std::string& b) { Poke32(b, 12, 16); }, true},
        {"17 receivers", [](std::string& b) { Poke32(b, 12, 17); }, false},
        {"destination without NUL", [](std::string& b) { FillWithoutNul(b, 32, 512); }, false},
        {"last receiver's third text without NUL",
         [](std::string& b) { FillWithoutNul(b, 1056 + 15 * 1536 + 2 * 512, 256); }, false},
        {"serial without NUL", [](std::string& b) { FillWithoutNul(b, 25632, 256); }, false},
        {"transport id without NUL", [](std::string& b) { FillWithoutNul(b, 26144, 32); }, false},
        {"message without NUL", [](std::string& b) { FillWithoutNul(b, 26208, 512); }, false},
        {"report without NUL", [](std::string& b) { FillWithoutNul(b, 27232, 4096); }, false},
        {"command without NUL", [](std::string& b) { FillWithoutNul(b, 35424, 128); }, false},
        {"command filled up to a final NUL", [](std::string& b) { FillWithoutNul(b, 35424, 127); },
         true},
        {"unpaired surrogate in the message",
         [](std::string& b) {
             // Low byte zero and high byte 0xD8 make the message's first unit a high surrogate
             // followed by a NUL unit, so it is unpaired.
             b[26208] = '\0';
             b[26209] = static_cast<char>(0xD8);
         },
         false},
    };
    for (const RecordCase& c : cases) {
        std::string bytes = ValidRecordBytes();
        c.change(bytes);
        EXPECT_EQ(DecodePadlinkRecord(bytes).has_value(), c.accepted) << c.name;
    }
}

TEST(PadlinkRecord, EveryFieldSurvivesEncodeAndDecode) {
    PadlinkRecord record;
    record.kind = 5;
    record.requestId = 0xA1B2C3D4;
    record.receiverCount = 2;
    record.busy = 1;
    record.activity = 0;
    record.third = 1;
    record.castOwner = 1;
    // The four-byte UTF-8 character becomes a surrogate pair in the record and must decode back to
    // the same bytes.
    record.destination = "Ruang tamu \xF0\x9F\x93\xBA";  // with a character outside the BMP
    record.receivers[0].texts = {"Living room TV", "192.168.1.20", "ABCD"};
    record.receivers[15].texts = {"Last", "10.0.0.9", ""};
    record.serial = "R5CX123";
    record.transportId = "7";
    record.message = "Ready";
    record.report = "REQUEST|7\nSTATE|1|x\n";
    record.command = "volume 3 5000";
    record.setupRunning = 0;
    record.setupSucceeded = 1;

    const auto decoded = DecodePadlinkRecord(EncodePadlinkRecord(record));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->requestId, record.requestId);
    EXPECT_EQ(decoded->receiverCount, 2U);
    EXPECT_EQ(decoded->busy, 1U);
    EXPECT_EQ(decoded->third, 1U);
    EXPECT_EQ(decoded->castOwner, 1U);
    EXPECT_EQ(decoded->destination, record.destination);
    EXPECT_EQ(decoded->receivers[0].texts, record.receivers[0].texts);
    EXPECT_EQ(decoded->receivers[15].texts, record.receivers[15].texts);
    EXPECT_EQ(decoded->serial, "R5CX123");
    EXPECT_EQ(decoded->transportId, "7");
    EXPECT_EQ(decoded->message, "Ready");
    EXPECT_EQ(decoded->report, record.report);
    EXPECT_EQ(decoded->command, record.command);
    EXPECT_EQ(decoded->setupSucceeded, 1U);
}

// Capacities include the NUL: destination 600 becomes 511 and a 300-character receiver text
// becomes 255.
TEST(PadlinkRecord, LongTextsAreCutToCapacityWithoutSplittingAPair) {
    PadlinkRecord record;
    record.kind = 5;
    record.destination = std::string(600, 'd');
    // 126 units of "x" then a surrogate pair: only one unit is left before the NUL.
    record.command = std::string(126, 'x') + "\xF0\x9F\x93\xBA";
    record.receivers[3].texts[1] = std::string(300, 'r');

    const auto decoded = DecodePadlinkRecord(EncodePadlinkRecord(record));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->destination, std::string(511, 'd'));
    EXPECT_EQ(decoded->command, std::string(126, 'x'));
    EXPECT_EQ(decoded->receivers[3].texts[1], std::string(255, 'r'));
}

TEST(PadlinkRecord, StatusReplyBytesFollowTheLayout) {
    PadlinkRecord reply;
    reply.kind = 5;
    reply.requestId = 0x01020304;
    reply.receiverCount = 1;
    reply.busy = 1;
    reply.castOwner = 1;
    reply.destination = "TV";
    reply.receivers[0].texts = {"A", "B", "C"};
    reply.serial = "S";
    reply.setupRunning = 1;
    const std::string bytes = EncodePadlinkRecord(reply);

    // Every record has this fixed size whatever its texts.
    ASSERT_EQ(bytes.size(), 35688U);
    EXPECT_EQ(bytes.substr(0, 32), std::string("\x02\0\0\0\x05\0\0\0\x04\x03\x02\x01\x01\0\0\0"
                                               "\x01\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0",
                                               32));
    EXPECT_EQ(bytes.substr(32, 6), std::string("T\0V\0\0\0", 6));
    // Receiver texts start 512 bytes apart from offset 1056.
    EXPECT_EQ(bytes.substr(1056, 2), std::string("A\0", 2));
    EXPECT_EQ(bytes.substr(1056 + 512, 2), std::string("B\0", 2));
    EXPECT_EQ(bytes.substr(1056 + 1024, 2), std::string("C\0", 2));
    EXPECT_EQ(bytes.substr(25632, 4), std::string("S\0\0\0", 4));
    EXPECT_EQ(bytes.substr(35680, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
}

// Encoded as exactly 16 bytes; decoding refuses 15 or 17 bytes, version 2 and request id 0.
TEST(HelperRequest, DecodeChecksSizeVersionAndId) {
    const std::string valid = EncodeHelperRequest({1, 4242, 0x1122334455667788ULL});
    EXPECT_EQ(valid, std::string("\x01\0\0\0\x92\x10\0\0\x88\x77\x66\x55\x44\x33\x22\x11", 16));
    const auto decoded = DecodeHelperRequest(valid);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->requesterPid, 4242U);
    EXPECT_EQ(decoded->requestId, 0x1122334455667788ULL);

    EXPECT_FALSE(DecodeHelperRequest(valid.substr(0, 15)));
    EXPECT_FALSE(DecodeHelperRequest(valid + '\0'));
    EXPECT_FALSE(DecodeHelperRequest(EncodeHelperRequest({2, 4242, 1})));
    EXPECT_FALSE(DecodeHelperRequest(EncodeHelperRequest({1, 4242, 0})));
}

// A valid base command: media sessions, session 9 and "read".
HelperCommand MediaRead() {
    HelperCommand command;
    command.kind = HelperKind::MediaSessions;
    command.sessionId = 9;
    command.serial = "R5CX123";
    command.transportId = "7";
    command.command = "read";
    return command;
}

struct CommandRecordCase {
    const char* name;
    std::function<void(std::string&)> change;
    bool accepted;
};

TEST(HelperCommand, RecordFieldsAreValidated) {
    // Offsets: version 0, debug flag 4 (1 only with kind 2), kind 8 (0 and 4 refused), operation
    // 12 (0 and 3 refused), 64-bit session 16 (must be nonzero), serial 24 (256 units, not empty),
    // transport id 536 (32 units, not empty), command from 600 to the end. Operation 2 allows an
    // empty command but no line feed.
    const CommandRecordCase cases[] = {
        {"unchanged", [](std::string&) {}, true},
        {"short", [](std::string& b) { b.pop_back(); }, false},
        {"version 2", [](std::string& b) { Poke32(b, 0, 2); }, false},
        {"debug flag 2", [](std::string& b) { Poke32(b, 4, 2); }, false},
        {"debug flag with media sessions", [](std::string& b) { Poke32(b, 4, 1); }, false},
        {"debug flag with notifications",
         [](std::string& b) {
             Poke32(b, 4, 1);
             Poke32(b, 8, 2);
         },
         true},
        {"kind 0", [](std::string& b) { Poke32(b, 8, 0); }, false},
        {"kind 4", [](std::string& b) { Poke32(b, 8, 4); }, false},
        {"operation 0", [](std::string& b) { Poke32(b, 12, 0); }, false},
        {"operation 3", [](std::string& b) { Poke32(b, 12, 3); }, false},
        {"session 0", [](std::string& b) { std::memset(b.data() + 16, 0, 8); }, false},
        {"session in the high word only",
         [](std::string& b) {
             std::memset(b.data() + 16, 0, 8);
             // Byte 23 is the top byte of the little-endian session, giving a nonzero value of 1
             // << 56, which is accepted.
             b[23] = 1;
         },
         true},
        {"empty serial", [](std::string& b) { std::memset(b.data() + 24, 0, 512); }, false},
        {"serial without NUL", [](std::string& b) { FillWithoutNul(b, 24, 256); }, false},
        {"empty transport id", [](std::string& b) { std::memset(b.data() + 536, 0, 64); }, false},
        {"transport id without NUL", [](std::string& b) { FillWithoutNul(b, 536, 32); }, false},
        {"command without NUL",
         [](std::string& b) { std::memset(b.data() + 600, 'r', b.size() - 600); }, false},
        {"command with CR", [](std::string& b) { b[600 + 4] = '\r'; }, false},
        {"command with LF", [](std::string& b) { b[600 + 4] = '\n'; }, false},
        {"command outside the grammar", [](std::string& b) { b[600] = 'x'; }, false},
        {"close without a command",
         [](std::string& b) {
             Poke32(b, 12, 2);
             std::memset(b.data() + 600, 0, 4);
         },
         true},
        {"close with a line feed",
         [](std::string& b) {
             Poke32(b, 12, 2);
             b[600] = '\n';
         },
         false},
    };
    for (const CommandRecordCase& c : cases) {
        std::string bytes = EncodeHelperCommand(MediaRead());
        c.change(bytes);
        EXPECT_EQ(DecodeHelperCommand(bytes).has_value(), c.accepted) << c.name;
    }
    const auto decoded = DecodeHelperCommand(EncodeHelperCommand(MediaRead()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->serial, "R5CX123");
    EXPECT_EQ(decoded->transportId, "7");
    EXPECT_EQ(decoded->command, "read");
    EXPECT_EQ(decoded->sessionId, 9U);
}

struct GrammarCase {
    HelperKind kind;
    std::string command;
    bool allowed;
};

TEST(HelperCommand, EachKindHasItsOwnGrammar) {
    using enum HelperKind;
    // longName is 255 characters and passes; tooLongName is 256 and fails.
    const std::string longName = "a." + std::string(253, 'b');
    const std::string tooLongName = longName + "c";
    const std::string eightNames = "a.b a.b a.b a.b a.b a.b a.b a.b";
    // Media commands are "read", "poll" or "<session> <action> <position>": session 1 to
    // 2147483647, position 0 to the largest int64, single spaces, no sign. Notifications take
    // "dismiss", a tab and a non-empty printable ASCII key that may hold tabs. App icons take
    // "@versions" or one to eight space-separated dotted names without hyphens.
    const GrammarCase cases[] = {
        {MediaSessions, "read", true},
        {MediaSessions, "poll", true},
        {MediaSessions, "1 play 0", true},
        {MediaSessions, "2147483647 seek 9223372036854775807", true},
        {MediaSessions, "3 previous 5", true},
        {MediaSessions, "3 next 5", true},
        {MediaSessions, "3 pause 5", true},
        {MediaSessions, "0 play 0", false},
        {MediaSessions, "2147483648 play 0", false},
        {MediaSessions, "1 stop 0", false},
        {MediaSessions, "1 seek -1", false},
        {MediaSessions, "1 seek 9223372036854775808", false},
        {MediaSessions, "1 play", false},
        {MediaSessions, "1 play 0 0", false},
        {MediaSessions, "1  play 0", false},
        {MediaSessions, "+1 play 0", false},
        {MediaSessions, "READ", false},
        {MediaSessions, "@versions", false},
        {Notifications, "read", true},
        {Notifications, "poll", true},
        {Notifications, "dismiss\t0|com.app|12|null|10123", true},
        {Notifications, "dismiss\tkey\twith tab", true},
        {Notifications, "dismiss\t", false},
        {Notifications, "dismiss key", false},
        {Notifications, "dismiss\tk\x7F", false},
        {Notifications, "dismiss\tk\xC3\xA9", false},
        {Notifications, "1 play 0", false},
        {AppIcons, "@versions", true},
        {AppIcons, "com.oru.stream", true},
        {AppIcons, "com.a_b.c9 org.x", true},
        {AppIcons, eightNames, true},
        {AppIcons, eightNames + " a.b", false},
        {AppIcons, longName, true},
        {AppIcons, tooLongName, false},
        {AppIcons, "nodots", false},
        {AppIcons, "com.oru-stream", false},
        {AppIcons, "com.a  org.b", false},
        {AppIcons, "", false},
        {AppIcons, "read", false},
    };
    for (const GrammarCase& c : cases) {
        // The message names kind and command so a failing case can be found among the rows.
        EXPECT_EQ(IsAllowedHelperCommand(c.kind, c.command), c.allowed)
            << static_cast<int>(c.kind) << " \"" << c.command << "\"";
    }
}

}  // namespace
}  // namespace oru::android
