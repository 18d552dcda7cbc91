#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "platform/Folders.h"
#include "platform/ProcessGroup.h"
#include "platform/Registry.h"
#include "session/ApplicationSession.h"
#include "tests/support/TestEnvironment.h"

// A profile's commands on Windows: each runs through cmd.exe, so the tests speak its language
// (">>" appends a line ending in CR LF, "exit" sets the exit code) and use the child tool
// beside them for programs that run on or start others.
namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

std::string Tool() {
    return Quoted(platform::ExecutableDirectory() / "child_tool.exe");
}

// A process that a command started, found by the id it wrote, with its handle kept so its
// exit code can be read once it has ended.
class StartedChild {
  public:
    explicit StartedChild(const fs::path& pidFile) {
        test::Eventually([&] {
            const std::string text = test::ReadFileText(pidFile).value_or("");
            if (text.empty() || text.back() != '\n') {
                return false;
            }
            process_ =
                ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                              FALSE, static_cast<DWORD>(std::stoul(text)));
            return true;
        });
    }
    ~StartedChild() {
        if (process_ != nullptr) {
            ::TerminateProcess(process_, 9);
            ::CloseHandle(process_);
        }
    }
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;

    bool found() const { return process_ != nullptr; }
    int id() const { return static_cast<int>(::GetProcessId(process_)); }
    bool running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    // Its exit code once it has ended (within a generous bound); std::nullopt while it runs.
    std::optional<DWORD> ExitCode() const {
        DWORD code = 0;
        if (::WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(process_, &code)) {
            return std::nullopt;
        }
        return code;
    }

  private:
    HANDLE process_ = nullptr;
};

class ApplicationSessionWindowsTest : public ::testing::Test {
  protected:
    ~ApplicationSessionWindowsTest() override { session_.reset(); }

    // `launcher` stands in for the desktop's URL opener; the URL follows it after a blank.
    ApplicationSession& Session(std::chrono::milliseconds setupTimeout = kSetupCommandTimeout,
                                std::string launcher = {}) {
        if (!session_) {
            session_.emplace(store_, ApplicationSessionOptions{std::move(launcher), setupTimeout});
        }
        return *session_;
    }

    std::optional<std::string> Read(const char* name) const {
        return test::ReadFileText(dir_.path() / name);
    }

    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore store_{registry_};
    test::TempDir dir_;
    std::optional<ApplicationSession> session_;
};

TEST_F(ApplicationSessionWindowsTest, SetupCommandsSucceedOnlyWithExitCodeZero) {
    const fs::path file = dir_.path() / "file";
    test::WriteFileText(file, "x");
    struct Case {
        const char* name;
        ApplicationProfile profile;
        const char* failure;
    };
    const Case cases[] = {
        {"prep exits 0", {.prepCommand = "exit 0"}, test::kNoFailure},
        {"prep exits 1", {.prepCommand = "exit 1"}, kSetupCommandFailed},
        {"prep exits 7", {.prepCommand = "exit 7"}, kSetupCommandFailed},
        {"a command that does not exist", {.prepCommand = "no-such-command"}, kSetupCommandFailed},
        {"prep runs a program with its exit code",
         {.prepCommand = Tool() + " print 1 x"},
         kSetupCommandFailed},
        {"directory is a file", {.workingDirectory = file.string()}, kWorkingDirectoryMissing},
        {"missing directory",
         {.workingDirectory = (dir_.path() / "gone").string()},
         kWorkingDirectoryMissing},
        {"exit timeout 61", {.exitTimeout = 61}, kExitTimeoutTooLong},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.path() / "log");
        c.profile.undoCommand = "echo undo>>" + Quoted(dir_.path() / "log");
        EXPECT_EQ(test::FailureOf([&] { Session().Prepare(c.profile); }), c.failure);
        Session().Reset();
        // The undo command runs only after a preparation that was accepted.
        const bool prepared = std::string(c.failure) == test::kNoFailure;
        EXPECT_EQ(Read("log"), prepared ? std::optional<std::string>("undo\r\n") : std::nullopt);
    }
    // A failing undo command is only reported, never raised.
    ApplicationProfile failingUndo;
    failingUndo.undoCommand = "exit 3";
    Session().Prepare(failingUndo);
    Session().Reset();
}

TEST_F(ApplicationSessionWindowsTest, CommandsRunInTheWorkingDirectoryWithTheirQuotesKept) {
    // The profile holds its folder as UTF-8, whatever the system's own encoding of names.
    const fs::path folder = dir_.path() / u8"Arbeit \u00C9t\u00E9";
    fs::create_directory(folder);
    const std::u8string utf8 = folder.u8string();
    ApplicationProfile profile;
    profile.workingDirectory.assign(utf8.begin(), utf8.end());
    // Relative names: every command runs in the profile's working directory. The inner quotes
    // stay as written, so the quoted program path, the blank and the "&" inside quotes reach
    // the program as they stand.
    profile.prepCommand = Tool() + " args \"a b\" \"x & y\" plain>args";
    profile.detachedCommand = "echo detached>detached";
    profile.undoCommand = "echo undo>>log";
    Session().Prepare(profile);
    EXPECT_EQ(test::ReadFileText(folder / "args"), "a b\nx & y\nplain\n");
    EXPECT_TRUE(test::Eventually(
        [&] { return test::ReadFileText(folder / "detached") == "detached\r\n"; }));
    // A desktop stream launches nothing; stopping it runs only the undo command, once.
    Session().Launch("desktop");
    EXPECT_FALSE(Session().PollLaunch());
    Session().Reset();
    Session().Reset();
    EXPECT_EQ(test::ReadFileText(folder / "log"), "undo\r\n");
}

TEST_F(ApplicationSessionWindowsTest, PreparationRunningTooLongFailsAndItsTreeEnds) {
    // The tool starts a sleeper of its own, writes its id, then sleeps itself.
    ApplicationProfile profile;
    profile.prepCommand = Tool() + " spawn-sleeper>" + Quoted(dir_.path() / "child");
    EXPECT_EQ(test::FailureOf([&] { Session(1s).Prepare(profile); }), kSetupCommandFailed);
    StartedChild child(dir_.path() / "child");
    ASSERT_TRUE(child.found());
    // The whole job ended with exit code 1, grandchildren included.
    EXPECT_EQ(child.ExitCode(), 1u);
    EXPECT_EQ(test::FailureOf([&] { Session().Launch("desktop"); }), kSessionNotPrepared);
}

TEST_F(ApplicationSessionWindowsTest, LaunchModesOpenTheirSteamUrl) {
    struct Case {
        const char* mode;
        const char* opened;  // nullptr: invalid mode; "": nothing opened
    };
    constexpr Case kCases[] = {
        {"steam_game:570", "steam://rungameid/570\n"},
        {"steam_big_picture", "steam://open/bigpicture\n"},
        {"desktop", ""},
        {"steam_game:0570", nullptr},
        {"steam_game:4294967296", nullptr},
    };
    // cmd.exe takes a redirection anywhere in the command: the tool writes its arguments, the
    // URL, into "opened".
    ApplicationSession& session = Session(kSetupCommandTimeout, Tool() + " args>opened");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        fs::remove(dir_.path() / "opened");
        session.Prepare({.workingDirectory = dir_.path().string(), .autoDetach = false});
        const std::string failure = test::FailureOf([&] { session.Launch(c.mode); });
        EXPECT_EQ(failure, c.opened == nullptr ? kInvalidSteamLaunchMode : test::kNoFailure);
        if (c.opened != nullptr && *c.opened != '\0') {
            // The launcher ended with exit code 0 and left nothing running: the stream ends.
            EXPECT_TRUE(test::Eventually([&] { return session.PollLaunch(); }));
            EXPECT_EQ(Read("opened"), c.opened);
        } else {
            EXPECT_FALSE(session.PollLaunch());
            EXPECT_FALSE(fs::exists(dir_.path() / "opened"));
        }
        session.Reset();
    }
}

// The launcher starts a game (a sleeper that keeps running), writes the game's id into
// "game" and ends with `exitCode`; the URL after it is ignored.
std::string GameLauncher(const fs::path& directory, int exitCode) {
    return Tool() + " launch " + std::to_string(exitCode) + " >" + Quoted(directory / "game");
}

TEST_F(ApplicationSessionWindowsTest, WatchRuleFollowsTheLaunchGroup) {
    struct Case {
        const char* name;
        bool autoDetach;
        bool waitAll;
        int exitCode;
        bool endsWhileGameRuns;
        bool gameOutlivesReset;
    };
    constexpr Case kCases[] = {
        {"handed to a running Steam", true, true, 0, false, true},
        {"waiting for all", false, true, 0, false, false},
        {"only the launcher counts", false, false, 0, true, false},
        {"failed launcher is not released", true, false, 1, true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.path() / "game");
        session_.reset();
        ApplicationSession& session =
            Session(kSetupCommandTimeout, GameLauncher(dir_.path(), c.exitCode));
        ApplicationProfile profile;
        profile.autoDetach = c.autoDetach;
        profile.waitAll = c.waitAll;
        profile.exitTimeout = 0;
        session.Prepare(profile);
        session.Launch("steam_game:570");
        StartedChild game(dir_.path() / "game");
        ASSERT_TRUE(game.found());
        // The command processor leads the launch group; wait until it has ended.
        const std::optional<int> launcher = platform::LiveProcessGroupOf(game.id());
        ASSERT_TRUE(launcher.has_value());
        HANDLE leader = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*launcher));
        ASSERT_NE(leader, nullptr);
        EXPECT_EQ(::WaitForSingleObject(leader, 10000), WAIT_OBJECT_0);
        ::CloseHandle(leader);
        EXPECT_EQ(session.PollLaunch(), c.endsWhileGameRuns);
        EXPECT_EQ(session.PollLaunch(), c.endsWhileGameRuns);
        session.Reset();
        EXPECT_EQ(game.running(), c.gameOutlivesReset);
    }
}

TEST_F(ApplicationSessionWindowsTest, ResetEndsTheLaunchGroupWithExitCodeZero) {
    ApplicationProfile profile;
    profile.autoDetach = false;
    profile.exitTimeout = 0;
    profile.undoCommand = "echo undo>>" + Quoted(dir_.path() / "log");
    ApplicationSession& session = Session(kSetupCommandTimeout, GameLauncher(dir_.path(), 0));
    session.Prepare(profile);
    session.Launch("steam_game:570");
    StartedChild game(dir_.path() / "game");
    ASSERT_TRUE(game.found());
    EXPECT_TRUE(game.running());
    EXPECT_FALSE(session.PollLaunch());
    session.Reset();
    EXPECT_EQ(game.ExitCode(), 0u);
    EXPECT_EQ(Read("log"), "undo\r\n");
}

}  // namespace
}  // namespace oru
