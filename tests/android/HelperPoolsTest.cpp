/*
 * Tests HelperPools, which takes requests that name a shared-memory block and a "-done" semaphore,
 * runs each command through a helper process bound to a session, and writes the answer back into
 * the block. Most tests replace adb, companion deployment and helper launch with the lambdas from
 * Context, which launch a fake helper program whose behaviour is chosen by the serial ("echo",
 * "dirty", "silent", ...). The last test wires the adb-based context to FakeAdb instead.
 * PendingRequest plays the requester: it creates the block and semaphore before Submit, and Wait
 * blocks on the semaphore and then reads the answer. HeldHelperPoolsTest holds the first helper
 * launch back until Release, so the queue can be observed while the worker is busy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "android/HelperBlock.h"
#include "android/HelperPools.h"
#include "base/CommandLine.h"
#include "platform/NamedSemaphore.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"
#include "tests/android/FakeAdb.h"
#include "tests/support/TestEnvironment.h"

namespace oru::android {
namespace {

using namespace std::chrono_literals;

// deployCompanion returns this path, and the tests expect it in the helper's CLASSPATH.
constexpr const char* kRemoteArchive = "/data/local/tmp/oru-padlink/abc/oru-padlink.jar";
// The runAdb stub answers the services query with this class, and the enabled-listeners query with
// it behind "com.oru.stream/".
constexpr const char* kListener = "id.orustream.tv.notifications.DesktopNotificationListener";

std::uint32_t OwnPid() {
    return static_cast<std::uint32_t>(platform::CurrentProcessId());
}

// The scenario name goes into the serial, which targetArguments hands to the fake helper after
// "-s". Transport "7" does not start with '0', so targetArguments accepts it.
HelperCommand Command(std::string scenario, std::string text,
                      HelperKind kind = HelperKind::MediaSessions, std::uint64_t session = 1) {
    HelperCommand command;
    command.kind = kind;
    command.sessionId = session;
    command.serial = std::move(scenario);
    command.transportId = "7";
    command.command = std::move(text);
    return command;
}

// The defaults, Failed with empty text, are what Wait returns when no answer arrives.
struct Reply {
    HelperAnswerStatus status = HelperAnswerStatus::Failed;
    std::string text;
};

// ORU Padlink's side of one helper request: the shared block and the "-done" semaphore.
class PendingRequest {
  public:
    // The block is created and filled before the semaphore, and both exist before the request can
    // be submitted. A block without its semaphore is refused.
    PendingRequest(std::uint64_t id, const HelperCommand& command)
        : id_(id),
          block_(platform::SharedMemory::Create(HelperBlockName(OwnPid(), id), kHelperBlockSize)),
          done_(HelperDoneName(OwnPid(), id)) {
        block_.SetCommandBytes(EncodeHelperCommand(command));
    }

    // Submit also receives the caller's pid and refuses a request whose pid differs from it.
    HelperRequest request() const { return {kHelperRequestVersion, OwnPid(), id_}; }
    HelperBlock& block() { return block_; }
    // The object behind the block, as any process of the user can change it.
    std::filesystem::path file() const {
        // The name's first character is dropped to get the file name under /dev/shm.
        return std::filesystem::path("/dev/shm") / HelperBlockName(OwnPid(), id_).substr(1);
    }
    // Only the semaphore: a shrunk block must not be read through its mapping.
    bool Signalled() { return done_.WaitFor(30s); }

    // Waits up to 30 s. On a timeout the test fails and a Failed reply with empty text comes back.
    // After a signal the block must report done before its answer is read.
    Reply Wait() {
        if (!done_.WaitFor(30s)) {
            ADD_FAILURE() << "no answer to request " << id_;
            return {};
        }
        EXPECT_TRUE(block_.IsDone());
        return {block_.AnswerStatus(), block_.AnswerText()};
    }

  private:
    std::uint64_t id_;
    HelperBlock block_;
    platform::NamedSemaphore done_;
};

class HelperPoolsTest : public ::testing::Test {
  protected:
    // Every block and semaphore of this process's requests is gone; other test processes may
    // hold their own at the same time. (Windows has no such folder: a name goes with the last
    // handle to its object.)
    void TearDown() override {
        const std::filesystem::path names = "/dev/shm";
        if (!std::filesystem::is_directory(names)) {
            return;
        }
        // Any name that contains this pid prefix means an object was left behind.
        const std::string own = "ORU-PL-Helper-" + std::to_string(OwnPid()) + "-";
        for (const auto& entry : std::filesystem::directory_iterator(names)) {
            EXPECT_EQ(entry.path().filename().string().find(own), std::string::npos)
                << entry.path();
        }
    }

    HelperPoolContext Context() {
        HelperPoolContext context;
        // A transport id starting with '0' throws, and Submit refuses such a request before
        // anything runs. The returned prefix explains why the helper log begins "ARGS -s echo".
        context.targetArguments = [](const std::string& serial, const std::string& transportId) {
            if (transportId.starts_with('0')) {
                throw std::invalid_argument("Invalid captured ADB transport");
            }
            return QuoteArgument(ORU_FAKE_HELPER) + " -s " + QuoteArgument(serial);
        };
        // Called from worker threads, so the recording is done under the mutex. Only command lines
        // containing "query-services" get servicesRun_; every other adb command gets enabledRun_.
        context.runAdb = [this](const std::string& commandLine, std::chrono::milliseconds) {
            std::lock_guard lock(mutex_);
            adbCommands_.push_back(commandLine);
            return commandLine.find("query-services") != std::string::npos ? servicesRun_
                                                                           : enabledRun_;
        };
        context.deployCompanion = [](const std::string&, const std::string&) {
            return std::string(kRemoteArchive);
        };
        // Counts every start, then really starts the fake helper program.
        context.launchHelper = [this](const std::string& commandLine) {
            ++launches_;
            return LaunchHelperProgram(commandLine);
        };
        return context;
    }

    // Each call takes a fresh id, so every request has its own block and semaphore names.
    Reply Ask(HelperPools& pools, const HelperCommand& command) {
        PendingRequest pending(++lastId_, command);
        EXPECT_EQ(pools.Submit(pending.request(), OwnPid()), kHelperRequestAccepted);
        return pending.Wait();
    }

    // The lines the helpers received, the launch arguments first.
    std::string HelperLog() const { return test::ReadFileText(log_).value_or(""); }

    test::TempDir dir_;
    // Declared after dir_ and before logEnv_, because each is initialised from the member before
    // it.
    std::filesystem::path log_ = dir_.path() / "helper.log";
    test::ScopedEnv logEnv_{"ORU_FAKE_HELPER_LOG", log_.string()};
    std::mutex mutex_;
    std::vector<std::string> adbCommands_;
    // By default the listener is installed and enabled for com.oru.stream, so the notification
    // check passes.
    AdbRunResult servicesRun_{AdbRunStatus::Succeeded, std::string(kListener) + "\n"};
    AdbRunResult enabledRun_{AdbRunStatus::Succeeded,
                             std::string("com.oru.stream/") + kListener + "\n"};
    std::atomic<int> launches_{0};
    // Only ever incremented, so request ids never repeat within a test.
    std::uint64_t lastId_ = 0;
};

TEST_F(HelperPoolsTest, PollAfterReadIsUnchangedWithoutAskingTheHelper) {
    HelperPools pools(Context());
    // The first read starts the helper for session 1.
    const Reply read = Ask(pools, Command("echo", "read"));
    EXPECT_EQ(read.status, HelperAnswerStatus::Answered);
    EXPECT_EQ(read.text, "GOT read\nEND\n");
    // The poll is answered UNCHANGED while the helper log shows only "read", so the helper was
    // never asked.
    const Reply poll = Ask(pools, Command("echo", "poll"));
    EXPECT_EQ(poll.status, HelperAnswerStatus::Answered);
    EXPECT_EQ(poll.text, "UNCHANGED\n");
    // The launch line runs app_process with the deployed archive as CLASSPATH and the media
    // sessions class.
    EXPECT_EQ(HelperLog(), "ARGS -s echo shell -T CLASSPATH=" + std::string(kRemoteArchive) +
                               " app_process / com.vantori.desktop.MediaSessions\nread\n");
    EXPECT_EQ(launches_, 1);
}

TEST_F(HelperPoolsTest, PollAfterDirtyAsksTheHelperWithRead) {
    HelperPools pools(Context());
    EXPECT_EQ(Ask(pools, Command("dirty", "read")).text, "GOT read\nEND\n");
    // The helper said "DIRTY" after its answer: the poll goes through as a read.
    EXPECT_EQ(Ask(pools, Command("dirty", "poll")).text, "GOT read\nEND\n");
    EXPECT_EQ(Ask(pools, Command("dirty", "1 seek 5000")).text, "GOT 1 seek 5000\nEND\n");
    // The two reads and the seek reach the helper in order, one line each.
    EXPECT_NE(HelperLog().find("\nread\nread\n1 seek 5000\n"), std::string::npos) << HelperLog();
}

TEST_F(HelperPoolsTest, AnswerEndsAtItsFinalLine) {
    HelperPools pools(Context());
    // PENDING is final: the next command gets its own answer, not a leftover.
    EXPECT_EQ(Ask(pools, Command("pending", "read")).text, "step\nPENDING\n");
    EXPECT_EQ(Ask(pools, Command("pending", "read")).text, "step\nPENDING\n");
    // Session 2 is used because session 1 is already bound to the "pending" target, and naming
    // another target on it is refused.
    EXPECT_EQ(Ask(pools, Command("crlf", "read", HelperKind::MediaSessions, 2)).text,
              "GOT read\nEND\n");
}

TEST_F(HelperPoolsTest, AnswerSizeLimits) {
    struct Case {
        std::size_t lineLength;  // the answer is this line, a line feed and "END\n"
        HelperAnswerStatus status;
        std::string text;
    };
    // 1048571 bytes plus the line feed plus "END\n" is 1048576 bytes, which fits. One byte more
    // fails at the helper limit, and two bytes more fail with the Android limit message.
    const Case cases[] = {
        {1048571, HelperAnswerStatus::Answered, std::string(1048571, 'x') + "\nEND\n"},
        {1048572, HelperAnswerStatus::Failed, "Helper response exceeds limit"},
        {1048573, HelperAnswerStatus::Failed, "Android response exceeds limit"},
    };
    HelperPools pools(Context());
    std::uint64_t session = 0;
    for (const Case& c : cases) {
        // Each size is its own serial, so each case takes a new session id.
        const Reply reply = Ask(pools, Command("big-" + std::to_string(c.lineLength), "read",
                                               HelperKind::MediaSessions, ++session));
        EXPECT_EQ(reply.status, c.status) << c.lineLength;
        EXPECT_EQ(reply.text, c.text) << c.lineLength;
    }
}

TEST_F(HelperPoolsTest, NotificationAccessIsCheckedBeforeAnyHelperStarts) {
    struct Case {
        const char* name;
        AdbRunResult services;
        AdbRunResult enabled;
        const char* failure;
    };
    const AdbRunResult listed{AdbRunStatus::Succeeded, std::string(kListener)};
    const Case cases[] = {
        {"app without the listener",
         {AdbRunStatus::Succeeded, "No services found\n"},
         {},
         "Update ORU Stream on this device"},
        {"settings query failed", listed, {AdbRunStatus::NonZeroExit, ""}, "Refresh failed"},
        {"access not granted",
         listed,
         {AdbRunStatus::Succeeded, "com.other/x.Listener\n"},
         "Notification access is required"},
        {"access granted to the debug build only",
         listed,
         {AdbRunStatus::Succeeded, std::string("com.oru.stream.debug/") + kListener},
         "Notification access is required"},
    };
    for (const Case& c : cases) {
        // The runAdb stub reads these members on each call, so new pools see the case's results.
        servicesRun_ = c.services;
        enabledRun_ = c.enabled;
        HelperPools pools(Context());
        const Reply reply = Ask(pools, Command("echo", "read", HelperKind::Notifications));
        EXPECT_EQ(reply.status, HelperAnswerStatus::Failed) << c.name;
        EXPECT_EQ(reply.text, c.failure) << c.name;
    }
    // No case launched a helper, so every failure came from the adb queries alone.
    EXPECT_EQ(launches_, 0);
    ASSERT_FALSE(adbCommands_.empty());
    // The first adb command is the services query for com.oru.stream, run through the same target
    // prefix with the serial quoted.
    EXPECT_EQ(adbCommands_[0],
              QuoteArgument(ORU_FAKE_HELPER) +
                  " -s \"echo\" shell cmd package query-services "
                  "--brief -a android.service.notification.NotificationListenerService -p "
                  "com.oru.stream");
}

TEST_F(HelperPoolsTest, NotificationHelperOfTheDebugBuild) {
    // The enabled list holds another entry before the debug one, separated by ':', and the debug
    // entry must still be found among them.
    enabledRun_.output = std::string("a/b:com.oru.stream.debug/") + kListener + "\n";
    HelperPools pools(Context());
    HelperCommand command = Command("echo", "dismiss\t0|com.app|1", HelperKind::Notifications);
    // The debug flag switches the package to com.oru.stream.debug, both in the adb query and in
    // the helper's launch arguments.
    command.debug = true;
    const Reply reply = Ask(pools, command);
    EXPECT_EQ(reply.status, HelperAnswerStatus::Answered) << reply.text;
    EXPECT_NE(HelperLog().find("com.vantori.desktop.NotificationBridge com.oru.stream.debug\n"),
              std::string::npos)
        << HelperLog();
    EXPECT_NE(adbCommands_.at(0).find(" -p com.oru.stream.debug"), std::string::npos);
}

TEST_F(HelperPoolsTest, SessionsFollowTheirRequesterAndTarget) {
    HelperPools pools(Context());
    // This binds session 1 to the "echo" target.
    EXPECT_EQ(Ask(pools, Command("echo", "read")).status, HelperAnswerStatus::Answered);
    // The same session id naming another device is a mistake of the requester.
    EXPECT_EQ(Ask(pools, Command("crlf", "read")).text, "Helper target changed");

    // Closing the session, with empty command text, frees id 1 for another target. The close is
    // answered with empty text.
    HelperCommand close = Command("echo", "");
    close.operation = HelperOperation::Close;
    const Reply closed = Ask(pools, close);
    EXPECT_EQ(closed.status, HelperAnswerStatus::Answered);
    EXPECT_EQ(closed.text, "");
    EXPECT_EQ(Ask(pools, Command("crlf", "read")).text, "GOT read\nEND\n");
    // Two launches: one for "echo" and one for "crlf" after the close.
    EXPECT_EQ(launches_, 2);

    // Session 1 is still open on "crlf", so ids 2 to kHelperSessionLimit fill the pool exactly.
    for (std::uint64_t session = 2; session <= kHelperSessionLimit; ++session) {
        EXPECT_EQ(Ask(pools, Command("echo", "read", HelperKind::MediaSessions, session)).status,
                  HelperAnswerStatus::Answered);
    }
    EXPECT_EQ(Ask(pools, Command("echo", "read", HelperKind::MediaSessions, 99)).text,
              "Too many helper sessions");
    // The icons pool keeps its own sessions.
    EXPECT_EQ(Ask(pools, Command("echo", "@versions", HelperKind::AppIcons, 99)).text,
              "GOT @versions\nEND\n");
}

TEST_F(HelperPoolsTest, SessionsOfAnEndedRequesterAreDiscarded) {
    std::atomic<bool> requesterAlive{true};
    HelperPoolContext context = Context();
    // The lambda ignores the pid it is given and reports the flag for every requester.
    context.isProcessAlive = [&](std::uint32_t) { return requesterAlive.load(); };
    HelperPools pools(std::move(context));
    for (std::uint64_t session = 1; session <= kHelperSessionLimit; ++session) {
        Ask(pools, Command("echo", "read", HelperKind::MediaSessions, session));
    }
    requesterAlive = false;
    // With the requester reported ended, its full set of sessions is dropped, so session 50 gets a
    // new helper instead of the limit error.
    EXPECT_EQ(Ask(pools, Command("echo", "read", HelperKind::MediaSessions, 50)).text,
              "GOT read\nEND\n");
    EXPECT_EQ(launches_, static_cast<int>(kHelperSessionLimit) + 1);
}

TEST_F(HelperPoolsTest, ExchangeFailuresEndTheSession) {
    HelperPoolContext context = Context();
    // A short timeout lets the "silent" helper time out quickly.
    context.exchangeTimeout = 300ms;
    HelperPools pools(std::move(context));
    EXPECT_EQ(Ask(pools, Command("exit", "read")).text, "Android session connection ended");
    EXPECT_EQ(Ask(pools, Command("silent", "read", HelperKind::MediaSessions, 2)).text,
              "Android operation timed out");
    // Both sessions are gone: the next requests start new helpers.
    EXPECT_EQ(Ask(pools, Command("echo", "read")).text, "GOT read\nEND\n");
    EXPECT_EQ(Ask(pools, Command("echo", "read", HelperKind::MediaSessions, 2)).text,
              "GOT read\nEND\n");
    // Four launches: the two failed sessions and their two replacements.
    EXPECT_EQ(launches_, 4);
}

TEST_F(HelperPoolsTest, CancelledRequests) {
    HelperPools pools(Context());
    PendingRequest early(++lastId_, Command("echo", "read"));
    early.block().SetCancelled(true);
    ASSERT_EQ(pools.Submit(early.request(), OwnPid()), kHelperRequestAccepted);
    // Cancelled before submission, the request is answered without a helper being started.
    EXPECT_EQ(early.Wait().text, "Cancelled");

    PendingRequest during(++lastId_, Command("silent", "read"));
    ASSERT_EQ(pools.Submit(during.request(), OwnPid()), kHelperRequestAccepted);
    // The pause lets the worker start the exchange with the silent helper, so the cancel arrives
    // mid-exchange and gets the "Android operation cancelled" message.
    std::this_thread::sleep_for(100ms);
    during.block().SetCancelled(true);
    EXPECT_EQ(during.Wait().text, "Android operation cancelled");
    // Only the second request started a helper.
    EXPECT_EQ(launches_, 1);
}

// A helper whose start the test holds back until `release` is set, so that the worker stays
// busy with the first request while later ones wait.
class HeldChannel final : public HelperChannel {
  public:
    bool IsRunning() override { return true; }
    bool Write(std::string_view) override { return true; }
    // Every read returns "END\n" at once, so every answer through this channel is "END\n".
    ReadResult Read(std::size_t) override { return {ReadStatus::Data, "END\n"}; }
};

class HeldHelperPoolsTest : public HelperPoolsTest {
  protected:
    // A failed check must not leave the worker waiting for ever.
    void TearDown() override {
        Release();
        // The pools are destroyed after the release lets the worker return from the held launch,
        // and before the base check for leftover names.
        pools_.reset();
        HelperPoolsTest::TearDown();
    }

    // Pools whose first helper start waits for Release; returns once the worker is in it.
    HelperPools& BusyPools(PendingRequest& first) {
        HelperPoolContext context = Context();
        // The counter rises before the wait, so a non-zero count means the worker is inside the
        // launch.
        context.launchHelper = [this](const std::string&) -> std::unique_ptr<HelperChannel> {
            ++launches_;
            released_.wait();
            return std::make_unique<HeldChannel>();
        };
        pools_ = std::make_unique<HelperPools>(std::move(context));
        EXPECT_EQ(pools_->Submit(first.request(), OwnPid()), kHelperRequestAccepted);
        // Polls until the worker has taken the first request, so later submissions queue behind
        // it.
        while (launches_ == 0) {
            std::this_thread::sleep_for(1ms);
        }
        return *pools_;
    }

    // A promise may be set only once. Release is called by tests and again by TearDown, hence the
    // flag.
    void Release() {
        if (!releasedOnce_) {
            releasedOnce_ = true;
            release_.set_value();
        }
    }

  private:
    std::promise<void> release_;
    // Declared after release_, from which it is made. It is shared so that every launch can wait
    // on it.
    std::shared_future<void> released_ = release_.get_future().share();
    bool releasedOnce_ = false;
    std::unique_ptr<HelperPools> pools_;
};

TEST_F(HeldHelperPoolsTest, RequestsWaitingWhenThePoolsStopAreAnsweredCancelled) {
    PendingRequest busy(++lastId_, Command("echo", "read"));
    HelperPools& pools = BusyPools(busy);
    PendingRequest waiting(++lastId_, Command("echo", "read"));
    ASSERT_EQ(pools.Submit(waiting.request(), OwnPid()), kHelperRequestAccepted);

    // Stop runs on its own thread because it waits for the busy worker, which stays blocked until
    // Release.
    std::thread stopping([&] { pools.Stop(); });
    // Answered while the worker is still busy with the request before it.
    const Reply cancelled = waiting.Wait();
    EXPECT_EQ(cancelled.status, HelperAnswerStatus::Failed);
    EXPECT_EQ(cancelled.text, "Cancelled");
    Release();
    stopping.join();
    EXPECT_EQ(busy.Wait().text, "END\n");
    // Once stopped, the pools refuse new requests. The temporary PendingRequest exists only to
    // give a valid block.
    EXPECT_EQ(pools.Submit(PendingRequest(++lastId_, Command("echo", "read")).request(), OwnPid()),
              kHelperRequestRefused);
}

TEST_F(HeldHelperPoolsTest, NinthWaitingRequestIsRefused) {
    std::vector<std::unique_ptr<PendingRequest>> pending;
    pending.push_back(std::make_unique<PendingRequest>(++lastId_, Command("echo", "read")));
    HelperPools& pools = BusyPools(*pending.back());
    // The request being served does not count, so kHelperQueueLimit more are accepted while the
    // worker is held.
    for (std::size_t i = 0; i < kHelperQueueLimit; ++i) {
        pending.push_back(std::make_unique<PendingRequest>(++lastId_, Command("echo", "read")));
        EXPECT_EQ(pools.Submit(pending.back()->request(), OwnPid()), kHelperRequestAccepted) << i;
    }
    PendingRequest ninth(++lastId_, Command("echo", "read"));
    EXPECT_EQ(pools.Submit(ninth.request(), OwnPid()), kHelperRequestRefused);
    // The icons pool has a queue of its own.
    PendingRequest icons(++lastId_, Command("echo", "@versions", HelperKind::AppIcons));
    EXPECT_EQ(pools.Submit(icons.request(), OwnPid()), kHelperRequestAccepted);

    Release();
    for (auto& request : pending) {
        EXPECT_EQ(request->Wait().text, "END\n");
    }
    EXPECT_EQ(icons.Wait().text, "END\n");
}

TEST(HelperBlockTest, ABlockShrunkByItsRequesterGivesErrorsNotFaults) {
    const std::uint64_t id = 77;
    HelperBlock requester(
        platform::SharedMemory::Create(HelperBlockName(OwnPid(), id), kHelperBlockSize));
    requester.SetCommandBytes(EncodeHelperCommand(Command("echo", "read")));
    // The host opens the block by the requester's pid and the request id, as the pools do.
    const auto host = HelperBlock::Open(OwnPid(), id);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->CommandBytes().has_value());
    EXPECT_FALSE(host->IsCancelled());

    // Still holding the command but cut inside the answer area, then empty.
    const auto file = std::filesystem::path("/dev/shm") / HelperBlockName(OwnPid(), id).substr(1);
    // 70000 bytes still covers the command but cuts into the answer area, and 0 removes
    // everything.
    for (const std::uintmax_t size : {std::uintmax_t{70000}, std::uintmax_t{0}}) {
        SCOPED_TRACE(size);
        std::filesystem::resize_file(file, size);
        EXPECT_FALSE(host->WriteAnswer(HelperAnswerStatus::Answered, "GOT read\nEND\n"));
        EXPECT_FALSE(host->WriteAnswer(HelperAnswerStatus::Failed, ""));
        EXPECT_FALSE(host->CommandBytes().has_value());
        EXPECT_TRUE(host->IsCancelled());
        // Nothing was written into the shrunk object, not even to grow it back.
        EXPECT_EQ(std::filesystem::file_size(file), size);
    }

    // Grown back to its size, the block takes the answer again.
    std::filesystem::resize_file(file, kHelperBlockSize);
    // Once regrown to kHelperBlockSize, the same host mapping writes the answer and the requester
    // sees it as done.
    EXPECT_TRUE(host->WriteAnswer(HelperAnswerStatus::Answered, "GOT read\nEND\n"));
    EXPECT_TRUE(requester.IsDone());
    EXPECT_EQ(requester.AnswerText(), "GOT read\nEND\n");
}

TEST_F(HeldHelperPoolsTest, ARequesterThatShrinksItsBlockDoesNotStopThePool) {
    PendingRequest busy(++lastId_, Command("echo", "read"));
    HelperPools& pools = BusyPools(busy);
    PendingRequest shrunk(++lastId_, Command("echo", "read"));
    ASSERT_EQ(pools.Submit(shrunk.request(), OwnPid()), kHelperRequestAccepted);
    // Shrunk while queued, before the worker reaches it.
    std::filesystem::resize_file(shrunk.file(), 4096);
    Release();
    EXPECT_EQ(busy.Wait().text, "END\n");
    // Its requester still learns that the request is over, and the pool serves the next.
    EXPECT_TRUE(shrunk.Signalled());
    // The pool neither wrote into the shrunk block nor grew it back.
    EXPECT_EQ(std::filesystem::file_size(shrunk.file()), 4096u);
    EXPECT_EQ(Ask(pools, Command("echo", "read")).text, "END\n");

    // A block shrunk before it is submitted is refused.
    PendingRequest early(++lastId_, Command("echo", "read"));
    std::filesystem::resize_file(early.file(), 1024);
    EXPECT_EQ(pools.Submit(early.request(), OwnPid()), kHelperRequestRefused);
}

TEST_F(HelperPoolsTest, InvalidRequestsAreRefusedBeforeQueueing) {
    HelperPools pools(Context());
    PendingRequest valid(++lastId_, Command("echo", "read"));
    HelperRequest otherPid = valid.request();
    // The pid in the request differs from the pid given to Submit.
    EXPECT_EQ(pools.Submit(otherPid, OwnPid() + 1), kHelperRequestRefused);
    HelperRequest missingBlock = valid.request();
    // No block exists under this id.
    missingBlock.requestId = 999999;
    EXPECT_EQ(pools.Submit(missingBlock, OwnPid()), kHelperRequestRefused);

    // A block whose requester made no "-done" semaphore could never be answered.
    const std::uint64_t lonelyId = ++lastId_;
    HelperBlock lonely(
        platform::SharedMemory::Create(HelperBlockName(OwnPid(), lonelyId), kHelperBlockSize));
    lonely.SetCommandBytes(EncodeHelperCommand(Command("echo", "read")));
    EXPECT_EQ(pools.Submit({kHelperRequestVersion, OwnPid(), lonelyId}, OwnPid()),
              kHelperRequestRefused);

    // "rewind" fails the command grammar check.
    PendingRequest badGrammar(++lastId_, Command("echo", "1 rewind 0"));
    EXPECT_EQ(pools.Submit(badGrammar.request(), OwnPid()), kHelperRequestRefused);
    HelperCommand badTarget = Command("echo", "read");
    // The leading '0' makes targetArguments throw.
    badTarget.transportId = "012";
    PendingRequest badTransport(++lastId_, badTarget);
    EXPECT_EQ(pools.Submit(badTransport.request(), OwnPid()), kHelperRequestRefused);
    // None of these refusals started a helper.
    EXPECT_EQ(launches_, 0);
}

// The Host's own wiring: the adb client (here the fake one), the companion deployment and the
// helper launch, with a device that has granted notification access.
TEST(HelperPoolsThroughAdb, HelpersRunFromTheDeployedArchive) {
    test::FakeAdb adb;
    // The archive file in the app directory is what the companion deployment pushes.
    test::WriteFileText(adb.appDirectory() / "oru-padlink.jar", "PK companion");
    const std::string listener = std::string("com.oru.stream/") + kListener;
    // The scenario binds R5CX123 to transport 7, lists it as attached, gives scripted helper
    // answers, and answers the two notification queries so that access counts as granted. JsonText
    // quotes the listener strings for the JSON.
    adb.SetScenario(R"("targets": {"R5CX123": {"transport": "7"}},
        "devices": "List of devices attached\nR5CX123 device usb:1-1 transport_id:7\n",
        "helpers": {"MediaSessions": {"read": ["DIRTY", "1\tcom.app\tPLAYING", "END"]},
                    "NotificationBridge": {"*": ["UNAVAILABLE"]}},
        "rules": [{"match": "shell cmd package query-services", "output": )" +
                    test::JsonText(kListener) + R"(},
                  {"match": "shell settings get secure enabled_notification_listeners",
                   "output": )" +
                    test::JsonText(listener) + "}]");
    {
        // The pools use the fake adb client at its path, with the app directory holding the
        // archive.
        HelperPools pools(AdbHelperPoolContext(adb.adbPath(), adb.appDirectory()));
        std::uint64_t id = 0;
        const auto ask = [&](const HelperCommand& command) {
            PendingRequest pending(++id, command);
            EXPECT_EQ(pools.Submit(pending.request(), OwnPid()), kHelperRequestAccepted);
            return pending.Wait();
        };
        HelperCommand media = Command("R5CX123", "read");
        // The DIRTY line is not part of the answer.
        EXPECT_EQ(ask(media).text, "1\tcom.app\tPLAYING\nEND\n");
        HelperCommand notifications = Command("R5CX123", "read", HelperKind::Notifications, 2);
        // UNAVAILABLE alone is a complete answer.
        EXPECT_EQ(ask(notifications).text, "UNAVAILABLE\n");
        // A transport id adb could never have given is refused before anything runs.
        media.transportId = "0";
        PendingRequest refused(++id, media);
        EXPECT_EQ(pools.Submit(refused.request(), OwnPid()), kHelperRequestRefused);
    }
    bool launched = false;
    for (const auto& call : adb.Invocations()) {
        // An invocation whose fourth argument is "-T" is taken as a helper launch, and its fifth
        // must name the deployed archive's directory.
        if (call.size() > 4 && call[3] == "-T") {
            launched = true;
            EXPECT_TRUE(call[4].starts_with("CLASSPATH=/data/local/tmp/oru-padlink/")) << call[4];
        }
    }
    EXPECT_TRUE(launched);
}

}  // namespace
}  // namespace oru::android
