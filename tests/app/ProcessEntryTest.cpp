#include <gtest/gtest.h>

#include <thread>

#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "platform/NamedLock.h"
#include "platform/SingleInstance.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

constexpr int kInstallResult = 3010;
constexpr int kHostResult = 17;
constexpr int kCleanupResult = 23;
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

    std::uint32_t saved_ = LoadUiLanguage();
    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    EntryActions actions_;
    int installs_ = 0;
    int restores_ = 0;
    int cleanups_ = 0;
    std::vector<int> shows_;
};

TEST_F(ProcessEntryTest, SwitchesChooseThePath) {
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
        installs_ = cleanups_ = 0;
        shows_.clear();
        EXPECT_EQ(Run(c.tail), c.exitCode);
        EXPECT_EQ(installs_, c.installs);
        EXPECT_EQ(cleanups_, c.cleanups);
        EXPECT_EQ(shows_, c.shows);
    }
}

TEST_F(ProcessEntryTest, SteamAudioInstallReadsNoLanguage) {
    settings_.WriteString("Language", "en");
    EXPECT_EQ(Run("--install-steam-audio"), kInstallResult);
    EXPECT_EQ(LoadUiLanguage(), kUntouched);
    EXPECT_EQ(restores_, 0);
}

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
        Run("--shutdown-for-update");
        EXPECT_EQ(LoadUiLanguage(), c.preference);
    }
}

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
    EXPECT_EQ(first.lock->WaitRequest(std::chrono::milliseconds(300)), std::nullopt);
}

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

TEST_F(ProcessEntryTest, UnsafeRuntimeFolderFailsTheStart) {
    const auto folder = folders_.runtime() / "oru-stream-host";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    EXPECT_EQ(Run(""), 1);
    EXPECT_TRUE(shows_.empty());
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
