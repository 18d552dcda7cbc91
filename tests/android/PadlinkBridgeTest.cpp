/*
 * Starts a real PadlinkBridge on a local socket in a temporary directory and drives it from two
 * sides. One side is the program copied from ORU_PADLINK_SIM into the app directory and run as a
 * child by RunPadlink. The other is this test process, which writes raw frames through Client. The
 * fixture's context callbacks read and write fixture fields (flags_, castOwner_, setups_,
 * posted_), so a test changes those fields between sends and then checks what the bridge submitted
 * or posted. Context() checks the sender by executable path and user id; InProcessContext()
 * reports every peer's image as the installed program, so Client frames pass that check.
 * TakeWindowAction then plays the main thread, claiming what a record posted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "android/HelperPools.h"
#include "android/PadlinkBridge.h"
#include "base/CommandLine.h"
#include "platform/Folders.h"
#include "platform/LocalSocket.h"
#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"

namespace oru::android {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pid of this process; tests compare it with senderPid or make it the cast owner so that Client's
// connection counts as the owner.
std::uint32_t OwnPid() {
    return static_cast<std::uint32_t>(platform::CurrentProcessId());
}

// Least significant byte first: 0x01020304 becomes bytes 04 03 02 01, the order Send reads the
// answer back in.
std::string Le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

// One message as the bridge reads it: 4-byte tag, 4-byte payload length, then the payload; an
// empty payload gives an 8-byte frame.
std::string Frame(std::uint32_t tag, const std::string& payload) {
    return Le32(tag) + Le32(static_cast<std::uint32_t>(payload.size())) + payload;
}

// requestId is 40 + kind, so Record(10) carries 50 as SetupRequestsGoToTheSetupService expects.
// Only receivers[0] is filled, so `receivers` alone decides whether that entry counts; window
// actions of kind 3 need exactly one.
PadlinkRecord Record(std::uint32_t kind, std::uint32_t receivers = 0) {
    PadlinkRecord record;
    record.kind = kind;
    record.requestId = 40 + kind;
    record.receiverCount = receivers;
    record.receivers[0].texts = {"Living room", "192.168.1.20", "ABCD"};
    record.serial = "R5CX123";
    record.transportId = "7";
    return record;
}

// This test process talking to the bridge, one connection per message: the bridge serves one
// connection at a time and drops one that stays idle.
class Client {
  public:
    // Only keeps the path; every Send opens its own connection.
    explicit Client(fs::path socket) : path_(std::move(socket)) {}

    // The 32-bit result, or std::nullopt when the bridge closed the connection instead.
    std::optional<std::int32_t> Send(std::uint32_t tag, const std::string& payload) {
        // A fresh connection per message replaces the one kept from the previous Send;
        // dereferencing assumes the connect succeeded within 5 seconds.
        socket_ = std::move(*platform::ConnectLocal(path_, 5s));
        // A failed write is reported the same way as a connection the bridge closed.
        if (!platform::SendAll(socket_, Frame(tag, payload))) {
            return std::nullopt;
        }
        // Exactly the 4-byte answer; nullopt when the bridge closes first, as it does for an
        // unknown tag.
        auto answer = platform::ReceiveExactly(socket_, 4);
        if (!answer) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        // Casting each byte through unsigned char keeps bytes of 0x80 and above from
        // sign-extending into the higher bits.
        for (std::size_t i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>((*answer)[i]))
                     << (8 * i);
        }
        // Reinterpreted as signed so negative results such as the helper refusal come back intact.
        return static_cast<std::int32_t>(value);
    }
    // Encodes the record and frames it under kPadlinkRecordTag.
    std::optional<std::int32_t> Send(const PadlinkRecord& record) {
        return Send(kPadlinkRecordTag, EncodePadlinkRecord(record));
    }
    // Reads past the answer on the last connection; a failure shows the bridge ended that
    // connection.
    std::optional<std::string> Receive(std::size_t count) {
        return platform::ReceiveExactly(socket_, count);
    }

  private:
    fs::path path_;
    // Kept between Send and Receive so Receive reads the connection Send last opened.
    platform::Socket socket_;
};

class PadlinkBridgeTest : public ::testing::Test {
  protected:
    // The copy must exist before any bridge is built, since the bridge accepts only a sender whose
    // image is padlink_.
    PadlinkBridgeTest() {
        fs::create_directories(appDir_);
        fs::copy_file(ORU_PADLINK_SIM, padlink_);
    }

    // A context whose sender is the ORU Padlink stand-in installed in the test app directory.
    PadlinkBridgeContext Context() {
        PadlinkBridgeContext context;
        context.socketPath = socket_;
        context.senderExecutable = padlink_;
        // Each callback reads the fixture field when called, so a change made after the bridge is
        // built applies to the next message.
        context.hostFlags = [this] { return flags_; };
        context.isCastOwner = [this](std::uint32_t pid) { return pid == castOwner_; };
        context.destinationName = [] { return std::string("Living room"); };
        // The lock guards setups_ against the bridge calling this from its own thread; tests take
        // the same lock before reading. acceptSetup_ decides whether the record is accepted.
        context.submitSetup = [this](const SetupRequest& request) {
            std::lock_guard lock(mutex_);
            setups_.push_back(request);
            return acceptSetup_;
        };
        // posted_ is atomic for the same reason; postSucceeds_ false makes posting fail and the
        // record refused.
        context.postWindowAction = [this] {
            ++posted_;
            return postSucceeds_;
        };
        return context;
    }

    // Lets this test process pass the sender check, so that it can send any bytes.
    PadlinkBridgeContext InProcessContext() {
        // Without this, Client messages are refused by the executable check, as
        // MessagesFromAnotherExecutableAreRefused shows.
        PadlinkBridgeContext context = Context();
        context.processImage = [this](std::uint32_t) { return std::optional(padlink_); };
        return context;
    }

    // Runs ORU Padlink's stand-in with `arguments` after the socket option; its output.
    std::string RunPadlink(const fs::path& program, std::vector<std::string> arguments) {
        // The socket option goes first: {"status"} becomes --socket <path> status.
        arguments.insert(arguments.begin(), {"--socket", socket_.string()});
        // The child must start and exit with 0; its output is printed on failure and returned for
        // exact comparison.
        const auto run = platform::RunWithLimits(program, arguments, {30s, 4 << 20, 4096, 10ms});
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.output;
    }

    // dir_ is declared first so it exists before appDir_, padlink_ and socket_ are built from its
    // path.
    test::TempDir dir_;
    fs::path appDir_ = dir_.path() / "app";
    fs::path padlink_ = appDir_ / "oru-padlink";
    fs::path socket_ = dir_.path() / "padlink.sock";
    PadlinkHostFlags flags_;
    // Zero matches no pid used here, so the cast-owner check fails until a test sets it.
    std::uint32_t castOwner_ = 0;
    std::mutex mutex_;
    std::vector<SetupRequest> setups_;
    bool acceptSetup_ = true;
    std::atomic<int> posted_{0};
    bool postSucceeds_ = true;
};

// Saved receivers number 17 but the reply lists 16; entries 1 to 15 are empty. The owner callback
// is true for any pid but this process's, so the child sees owner=1.
TEST_F(PadlinkBridgeTest, StatusQueryFromPadlinkIsAnsweredWithTheReply) {
    PadlinkBridgeContext context = Context();
    context.savedReceivers = [] {
        std::vector<PadlinkReceiverEntry> saved(17);
        saved[0].texts = {"Living room", "192.168.1.20", "ABCD"};
        saved[16].texts = {"Seventeenth", "10.0.0.17", ""};
        return saved;
    };
    context.setupSnapshot = [] {
        SetupStatus status;
        status.serial = "R5CX123";
        status.transportId = "7";
        status.message = "Ready";
        status.report = "REQUEST|9\nSTATE|1|ok\n";
        status.succeeded = true;
        return status;
    };
    context.isCastOwner = [](std::uint32_t pid) { return pid != OwnPid(); };
    flags_.activity = true;
    PadlinkBridge bridge(std::move(context));
    // The socket file allows only owner read and write.
    EXPECT_EQ((fs::status(socket_).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    // The request id given on the command line comes back as request=9 in the reply.
    const std::string output = RunPadlink(padlink_, {"status", "--request", "9"});
    EXPECT_EQ(
        output,
        "result 1\n"
        "reply kind=5 request=9 busy=0 activity=1 third=0 owner=1 running=0 succeeded=1 "
        "receivers=16\n"
        "reply destination=Living room\n"
        "reply receiver=Living room|192.168.1.20|ABCD\n" +
            [] {
                std::string empty;
                for (int i = 1; i < 16; ++i) {
                    empty += "reply receiver=||\n";
                }
                return empty;
            }() +
            "reply serial=R5CX123 transport=7\n"
            "reply message=Ready\n"
            "reply report=REQUEST|9\\nSTATE|1|ok\\n\n");
}

// The program at ORU_PADLINK_SIM has the same content but not the path padlink_. Status and record
// messages get 0 and the helper request gets -1.
TEST_F(PadlinkBridgeTest, MessagesFromAnotherExecutableAreRefused) {
    PadlinkBridge bridge(Context());
    // The same program, but not the one in the Host's directory.
    EXPECT_EQ(RunPadlink(ORU_PADLINK_SIM, {"status"}), "result 0\n");
    EXPECT_EQ(RunPadlink(ORU_PADLINK_SIM,
                         {"record", "--kind", "6", "--serial", "R5CX123", "--transport", "7"}),
              "result 0\n");
    EXPECT_EQ(RunPadlink(ORU_PADLINK_SIM,
                         {"helper", "--serial", "echo", "--transport", "7", "--command", "read"}),
              "result -1\n");
    // A link named like ORU Padlink does not make another program ORU Padlink.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    // A symlink at padlink_ pointing into another directory is still refused, so the name in the
    // app directory is not enough.
    fs::create_directories(elsewhere);
    fs::copy_file(ORU_PADLINK_SIM, elsewhere / "oru-padlink");
    fs::remove(padlink_);
    fs::create_symlink(elsewhere / "oru-padlink", padlink_);
    EXPECT_EQ(RunPadlink(padlink_, {"status"}), "result 0\n");
    // Nor does this test process, which is not ORU Padlink at all.
    Client client(socket_);
    // Context() has no processImage override, so this process is refused and no setup reaches
    // submitSetup.
    EXPECT_EQ(client.Send(Record(1)), kRecordRefused);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(setups_.empty());
}

// Peers of another user cannot be produced without privileges (in a user namespace made by
// `unshare -r` the peer's uid maps back to ours), so the bridge is told to serve another user
// and the real ORU Padlink stand-in of ours must then be refused.
TEST_F(PadlinkBridgeTest, MessagesFromAnotherUserAreRefused) {
    PadlinkBridgeContext context = Context();
    // One above our own uid, so every peer, including the installed program, has the wrong user.
    context.userId = platform::CurrentUserId() + 1;
    PadlinkBridge bridge(std::move(context));
    EXPECT_EQ(RunPadlink(padlink_, {"status"}), "result 0\n");
    EXPECT_EQ(RunPadlink(padlink_,
                         {"helper", "--serial", "echo", "--transport", "7", "--command", "read"}),
              "result -1\n");
}

// Each case breaks one rule of an otherwise valid record; `with` applies a change to Record(6)
// before encoding. Kind 5 is refused as input, being the kind of the status reply.
TEST_F(PadlinkBridgeTest, InvalidRecordsAreRefused) {
    struct Case {
        const char* name;
        std::function<std::string()> payload;
    };
    const auto with = [](std::function<void(PadlinkRecord&)> change) {
        return [change] {
            PadlinkRecord record = Record(6);
            change(record);
            return EncodePadlinkRecord(record);
        };
    };
    const Case cases[] = {
        {"version 1", with([](PadlinkRecord& r) { r.version = 1; })},
        {"kind 0", with([](PadlinkRecord& r) { r.kind = 0; })},
        {"kind 5", with([](PadlinkRecord& r) { r.kind = 5; })},
        {"kind 11", with([](PadlinkRecord& r) { r.kind = 11; })},
        {"17 receivers", with([](PadlinkRecord& r) { r.receiverCount = 17; })},
        {"serial without NUL",
         [] {
             // Overwrites the low byte of each of the serial's 256 UTF-16 units at offset 25632;
             // the high bytes are already zero, so the field becomes 256 'S' units with no NUL.
             std::string bytes = EncodePadlinkRecord(Record(6));
             for (std::size_t i = 0; i < 256; ++i) {
                 bytes[25632 + 2 * i] = 'S';
             }
             return bytes;
         }},
    };
    PadlinkBridge bridge(InProcessContext());
    Client client(socket_);
    // Reuses one Client: each Send reconnects, so a refusal does not end later cases.
    for (const Case& c : cases) {
        EXPECT_EQ(client.Send(kPadlinkRecordTag, c.payload()), kRecordRefused) << c.name;
    }
    // A wrong length is answered, then the connection ends: the stream cannot be followed.
    Client shortRecord(socket_);
    // 35687 is one byte short of the 35688-byte record, so the bridge answers with a refusal and
    // then closes, and Receive gets nothing.
    EXPECT_EQ(shortRecord.Send(kPadlinkRecordTag, std::string(35687, '\0')), kRecordRefused);
    EXPECT_FALSE(shortRecord.Receive(1));
    Client shortRequest(socket_);
    // 15 bytes, one short of the 16-byte helper request.
    EXPECT_EQ(shortRequest.Send(kHelperRequestTag, std::string(15, '\0')), kHelperRequestRefused);
    // An unknown tag gets no answer at all.
    Client unknown(socket_);
    // An unknown tag is closed without an answer, so Send sees nullopt.
    EXPECT_EQ(unknown.Send(0x12345678, std::string(16, '\0')), std::nullopt);

    // After all the refusals the bridge still serves a valid record, and only that one reached
    // submitSetup.
    EXPECT_EQ(client.Send(Record(6)), kRecordAccepted);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(setups_.size(), 1U);
}

TEST_F(PadlinkBridgeTest, NothingIsAcceptedWhileClosing) {
    PadlinkBridgeContext context = InProcessContext();
    context.isClosing = [] { return true; };
    // Would accept helper requests, so the refusal below comes from isClosing and not from this
    // callback.
    context.submitHelperRequest = [](const HelperRequest&, std::uint32_t) { return 1; };
    PadlinkBridge bridge(std::move(context));
    Client client(socket_);
    EXPECT_EQ(client.Send(Record(1)), kRecordRefused);
    EXPECT_EQ(client.Send(Record(6)), kRecordRefused);
    // Fields in order: version, requester pid, request id.
    EXPECT_EQ(client.Send(kHelperRequestTag, EncodeHelperRequest({1, OwnPid(), 1})),
              kHelperRequestRefused);
}

// While this process holds its connection it is the served sender, so the child's status query
// gets 0 and this process still gets accepted. After the bridge is destroyed, a fresh bridge
// serves the child; once the child ended, this process takes over.
TEST_F(PadlinkBridgeTest, OnePadlinkIsServedAtATime) {
    {
        PadlinkBridge bridge(InProcessContext());
        Client client(socket_);
        EXPECT_EQ(client.Send(Record(6)), kRecordAccepted);
        // This process still runs, so the second ORU Padlink waits its turn.
        EXPECT_EQ(RunPadlink(padlink_, {"status"}), "result 0\n");
        EXPECT_EQ(client.Send(Record(6)), kRecordAccepted);
    }
    PadlinkBridge bridge(InProcessContext());
    EXPECT_EQ(RunPadlink(padlink_, {"record", "--kind", "6", "--serial", "S", "--transport", "7"}),
              "result 1\n");
    // That one has ended: the next one takes over.
    Client client(socket_);
    EXPECT_EQ(client.Send(Record(6)), kRecordAccepted);
}

// Record(10) goes through with its request id 50 and its command. With acceptSetup_ false,
// Record(7) is still submitted but refused, hence two entries.
TEST_F(PadlinkBridgeTest, SetupRequestsGoToTheSetupService) {
    PadlinkBridge bridge(InProcessContext());
    Client client(socket_);
    PadlinkRecord record = Record(10);
    record.command = "volume 3 5000";
    EXPECT_EQ(client.Send(record), kRecordAccepted);
    acceptSetup_ = false;
    EXPECT_EQ(client.Send(Record(7)), kRecordRefused);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(setups_.size(), 2U);
    EXPECT_EQ(setups_[0].kind, 10U);
    EXPECT_EQ(setups_[0].requestId, 50U);
    EXPECT_EQ(setups_[0].serial, "R5CX123");
    EXPECT_EQ(setups_[0].transportId, "7");
    EXPECT_EQ(setups_[0].command, "volume 3 5000");
    EXPECT_EQ(setups_[1].kind, 7U);
}

// Kinds 2, 3 and 4 are window actions. Each host flag alone refuses one. Kind 3 needs exactly one
// receiver, and kind 4 needs the sender to be the cast owner. Refused actions never post.
TEST_F(PadlinkBridgeTest, WindowActionsWaitForTheMainThread) {
    PadlinkBridge bridge(InProcessContext());
    Client client(socket_);
    flags_.busy = true;
    EXPECT_EQ(client.Send(Record(2)), kRecordRefused);
    flags_ = {false, true, false};
    EXPECT_EQ(client.Send(Record(2)), kRecordRefused);
    flags_ = {false, false, true};
    EXPECT_EQ(client.Send(Record(3, 1)), kRecordRefused);
    flags_ = {};
    EXPECT_EQ(client.Send(Record(3, 0)), kRecordRefused);
    EXPECT_EQ(client.Send(Record(3, 2)), kRecordRefused);
    EXPECT_EQ(client.Send(Record(4)), kRecordRefused);
    EXPECT_EQ(posted_, 0);

    // Accepted only now: flags clear and one receiver; posting once counts in posted_.
    EXPECT_EQ(client.Send(Record(3, 1)), kRecordAccepted);
    EXPECT_EQ(posted_, 1);
    // One action at a time: the first is still waiting for the main thread.
    EXPECT_EQ(client.Send(Record(2)), kRecordRefused);
    // The pending action carries the sender pid and a copy of its record; taking it empties the
    // slot, so the second take is empty.
    const auto action = bridge.TakeWindowAction();
    ASSERT_TRUE(action);
    EXPECT_EQ(action->senderPid, OwnPid());
    EXPECT_EQ(action->record.kind, 3U);
    EXPECT_EQ(action->record.receivers[0].texts[1], "192.168.1.20");
    EXPECT_FALSE(bridge.TakeWindowAction());

    // Making this process the cast owner lets kind 4 through.
    castOwner_ = OwnPid();
    EXPECT_EQ(client.Send(Record(4)), kRecordAccepted);
    ASSERT_TRUE(bridge.TakeWindowAction());
    postSucceeds_ = false;
    // A failed post refuses the record and leaves nothing to take.
    EXPECT_EQ(client.Send(Record(2)), kRecordRefused);
    EXPECT_FALSE(bridge.TakeWindowAction());
}

// The child's kind 2 record is accepted and posted, but the child exits before TakeWindowAction,
// so the action is dropped.
TEST_F(PadlinkBridgeTest, ActionOfAnEndedPadlinkIsDropped) {
    PadlinkBridge bridge(InProcessContext());
    EXPECT_EQ(RunPadlink(padlink_, {"record", "--kind", "2"}), "result 1\n");
    EXPECT_EQ(posted_, 1);
    EXPECT_FALSE(bridge.TakeWindowAction());
}

// Matches name and address of the record's first receiver: saved[1] has the right name but another
// address, saved[2] matches despite a different third text. With receiverCount 0 nothing is
// matched.
TEST(PadlinkReceiver, MatchesNameAndAddressOfTheFirstEntry) {
    std::vector<PadlinkReceiverEntry> saved(3);
    saved[0].texts = {"Kitchen", "192.168.1.30", "WXYZ"};
    saved[1].texts = {"Living room", "192.168.1.21", "ABCD"};
    saved[2].texts = {"Living room", "192.168.1.20", "QRST"};
    PadlinkRecord record = Record(3, 1);
    EXPECT_EQ(FindPadlinkReceiver(record, saved), 2U);
    record.receivers[0].texts[1] = "192.168.1.99";
    EXPECT_EQ(FindPadlinkReceiver(record, saved), std::nullopt);
    record.receivers[0].texts[1] = "192.168.1.30";
    record.receiverCount = 0;
    EXPECT_EQ(FindPadlinkReceiver(record, saved), std::nullopt);
}

TEST_F(PadlinkBridgeTest, HelperRequestFromPadlinkIsAnsweredThroughItsBlock) {
    HelperPoolContext pools;
    // The helper runs ORU_FAKE_HELPER with -s and the serial, so the serial "echo" reaches that
    // program.
    pools.targetArguments = [](const std::string& serial, const std::string&) {
        return QuoteArgument(ORU_FAKE_HELPER) + " -s " + QuoteArgument(serial);
    };
    pools.deployCompanion = [](const std::string&, const std::string&) {
        return std::string("/data/local/tmp/oru-padlink/abc/oru-padlink.jar");
    };
    HelperPools helpers(std::move(pools));
    PadlinkBridgeContext context = Context();
    // Passes each request with the sender's pid to HelperPools.
    context.submitHelperRequest = [&](const HelperRequest& request, std::uint32_t pid) {
        return helpers.Submit(request, pid);
    };
    PadlinkBridge bridge(std::move(context));
    // The child prints the result, then the helper's status, the byte length of its answer and the
    // answer text.
    EXPECT_EQ(RunPadlink(padlink_, {"helper", "--kind", "3", "--session", "5", "--serial", "echo",
                                    "--transport", "7", "--command", "com.oru.stream"}),
              "result 1\nstatus 0\nlength 23\nGOT com.oru.stream\nEND\n");
    // A command with no dot is refused with -1 and no helper runs.
    EXPECT_EQ(RunPadlink(padlink_, {"helper", "--kind", "3", "--session", "5", "--serial", "echo",
                                    "--transport", "7", "--command", "no-dot"}),
              "result -1\n");
}

}  // namespace
}  // namespace oru::android
