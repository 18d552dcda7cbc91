/*
 * Checks that uninstall cleanup removes the Host's data, settings and autostart entry but keeps
 * the TLS identity, peer pins, device-access folder and the HostClientId value. The fixture seeds
 * the local, engine and roaming folders, several settings values, a SteamAudioRoute subkey and
 * autostart. Each test then calls RunUninstallCleanup and inspects what is left. Linked folders
 * are tried at two levels: a linked data folder makes the run return 1 with the checked folders
 * and settings still in place, while a linked engine folder is kept as a link. A last test holds
 * the single-instance lock on a thread to play a running Host that must receive Close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/SettingsStore.h"
#include "app/UninstallCleanup.h"
#include "platform/Autostart.h"
#include "platform/SingleInstance.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Lists only the direct children of folder, not the whole tree, in directory-iterator order, which
// is why every caller compares with UnorderedElementsAre.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class UninstallCleanupTest : public ::testing::Test {
  protected:
    // Seeds each category the cleanup must sort. Kept: identity, pin and epoch. Removed: status,
    // runtime, cache, notes and the nested roaming tree. It also writes three settings values, a
    // subkey and autostart. SetStartWithWindows is checked here because later autostart assertions
    // assume it took effect.
    UninstallCleanupTest() {
        test::WriteFileText(engine() / "tls-identity.pem", "identity");
        test::WriteFileText(engine() / "peer-pins" / "pin", "pin");
        test::WriteFileText(engine() / "device-access" / "epoch", "1");
        test::WriteFileText(engine() / "status.json", "{}");
        test::WriteFileText(engine() / "runtime" / "oru-engine-host", "binary");
        test::WriteFileText(local() / "cache" / "artwork.png", "png");
        test::WriteFileText(local() / "notes.txt", "notes");
        test::WriteFileText(roaming() / "config.json", "{}");
        test::WriteFileText(roaming() / "deep" / "er" / "file", "x");
        // The only value KeepsOnlyTheIdentity expects to survive under the settings key.
        settings_.WriteString("HostClientId", "{11111111-2222-4333-8444-555555555555}");
        settings_.WriteString("Language", "en");
        settings_.WriteDword("MinimizeToTray", 0);
        // A subkey rather than a value, so the run must also delete keys nested under the settings
        // key; the data is a little-endian DWORD of 1.
        registry_.SetValue(std::string(kSettingsKey) + "\\SteamAudioRoute", "Default",
                           platform::kRegDword, std::vector<std::uint8_t>{1, 0, 0, 0});
        EXPECT_TRUE(settings_.SetStartWithWindows(true));
    }

    fs::path local() const { return folders_.data() / "ORU Stream Host"; }
    fs::path engine() const { return local() / "oru-engine"; }
    fs::path roaming() const { return folders_.config() / "ORU Stream Host"; }

    test::UserFolders folders_;
    // Declared before settings_ so it is constructed first; members initialize in declaration
    // order, and SettingsStore binds to this registry.
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
};

TEST_F(UninstallCleanupTest, KeepsOnlyTheIdentity) {
    EXPECT_EQ(RunUninstallCleanup(settings_), 0);

    // The data folder keeps only oru-engine, and inside it status.json and runtime are gone while
    // pin contents are unchanged.
    EXPECT_THAT(Names(local()), UnorderedElementsAre("oru-engine"));
    EXPECT_THAT(Names(engine()),
                UnorderedElementsAre("tls-identity.pem", "peer-pins", "device-access"));
    EXPECT_EQ(test::ReadFileText(engine() / "peer-pins" / "pin"), "pin");
    EXPECT_FALSE(fs::exists(roaming()));
    EXPECT_THAT(registry_.ValueNames(kSettingsKey), UnorderedElementsAre("HostClientId"));
    EXPECT_EQ(settings_.ReadString("HostClientId", ""), "{11111111-2222-4333-8444-555555555555}");
    EXPECT_FALSE(registry_.KeyExists(std::string(kSettingsKey) + "\\SteamAudioRoute"));
    // Both the settings flag and the autostart file must be gone, not just one of them.
    EXPECT_FALSE(settings_.IsStartWithWindows());
    EXPECT_FALSE(fs::exists(platform::AutostartEntryPath()));
}

// With HostClientId removed nothing is left to keep, so the settings key itself is deleted rather
// than left empty.
TEST_F(UninstallCleanupTest, WithoutClientIdTheKeyIsGone) {
    registry_.DeleteValue(kSettingsKey, "HostClientId");
    EXPECT_EQ(RunUninstallCleanup(settings_), 0);
    EXPECT_FALSE(registry_.KeyExists(kSettingsKey));
}

// Folders that are already absent must not count as a failure, and registry cleanup still runs.
TEST_F(UninstallCleanupTest, MissingFoldersAreFine) {
    fs::remove_all(local());
    fs::remove_all(roaming());
    EXPECT_EQ(RunUninstallCleanup(settings_), 0);
    EXPECT_THAT(registry_.ValueNames(kSettingsKey), UnorderedElementsAre("HostClientId"));
}

TEST_F(UninstallCleanupTest, LinkedDataFolderIsRefusedAndSettingsStay) {
    const fs::path elsewhere = folders_.root() / "elsewhere";
    // The real folder is moved aside and replaced by a directory symlink, so anything deleted
    // through the link would show up missing under elsewhere.
    fs::rename(local(), elsewhere);
    fs::create_directory_symlink(elsewhere, local());

    EXPECT_EQ(RunUninstallCleanup(settings_), 1);
    EXPECT_TRUE(fs::exists(elsewhere / "notes.txt")) << "nothing behind the link is touched";
    EXPECT_TRUE(fs::exists(roaming()));
    EXPECT_EQ(settings_.ReadString("Language", ""), "en");
    EXPECT_TRUE(settings_.IsStartWithWindows());

    // A try/catch rather than EXPECT_THROW so the exception's message can be matched too.
    try {
        CleanLocalHostFolder(local());
        ADD_FAILURE() << "a linked folder must be refused";
    } catch (const fs::filesystem_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("Refusing linked Host data directory"));
    }
}

// A linked engine folder is not an error: the run returns 0, the link itself stays, and files
// behind it are untouched.
TEST_F(UninstallCleanupTest, LinkedEngineFolderIsLeftAlone) {
    const fs::path elsewhere = folders_.root() / "engine-elsewhere";
    fs::rename(engine(), elsewhere);
    fs::create_directory_symlink(elsewhere, engine());

    EXPECT_EQ(RunUninstallCleanup(settings_), 0);
    EXPECT_THAT(Names(local()), UnorderedElementsAre("oru-engine"));
    EXPECT_TRUE(fs::is_symlink(engine()));
    EXPECT_TRUE(fs::exists(elsewhere / "status.json"));
}

TEST_F(UninstallCleanupTest, RunningHostIsAskedToCloseFirst) {
    auto claim = platform::InstanceLock::TryClaim();
    ASSERT_EQ(claim.status, platform::InstanceLock::Status::Acquired);
    std::optional<platform::InstanceRequest> received;
    // received is written only on this thread and read after join, so join orders the two
    // accesses.
    std::thread host([&] {
        received = claim.lock->WaitRequest(std::chrono::seconds(10));
        // The Host closes: its lock goes with it.
        claim.lock.reset();
    });
    EXPECT_EQ(RunUninstallCleanup(settings_), 0);
    host.join();
    EXPECT_EQ(received, platform::InstanceRequest::Close);
    // After join the thread has dropped its lock, so no instance may be reported running.
    EXPECT_FALSE(platform::IsInstanceRunning());
}

}  // namespace
}  // namespace oru
