// ORU Padlink's messages as the Host handles them once the sender is verified, apart from the
// transport that carries them (the bridge's socket here, a window message on Windows).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "android/PadlinkHandler.h"

namespace oru::android {
namespace {

// Pids the handler treats as live through alive_; erasing one makes that sender count as ended.
constexpr std::uint32_t kPadlink = 4242;
constexpr std::uint32_t kOtherPadlink = 4343;

// requestId is 40 + kind; receivers[0] is the only filled entry, counted only when receivers is
// nonzero.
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

class PadlinkHandlerTest : public ::testing::Test {
  protected:
    // Every callback reads fixture fields when called, so a change between sends reaches the
    // handler's next decision.
    PadlinkHostContext Context() {
        PadlinkHostContext context;
        context.isProcessAlive = [this](std::uint32_t pid) { return alive_.contains(pid); };
        context.isClosing = [this] { return closing_; };
        context.hostFlags = [this] { return flags_; };
        context.isCastOwner = [this](std::uint32_t pid) { return pid == castOwner_; };
        context.submitSetup = [this](const SetupRequest& request) {
            setups_.push_back(request);
            return true;
        };
        context.postWindowAction = [this] {
            ++posted_;
            return true;
        };
        // Records request id and pid and always accepts, so any refusal comes from the handler
        // itself.
        context.submitHelperRequest = [this](const HelperRequest& request, std::uint32_t pid) {
            helperRequests_.push_back({request.requestId, pid});
            return kHelperRequestAccepted;
        };
        return context;
    }

    // Returns only the result; the reply, if any, is dropped.
    std::int32_t Send(PadlinkHandler& handler, const PadlinkRecord& record,
                      std::uint32_t pid = kPadlink) {
        return handler.HandleRecord(EncodePadlinkRecord(record), pid).result;
    }

    std::set<std::uint32_t> alive_{kPadlink, kOtherPadlink};
    bool closing_ = false;
    PadlinkHostFlags flags_;
    std::uint32_t castOwner_ = 0;
    std::vector<SetupRequest> setups_;
    int posted_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> helperRequests_;
};

TEST_F(PadlinkHandlerTest, StatusQueryIsAnsweredWithTheHostsState) {
    PadlinkHostContext context = Context();
    context.destinationName = [] { return std::string("Living room"); };
    context.savedReceivers = [] {
        // 17 identical entries; the reply keeps 16, so receivers[15] is the last filled one.
        return std::vector<PadlinkReceiverEntry>(17, {{"TV", "192.168.1.9", "WXYZ"}});
    };
    context.setupSnapshot = [] {
        return SetupStatus{41, "R5CX123", "7", "Ready", "REQUEST|41\n", false, true};
    };
    // Only the second flag is set, which the reply reports as activity=1 and busy=0.
    flags_ = {false, true, false};
    castOwner_ = kPadlink;
    PadlinkHandler handler(std::move(context));
    // kPadlink is the cast owner, so the reply's castOwner is 1.
    const auto answer = handler.HandleRecord(EncodePadlinkRecord(Record(1)), kPadlink);
    EXPECT_EQ(answer.result, kRecordAccepted);
    ASSERT_TRUE(answer.reply);
    const auto reply = DecodePadlinkRecord(*answer.reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, 5u);
    EXPECT_EQ(reply->requestId, 41u);
    EXPECT_EQ(reply->busy, 0u);
    EXPECT_EQ(reply->activity, 1u);
    EXPECT_EQ(reply->castOwner, 1u);
    EXPECT_EQ(reply->destination, "Living room");
    EXPECT_EQ(reply->receiverCount, 16u);
    EXPECT_EQ(reply->receivers[15].texts[1], "192.168.1.9");
    EXPECT_EQ(reply->message, "Ready");
    EXPECT_EQ(reply->setupSucceeded, 1u);
}

TEST_F(PadlinkHandlerTest, RefusesInvalidMessagesAndEverythingWhileClosing) {
    PadlinkHandler handler(Context());
    // Kind 5 is the reply kind and is refused as input; cutting the first byte gives a wrong
    // length.
    EXPECT_EQ(Send(handler, Record(5)), kRecordRefused);
    EXPECT_EQ(handler.HandleRecord(EncodePadlinkRecord(Record(6)).substr(1), kPadlink).result,
              kRecordRefused);
    const std::string helper = EncodeHelperRequest({kHelperRequestVersion, kPadlink, 9});
    // A valid helper request is accepted before closing; the one-byte-short copy is refused.
    EXPECT_EQ(handler.HandleHelperRequest(helper, kPadlink), kHelperRequestAccepted);
    EXPECT_EQ(handler.HandleHelperRequest(helper.substr(1), kPadlink), kHelperRequestRefused);
    // From here every message is refused without reaching a callback: setups_ stays empty and
    // helperRequests_ holds only request 9 from before.
    closing_ = true;
    EXPECT_EQ(Send(handler, Record(6)), kRecordRefused);
    EXPECT_EQ(Send(handler, Record(1)), kRecordRefused);
    EXPECT_EQ(handler.HandleHelperRequest(helper, kPadlink), kHelperRequestRefused);
    EXPECT_TRUE(setups_.empty());
    EXPECT_EQ(helperRequests_,
              (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{9, kPadlink}}));
}

TEST_F(PadlinkHandlerTest, OnePadlinkAtATimeAndOneWindowActionAtATime) {
    PadlinkHandler handler(Context());
    // kPadlink becomes the served sender; kOtherPadlink is refused while kPadlink is alive.
    EXPECT_EQ(Send(handler, Record(6)), kRecordAccepted);
    EXPECT_EQ(Send(handler, Record(6), kOtherPadlink), kRecordRefused);
    alive_.erase(kPadlink);
    // Once kPadlink is gone from alive_, the other sender takes over.
    EXPECT_EQ(Send(handler, Record(7), kOtherPadlink), kRecordAccepted);
    ASSERT_EQ(setups_.size(), 2u);
    EXPECT_EQ(setups_[1].kind, 7u);
    EXPECT_EQ(setups_[1].serial, "R5CX123");

    const struct {
        PadlinkHostFlags flags;
        std::uint32_t kind;
        std::uint32_t receivers;
    } refused[] = {
        {{true, false, false}, 2, 0},
        {{false, true, false}, 2, 0},
        {{false, false, true}, 3, 1},
        {{}, 3, 0},
        {{}, 3, 2},
        {{}, 4, 0},
    };
    for (const auto& c : refused) {
        flags_ = c.flags;
        EXPECT_EQ(Send(handler, Record(c.kind, c.receivers), kOtherPadlink), kRecordRefused)
            << c.kind;
    }
    EXPECT_EQ(posted_, 0);
    flags_ = {};
    // Accepted and posted once; a second action is refused while this one waits.
    EXPECT_EQ(Send(handler, Record(3, 1), kOtherPadlink), kRecordAccepted);
    EXPECT_EQ(Send(handler, Record(2), kOtherPadlink), kRecordRefused);
    EXPECT_EQ(posted_, 1);
    const auto action = handler.TakeWindowAction();
    ASSERT_TRUE(action);
    EXPECT_EQ(action->senderPid, kOtherPadlink);
    // Entry 1 matches name and address; the differing third text does not matter.
    EXPECT_EQ(FindPadlinkReceiver(action->record, {{{"Kitchen", "192.168.1.30", "EFGH"}},
                                                   {{"Living room", "192.168.1.20", "QRST"}}}),
              1u);

    castOwner_ = kOtherPadlink;
    // Kind 4 needs the cast owner, which kOtherPadlink now is.
    EXPECT_EQ(Send(handler, Record(4), kOtherPadlink), kRecordAccepted);
    // Its sender ended before the main thread got to it.
    alive_.erase(kOtherPadlink);
    // The sender ended before the take, so the pending action is dropped.
    EXPECT_FALSE(handler.TakeWindowAction());
}

}  // namespace
}  // namespace oru::android
