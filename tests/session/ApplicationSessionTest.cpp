/*
 * Tests ApplicationSession against a shell-script launcher that writes the URL it was given into a
 * file and then runs a body chosen by each test. That body can start background children whose
 * pids land in files. The fixture builds the session lazily on the first Session() call, passing
 * it the quoted launcher path and a setup timeout. Tests drive it in the order Prepare, Launch,
 * PollLaunch and Reset, then check the shell-side effects: log lines, pid files and whether
 * process groups are still alive. Every group found by WaitForChild is SIGKILLed when the fixture
 * is destroyed, so a failing test's children end with it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/SettingsStore.h"
#include "platform/ProcessGroup.h"
#include "platform/Registry.h"
#include "session/ApplicationSession.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LiveProcessGroupOf;

// Single quotes make the shell read the path as one word, so /tmp/a b becomes '/tmp/a b' in a
// command line.
std::string Quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

class ApplicationSessionTest : public ::testing::Test {
  protected:
    ~ApplicationSessionTest() override {
        // The session is destroyed before the blanket kill below. Its own teardown therefore sees
        // the processes as the test left them; a negative pid then signals a whole group.
        session_.reset();
        // Whatever a test released, or left behind by failing, ends with it.
        for (const int group : groups_) {
            ::kill(-group, SIGKILL);
        }
    }

    // The session is built only on the first call, so setupTimeout counts only then. Session(1s)
    // shortens the timeout only when it is the test's first call; later arguments are ignored.
    ApplicationSession& Session(std::chrono::milliseconds setupTimeout = kSetupCommandTimeout) {
        if (!session_) {
            session_.emplace(store_, ApplicationSessionOptions{Quoted(launcher_), setupTimeout});
        }
        return *session_;
    }

    // The stand-in for xdg-open: it records the URL it was given, then runs `body`.
    void WriteLauncher(const std::string& body) {
        // printf '%s' "$*" writes all arguments joined by spaces with no trailing newline, which
        // is why tests compare opened_ with the bare URL.
        test::WriteFileText(
            launcher_, "#!/bin/sh\nprintf '%s' \"$*\" > " + Quoted(opened_) + "\n" + body + "\n");
        // Without the execute bit the session could not run the launcher as a command.
        fs::permissions(launcher_, fs::perms::owner_all);
    }

    // A command line that starts a long-running child and records its pid in `pidFile`.
    static std::string StartChild(const fs::path& pidFile) {
        // $! is the pid of the background sleep. echo adds the newline that WaitForChild waits
        // for, and the trailing ';' lets callers append more commands.
        return "sleep 30 & echo $! > " + Quoted(pidFile) + ";";
    }

    // The pid a command wrote into `file`, once it is there; the group it leads is then
    // killed at the end of the test whatever happens.
    std::optional<int> WaitForChild(const fs::path& file) {
        std::optional<int> pid;
        test::Eventually([&] {
            const std::string text = test::ReadFileText(file).value_or("");
            // A pid without its newline may still be half written, so the read is retried until
            // the line is complete.
            if (text.empty() || text.back() != '\n') {
                return false;
            }
            pid = std::stoi(text);
            return true;
        });
        if (pid) {
            // The child's live process group is recorded for the destructor's kill. A child that
            // has already ended adds nothing, and the pid is still returned.
            if (const std::optional<int> group = LiveProcessGroupOf(*pid)) {
                groups_.push_back(*group);
            }
        }
        return pid;
    }

    static bool IsGone(int pid) {
        // Eventually retries, so the process gets time to end and be reaped before the check
        // fails.
        return test::Eventually([pid] { return !LiveProcessGroupOf(pid).has_value(); });
    }

    // Members are built in declaration order, so the user folders and the unset DISPLAY exist
    // before registry_ and store_ are built, and they are torn down after them.
    test::UserFolders folders_;
    // Close requests must never reach the desktop of the person running the tests.
    test::ScopedEnv noDisplay_{"DISPLAY", std::nullopt};
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore store_{registry_};
    test::TempDir dir_;
    fs::path launcher_ = dir_.path() / "launcher";
    fs::path opened_ = dir_.path() / "opened";
    fs::path log_ = dir_.path() / "log";
    fs::path child_ = dir_.path() / "child";
    std::vector<int> groups_;
    // Kept empty until Session() builds it, so a test can choose the setup timeout first.
    std::optional<ApplicationSession> session_;
};

TEST_F(ApplicationSessionTest, LaunchModesOpenTheirSteamUrl) {
    struct Case {
        const char* mode;
        const char* url;  // nullptr: invalid; "": nothing is opened
    };
    // Game ids from 0 up to 4294967295 (2^32-1) are accepted. A leading zero, an empty id, 11
    // digits, 4294967296, a trailing non-digit and a near-miss mode name are all refused.
    constexpr Case kCases[] = {
        {"steam_game:570", "steam://rungameid/570"},
        {"steam_game:4294967295", "steam://rungameid/4294967295"},
        {"steam_big_picture", "steam://open/bigpicture"},
        {"desktop", ""},
        {"steam_game:0570", nullptr},
        {"steam_game:", nullptr},
        {"steam_game:12345678901", nullptr},
        {"steam_game:4294967296", nullptr},
        {"steam_game:57x", nullptr},
        {"steam_games", nullptr},
    };
    WriteLauncher("exit 0");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        // Removing the file keeps an earlier case's URL from satisfying this one.
        fs::remove(opened_);
        // Each launch needs a fresh preparation, and the Reset at the end of the previous case
        // undid it.
        Session().Prepare({});
        const std::string failure = test::FailureOf([&] { Session().Launch(c.mode); });
        if (c.url == nullptr) {
            EXPECT_EQ(failure, kInvalidSteamLaunchMode);
        } else {
            EXPECT_EQ(failure, test::kNoFailure);
        }
        if (c.url != nullptr && *c.url != '\0') {
            // The launcher runs asynchronously, so the file is polled until it holds exactly the
            // URL.
            EXPECT_TRUE(test::Eventually([&] { return test::ReadFileText(opened_) == c.url; }));
        }
        Session().Reset();
        // When nothing should have opened, the check waits until after Reset, by which time any
        // launcher the session started would have run.
        if (c.url == nullptr || *c.url == '\0') {
            EXPECT_FALSE(fs::exists(opened_));
        }
    }
}

TEST_F(ApplicationSessionTest, LaunchNeedsAPreparationAndRunsOncePerPreparation) {
    WriteLauncher("echo run >> " + Quoted(log_));
    EXPECT_EQ(test::FailureOf([&] { Session().Launch("steam_big_picture"); }), kSessionNotPrepared);
    ApplicationProfile profile;
    // autoDetach is off, so PollLaunch reports the end once the launcher exits, since it leaves no
    // children.
    profile.autoDetach = false;
    Session().Prepare(profile);
    Session().Launch("steam_big_picture");
    // A second Launch in the same preparation must not start the launcher again; the log below
    // holds a single "run".
    Session().Launch("steam_big_picture");
    EXPECT_TRUE(test::Eventually([&] { return Session().PollLaunch(); }));
    EXPECT_EQ(test::ReadFileText(log_), "run\n");
    Session().Reset();
    // Reset drops the preparation, so launching again needs another Prepare.
    EXPECT_EQ(test::FailureOf([&] { Session().Launch("steam_big_picture"); }), kSessionNotPrepared);
}

TEST_F(ApplicationSessionTest, RefusedProfilesLeaveTheSessionUnprepared) {
    const fs::path file = dir_.path() / "file";
    test::WriteFileText(file, "x");
    struct Case {
        const char* name;
        ApplicationProfile profile;
        const char* failure;
    };
    // Two working-directory cases fail: a path that is a file and a path that does not exist. An
    // exit timeout of 60 is accepted while 61 is refused, and a preparation command that exits 1
    // counts as a setup failure.
    const Case cases[] = {
        {"directory is a file", {.workingDirectory = file.string()}, kWorkingDirectoryMissing},
        {"missing directory",
         {.workingDirectory = (dir_.path() / "gone").string()},
         kWorkingDirectoryMissing},
        {"exit timeout 61", {.exitTimeout = 61}, kExitTimeoutTooLong},
        {"exit timeout 60", {.exitTimeout = 60}, test::kNoFailure},
        {"prep exits 1", {.prepCommand = "exit 1"}, kSetupCommandFailed},
    };
    // Copied by value so undoCommand can be filled in per case.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_);
        c.profile.undoCommand = "echo undo >> " + Quoted(log_);
        EXPECT_EQ(test::FailureOf([&] { Session().Prepare(c.profile); }), c.failure);
        Session().Reset();
        // The undo command runs only after a preparation that was accepted.
        const bool prepared = std::string(c.failure) == test::kNoFailure;
        // ReadFileText yields nullopt when the log does not exist, which is the expected result
        // for refused profiles.
        EXPECT_EQ(test::ReadFileText(log_),
                  prepared ? std::optional<std::string>("undo\n") : std::nullopt);
    }
}

TEST_F(ApplicationSessionTest, PreparationRunningTooLongFailsAndItsTreeEnds) {
    ApplicationProfile profile;
    // exec replaces the shell with a 30-second sleep, so the preparation outlasts the 1s timeout
    // while its background child keeps running.
    profile.prepCommand = StartChild(child_) + " exec sleep 30";
    EXPECT_EQ(test::FailureOf([&] { Session(1s).Prepare(profile); }), kSetupCommandFailed);
    const std::optional<int> child = WaitForChild(child_);
    ASSERT_TRUE(child.has_value());
    // The background child belongs to the timed-out preparation's tree, so it must be gone too.
    EXPECT_TRUE(IsGone(*child));
    EXPECT_EQ(test::FailureOf([&] { Session().Launch("desktop"); }), kSessionNotPrepared);
}

TEST_F(ApplicationSessionTest, SuccessfulPreparationEndsWhatItLeftRunning) {
    ApplicationProfile profile;
    profile.workingDirectory = dir_.path().string();
    // Relative names: the commands run in the profile's working directory.
    profile.prepCommand = StartChild(child_) + " echo prep >> log";
    profile.detachedCommand = "echo detached > detached";
    profile.undoCommand = "echo undo >> log";
    Session().Prepare(profile);
    const std::optional<int> child = WaitForChild(child_);
    ASSERT_TRUE(child.has_value());
    // Once Prepare returns, what the preparation left running has been ended.
    EXPECT_TRUE(IsGone(*child));
    // The detached command may still be running when Prepare returns, hence the polling.
    EXPECT_TRUE(test::Eventually(
        [&] { return test::ReadFileText(dir_.path() / "detached") == "detached\n"; }));
    // A desktop stream launches nothing; stopping it runs only the undo command, once.
    Session().Launch("desktop");
    EXPECT_FALSE(Session().PollLaunch());
    Session().Reset();
    // A second Reset must not run the undo command again; the log below shows it once.
    Session().Reset();
    EXPECT_EQ(test::ReadFileText(log_), "prep\nundo\n");
}

// The launcher starts a game (a child that keeps running), then ends with `exitCode`.
TEST_F(ApplicationSessionTest, WatchRuleFollowsTheLaunchGroup) {
    // endsWhileChildRuns is what PollLaunch must report after the launcher has exited while its
    // child still runs. childOutlivesReset says whether that child survives Reset.
    struct Case {
        const char* name;
        bool autoDetach;
        bool waitAll;
        int exitCode;
        bool endsWhileChildRuns;
        bool childOutlivesReset;
    };
    // With autoDetach, a launcher that exits 0 hands the game off, so polling never ends and Reset
    // leaves the child alone. When autoDetach releases nothing or waitAll is off, Reset ends the
    // child, and PollLaunch ends the stream as soon as the launcher is gone unless waitAll waits
    // for the child.
    constexpr Case kCases[] = {
        {"handed to a running Steam", true, true, 0, false, true},
        {"waiting for all", false, true, 0, false, false},
        {"only the launcher counts", false, false, 0, true, false},
        {"failed launcher is not released", true, false, 1, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A stale pid file from the previous case would otherwise be read at once.
        fs::remove(child_);
        WriteLauncher(StartChild(child_) + " exit " + std::to_string(c.exitCode));
        ApplicationProfile profile;
        profile.autoDetach = c.autoDetach;
        profile.waitAll = c.waitAll;
        // A zero timeout makes Reset end the launch group without waiting.
        profile.exitTimeout = 0;
        Session().Prepare(profile);
        Session().Launch("steam_game:570");
        const std::optional<int> child = WaitForChild(child_);
        ASSERT_TRUE(child.has_value());
        // The launcher leads the group; wait until it has ended.
        const std::optional<int> launcher = LiveProcessGroupOf(*child);
        ASSERT_TRUE(launcher.has_value());
        ASSERT_TRUE(IsGone(*launcher));
        EXPECT_EQ(Session().PollLaunch(), c.endsWhileChildRuns);
        // Polling twice checks that the answer stays the same once given.
        EXPECT_EQ(Session().PollLaunch(), c.endsWhileChildRuns);
        Session().Reset();
        EXPECT_EQ(LiveProcessGroupOf(*child).has_value(), c.childOutlivesReset);
        ::kill(*child, SIGKILL);
        EXPECT_TRUE(IsGone(*child));
    }
}

TEST_F(ApplicationSessionTest, WaitAllEndsTheStreamWithTheLastProcess) {
    WriteLauncher(StartChild(child_) + " exit 0");
    ApplicationProfile profile;
    profile.autoDetach = false;
    Session().Prepare(profile);
    Session().Launch("steam_big_picture");
    const std::optional<int> child = WaitForChild(child_);
    ASSERT_TRUE(child.has_value());
    const std::optional<int> launcher = LiveProcessGroupOf(*child);
    ASSERT_TRUE(launcher.has_value());
    ASSERT_TRUE(IsGone(*launcher));
    // waitAll is on by default, so the stream continues while the child lives even though the
    // launcher has gone.
    EXPECT_FALSE(Session().PollLaunch());
    ::kill(*child, SIGKILL);
    EXPECT_TRUE(test::Eventually([&] { return Session().PollLaunch(); }));
}

TEST_F(ApplicationSessionTest, ZeroExitTimeoutEndsTheLaunchGroupAtOnce) {
    // The game ignores polite requests to end.
    WriteLauncher("trap '' TERM; " + StartChild(child_) + " wait");
    ApplicationProfile profile;
    profile.exitTimeout = 0;
    profile.undoCommand = "echo undo >> " + Quoted(log_);
    Session().Prepare(profile);
    Session().Launch("steam_game:570");
    const std::optional<int> child = WaitForChild(child_);
    ASSERT_TRUE(child.has_value());
    const int launcher = LiveProcessGroupOf(*child).value_or(0);
    EXPECT_FALSE(Session().PollLaunch());
    // With exitTimeout 0, Reset must end both processes immediately rather than wait for SIGTERM
    // to work.
    Session().Reset();
    EXPECT_FALSE(LiveProcessGroupOf(*child).has_value());
    EXPECT_FALSE(LiveProcessGroupOf(launcher).has_value());
    EXPECT_EQ(test::ReadFileText(log_), "undo\n");
}

TEST_F(ApplicationSessionTest, StatusPollNeverWaitsForABusySession) {
    // The preparation holds the session until the poll has come and gone; a poll that waited
    // for the session would let the preparation run into its time-out.
    const fs::path started = dir_.path() / "started";
    const fs::path go = dir_.path() / "go";
    ApplicationProfile profile;
    // started shows the preparation is running. The loop then holds it, checking every 20 ms,
    // until the test creates go.
    profile.prepCommand =
        "touch " + Quoted(started) + "; while [ ! -e " + Quoted(go) + " ]; do sleep 0.02; done";
    // The 5s timeout bounds a deadlock: if PollLaunch blocked, go would never be written and
    // Prepare would fail.
    ApplicationSession& session = Session(5s);
    std::string failure;
    std::thread preparing([&] { failure = test::FailureOf([&] { session.Prepare(profile); }); });
    EXPECT_TRUE(test::Eventually([&] { return fs::exists(started); }));
    // The poll runs while Prepare holds the session on the other thread; it must return false at
    // once.
    EXPECT_FALSE(session.PollLaunch());
    test::WriteFileText(go, "");
    preparing.join();
    EXPECT_EQ(failure, test::kNoFailure);
}

TEST_F(ApplicationSessionTest, ProfilesAreReadFromTheSettings) {
    // Unset settings give empty commands, waitAll and autoDetach on, and a 5-second exit timeout.
    const ApplicationProfile defaults = Session().ReadProfile("steam_game");
    EXPECT_EQ(defaults.workingDirectory, "");
    EXPECT_EQ(defaults.prepCommand, "");
    EXPECT_TRUE(defaults.waitAll);
    EXPECT_TRUE(defaults.autoDetach);
    EXPECT_EQ(defaults.exitTimeout, 5u);

    // Settings keys take the form App_<profile>_<field>.
    store_.WriteString("App_steam_game_working_directory", "games");
    store_.WriteString("App_steam_game_prep_command", "prep");
    store_.WriteString("App_steam_game_undo_command", "undo");
    store_.WriteString("App_steam_game_detached_command", "detached");
    store_.WriteString("App_steam_game_wait_all", "0");
    // "yes" reads as false, just like "0".
    store_.WriteString("App_steam_game_auto_detach", "yes");
    const ApplicationProfile stored = Session().ReadProfile("steam_game");
    EXPECT_EQ(stored.workingDirectory, "games");
    EXPECT_EQ(stored.prepCommand, "prep");
    EXPECT_EQ(stored.undoCommand, "undo");
    EXPECT_EQ(stored.detachedCommand, "detached");
    EXPECT_FALSE(stored.waitAll);
    EXPECT_FALSE(stored.autoDetach);
    // Another profile keeps its own values.
    EXPECT_EQ(Session().ReadProfile("desktop").prepCommand, "");

    struct Case {
        const char* text;
        std::optional<std::uint32_t> seconds;  // std::nullopt: the stream cannot start
    };
    // Leading blanks are skipped and trailing text is ignored, so " 7" gives 7 and "5s" gives 5.
    // 61 reads fine even though Prepare refuses it. No leading digits, empty text and values over
    // 2^32-1 fail.
    constexpr Case kTimeouts[] = {
        {"5s", 5},
        {" 7", 7},
        {"61", 61},
        {"0", 0},
        {"s5", std::nullopt},
        {"", std::nullopt},
        {"4294967296", std::nullopt},
    };
    for (const Case& c : kTimeouts) {
        SCOPED_TRACE(c.text);
        store_.WriteString("App_desktop_exit_timeout", c.text);
        std::optional<std::uint32_t> seconds;
        const std::string failure =
            test::FailureOf([&] { seconds = Session().ReadProfile("desktop").exitTimeout; });
        EXPECT_EQ(seconds, c.seconds);
        // Reading must fail exactly when no value is expected.
        EXPECT_EQ(failure == test::kNoFailure, c.seconds.has_value());
    }
}

}  // namespace
}  // namespace oru
