/*
 * Tests HostMain, the process entry that picks a path from the command-line tail: Steam Audio
 * install, the Host shown or hidden, shutdown for update, or uninstall cleanup. The fixture
 * replaces each action in EntryActions with a lambda that counts its calls and returns its own
 * code, so the exit code and counters show which path ran. Further tests cover the single-instance
 * lock, start failures reported on stderr, the socket path length limit, and how CommandLineTail
 * quotes arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "platform/ChildLauncher.h"
#include "platform/NamedLock.h"
#include "platform/SingleInstance.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

// Distinct results, so an exit code alone names the action that produced it.
constexpr int kInstallResult = 3010;
constexpr int kHostResult = 17;
constexpr int kCleanupResult = 23;
// Written as the UI language before each run, so a changed value shows that HostMain set the
// preference.
constexpr std::uint32_t kUntouched = 99;

// Records which path the entry took.
class ProcessEntryTest : public ::testing::Test {
  protected:
    ProcessEntryTest() {
        ExchangeUiLanguage(kUntouched);
        actions_.installSteamAudio = [this] {
            ++installs_;
            return kInstallResult;
        };
        actions_.restoreAudioRoute = [this] { ++restores_; };
        actions_.runHost = [this](int show, platform::InstanceLock&) {
            shows_.push_back(show);
            return kHostResult;
        };
        actions_.uninstallCleanup = [this](SettingsStore&) {
            ++cleanups_;
            return kCleanupResult;
        };
    }
    ~ProcessEntryTest() override { ExchangeUiLanguage(saved_); }

    int Run(std::string_view tail) { return HostMain(tail, kShowNormal, settings_, actions_); }

    // Member initializers run before the constructor body, so saved_ holds the real preference
    // before it is replaced with kUntouched.
    std::uint32_t saved_ = LoadUiLanguage();
    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    EntryActions actions_;
    int installs_ = 0;
    int restores_ = 0;
    int cleanups_ = 0;
    std::vector<int> shows_;
    // Optional so a case can set XDG_RUNTIME_DIR for its run and drop it before the next.
    std::optional<test::ScopedEnv> env_;
};

TEST_F(ProcessEntryTest, SwitchesChooseThePath) {
    // The rows show the matching rules: --install-steam-audio counts only at the very start and
    // with nothing after it; --tray is found anywhere and case matters; shutdown wins over
    // cleanup, and cleanup wins over tray.
    struct Case {
        const char* tail;
        int exitCode;
        int installs;
        int cleanups;
        std::vector<int> shows;
    } cases[] = {
        {"", kHostResult, 0, 0, {kShowNormal}},
        {"--install-steam-audio", kInstallResult, 1, 0, {}},
        {"--install-steam-audio --tray", kHostResult, 0, 0, {kShowHide}},
        {" --install-steam-audio", kHostResult, 0, 0, {kShowNormal}},
        {"--tray", kHostResult, 0, 0, {kShowHide}},
        {"x--trayy", kHostResult, 0, 0, {kShowHide}},
        {"--TRAY", kHostResult, 0, 0, {kShowNormal}},
        {"--shutdown-for-update", 0, 0, 0, {}},
        {"a--shutdown-for-update --uninstall-cleanup", 0, 0, 0, {}},
        {"--uninstall-cleanup", kCleanupResult, 0, 1, {}},
        {"--tray --uninstall-cleanupX", kCleanupResult, 0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("tail: '") + c.tail + "'");
        // The fixture is shared by every row, so the counters start from zero each time.
        installs_ = cleanups_ = 0;
        shows_.clear();
        EXPECT_EQ(Run(c.tail), c.exitCode);
        EXPECT_EQ(installs_, c.installs);
        EXPECT_EQ(cleanups_, c.cleanups);
        EXPECT_EQ(shows_, c.shows);
    }
}

// The install path returns before reading the Language setting and never restores the audio route.
TEST_F(ProcessEntryTest, SteamAudioInstallReadsNoLanguage) {
    settings_.WriteString("Language", "en");
    EXPECT_EQ(Run("--install-steam-audio"), kInstallResult);
    EXPECT_EQ(LoadUiLanguage(), kUntouched);
    EXPECT_EQ(restores_, 0);
}

// Only the exact lowercase values are recognized; "ID", empty and missing all fall back to auto.
TEST_F(ProcessEntryTest, LanguageSettingSetsThePreference) {
    struct Case {
        std::optional<const char*> stored;
        std::uint32_t preference;
    } cases[] = {{"id", kUiLanguageIndonesian}, {"en", kUiLanguageEnglish},
                 {"ID", kUiLanguageAuto},       {"auto", kUiLanguageAuto},
                 {"", kUiLanguageAuto},         {std::nullopt, kUiLanguageAuto}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(missing)"));
        if (c.stored) {
            settings_.WriteString("Language", *c.stored);
        } else {
            registry_.DeleteValue(kSettingsKey, "Language");
        }
        ExchangeUiLanguage(kUntouched);
        // Shutdown for update still applies the language, which the checks below confirm, but it
        // runs no Host.
        Run("--shutdown-for-update");
        EXPECT_EQ(LoadUiLanguage(), c.preference);
    }
}

// With a first instance listening, a second start sends it Wake and returns 0 without running the
// Host or restoring audio.
TEST_F(ProcessEntryTest, SecondStartWakesTheFirstAndExits) {
    auto first = platform::InstanceLock::TryClaim();
    ASSERT_EQ(first.status, platform::InstanceLock::Status::Acquired);
    EXPECT_EQ(Run("--tray"), 0);
    EXPECT_TRUE(shows_.empty());
    EXPECT_EQ(restores_, 0);
    EXPECT_EQ(first.lock->WaitRequest(std::chrono::seconds(5)), platform::InstanceRequest::Wake);
}

TEST_F(ProcessEntryTest, SecondStartExitsWhenTheFirstHasNoWindowYet) {
    // The first Host holds its lock but does not listen yet.
    auto lock = platform::NamedLock::Acquire(platform::kInstanceLockName, std::chrono::seconds(1));
    ASSERT_TRUE(lock);
    EXPECT_EQ(Run(""), 0);
    EXPECT_TRUE(shows_.empty());
}

TEST_F(ProcessEntryTest, ShutdownForUpdateLeavesTheRunningHostAlone) {
    auto first = platform::InstanceLock::TryClaim();
    ASSERT_EQ(first.status, platform::InstanceLock::Status::Acquired);
    EXPECT_EQ(Run("--shutdown-for-update"), 0);
    // Shutdown sends no request, so the first instance's wait times out empty.
    EXPECT_EQ(first.lock->WaitRequest(std::chrono::milliseconds(300)), std::nullopt);
}

// The instance lock is held while runHost runs and released when it returns, and the real path
// restores the audio route once.
TEST_F(ProcessEntryTest, RealInstanceHoldsTheLockWhileRunning) {
    bool heldWhileRunning = false;
    actions_.runHost = [&](int, platform::InstanceLock&) {
        heldWhileRunning = platform::IsInstanceRunning();
        return 0;
    };
    EXPECT_EQ(Run(""), 0);
    EXPECT_TRUE(heldWhileRunning);
    EXPECT_EQ(restores_, 1);
    EXPECT_FALSE(platform::IsInstanceRunning()) << "released when the Host returns";
}

// A runtime folder under XDG_RUNTIME_DIR whose socket path comes to `length` bytes.
std::filesystem::path RuntimeDirWithSocketPath(const std::filesystem::path& base,
                                               std::size_t length) {
    const std::string tail =
        "/oru-stream-host/" + std::string(platform::kInstanceLockName) + ".sock";
    // The 1 counts the separator added by operator/. For example, base 20 and tail 40 give used
    // 61; at length 108 the folder gets 47 'r's, and 20+1+47+40 = 108.
    const std::size_t used = base.native().size() + 1 + tail.size();
    // length - used is unsigned, so this check reports a base path too long for the case.
    EXPECT_LT(used, length) << "the temporary folder's own path is too long for this case";
    auto folder = base / std::string(length - used, 'r');
    std::filesystem::create_directories(folder);
    return folder;
}

// Each failure exits 1, runs no Host, and writes one stderr line that starts with kCannotStart and
// names the cause.
TEST_F(ProcessEntryTest, EveryFailedStartSaysWhyInOneLine) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* cause;
    } cases[] = {
        {"runtime folder open to everyone",
         [this] {
             const auto folder = folders_.runtime() / "oru-stream-host";
             std::filesystem::create_directories(folder);
             // perms::all leaves the folder writable by everyone, which HostMain refuses.
             std::filesystem::permissions(folder, std::filesystem::perms::all);
         },
         "runtime folder"},
        {"lock file taken by a folder",
         [this] {
             const auto folder = folders_.runtime() / "oru-stream-host";
             std::filesystem::create_directories(folder / "ORUStreamHostV02.lock");
             // owner_all leaves a directory sitting where the lock file belongs as the only fault.
             std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
         },
         "ORUStreamHostV02.lock: Is a directory"},
        {"socket path one byte over the address",
         [this] {
             // 108 bytes is one over the 107 a socket address holds.
             const auto runtime = RuntimeDirWithSocketPath(folders_.root(), 108);
             env_.emplace("XDG_RUNTIME_DIR", runtime.string());
         },
         "has 108 bytes; a Unix socket address holds at most 107"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime folder is rebuilt each row, so an earlier row's arrangement cannot leak into
        // this one.
        std::filesystem::remove_all(folders_.runtime());
        std::filesystem::create_directories(folders_.runtime());
        env_.reset();
        shows_.clear();
        c.arrange();
        ::testing::internal::CaptureStderr();
        const int exitCode = Run("");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, 1);
        EXPECT_TRUE(shows_.empty());
        // rfind from position 0 checks that the output starts with kCannotStart.
        EXPECT_EQ(said.rfind(std::string(kCannotStart), 0), 0u) << said;
        EXPECT_NE(said.find(c.cause), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

// 107 bytes is the boundary that must still start.
TEST_F(ProcessEntryTest, LongestSocketPathStillStarts) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR",
                            RuntimeDirWithSocketPath(folders_.root(), 107).string());
    EXPECT_EQ(Run(""), kHostResult);
}

// Runs the real program as a child process, with a 160-byte socket path, to check the exit code
// and message outside HostMain.
TEST(HostProgram, LongRuntimeFolderExitsOneWithTheReason) {
    test::UserFolders folders;
    const auto runtime = RuntimeDirWithSocketPath(folders.root(), 160);
    ASSERT_GE(runtime.native().size(), 120u);
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    auto output = platform::CreatePipe(platform::HostEnd::Read);
    auto host =
        platform::OwnedChild::Launch({ORU_HOST_PROGRAM, "--tray"}, {.output = &output.writeEnd});
    // Closes this process's copy of the write end, so only the child holds it and the reads below
    // end once the child's output ends.
    output.writeEnd.Close();
    ASSERT_TRUE(host.WaitFor(std::chrono::seconds(30)));
    EXPECT_EQ(host.ExitCode(), 1u);
    std::string said;
    std::error_code error;
    // Reads until an empty chunk.
    for (std::string part; !(part = output.readEnd.Read(4096, error)).empty();) {
        said += part;
    }
    EXPECT_NE(said.find(std::string(kCannotStart) + "the socket path "), std::string::npos) << said;
}

TEST(CommandLineTail, JoinsArgumentsAsWindowsWouldHandThem) {
    struct Case {
        std::vector<const char*> argv;
        const char* tail;
    } cases[] = {
        {{"host"}, ""},
        {{"host", "--tray"}, "--tray"},
        {{"host", "--install-steam-audio", "--tray"}, "--install-steam-audio --tray"},
        {{"host", "two words", ""}, "\"two words\" \"\""},
        {{"host", "say \"hi\"\\"}, "\"say \\\"hi\\\"\\\\\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandLineTail(static_cast<int>(c.argv.size()), c.argv.data()), c.tail);
    }
}

}  // namespace
}  // namespace oru
