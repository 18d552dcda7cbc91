#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/SettingsStore.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "session/GamepadSupport.h"
#include "tests/support/TestEnvironment.h"

// The gamepad support's Windows form in the test prefix, where no ViGEmBus device, service or
// product exists and no file carries a signature Windows trusts.
namespace oru {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\ViGEmBus";
constexpr std::string_view kViGEmBusInstaller = "ViGEmBus_1.22.0_x64_x86_arm64.exe";

class GamepadWindowsTest : public ::testing::Test {
  protected:
    GamepadWindowsTest() { RemoveService(); }
    ~GamepadWindowsTest() override { RemoveService(); }

    static void RemoveService() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKey); }

    GamepadSupport& Support() {
        GamepadSystem system;
        system.appDirectory = app_.path();
        system.environment = [this](const char* name) {
            return std::string_view(name) == kGamepadBackendVariable ? backendVariable_
                                                                     : std::nullopt;
        };
        // The keys themselves, whatever language the prefix's desktop has.
        system.text = [](std::string_view key) { return std::string(key); };
        system.sleep = [](std::chrono::milliseconds) {};
        support_.emplace(settings_, std::move(system));
        return *support_;
    }
    // A program without any signature: a copy of one of this build's own.
    void UnsignedProgram(const fs::path& file) {
        fs::create_directories(file.parent_path());
        fs::copy_file(platform::ExecutableDirectory() / "child_tool.exe", file,
                      fs::copy_options::overwrite_existing);
    }
    void TextFile(const fs::path& file) {
        fs::create_directories(file.parent_path());
        test::WriteFileText(file, "not signed\r\n");
    }
    // What FindGamepadInstaller answers and says, its outputs left as they were when it fails.
    struct Found {
        bool found = false;
        std::string error;
        fs::path installer;
        std::vector<std::string> arguments;
    };
    Found Find() {
        Found result{.found = false, .error = {}, .installer = "untouched", .arguments = {"x"}};
        result.found =
            Support().FindGamepadInstaller(&result.installer, &result.arguments, &result.error);
        return result;
    }

    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    test::TempDir app_;
    std::optional<std::string> backendVariable_;
    std::optional<GamepadSupport> support_;
};

TEST_F(GamepadWindowsTest, WithoutTheDriverNothingIsInstalled) {
    EXPECT_EQ(Support().FindViGEmBusProduct(), "") << "no Windows Installer product";
    const DriverStatus status = Support().QueryViGEmBus();
    EXPECT_EQ(status, (DriverStatus{.name = "ViGEmBus",
                                    .installed = false,
                                    .version = "",
                                    .state = std::string(kStateNotInstalled)}));
}

// A service marked for deletion outweighs everything else; only a non-zero REG_DWORD marks it.
TEST_F(GamepadWindowsTest, AServiceMarkedForDeletionNeedsARestart) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
        std::string_view state;
    };
    const Case cases[] = {
        {"DeleteFlag 1", REG_DWORD, {1, 0, 0, 0}, kStateRestartRequired},
        {"DeleteFlag 0x100", REG_DWORD, {0, 1, 0, 0}, kStateRestartRequired},
        {"DeleteFlag 0", REG_DWORD, {0, 0, 0, 0}, kStateNotInstalled},
        {"DeleteFlag as text", REG_SZ, {'1', 0, 0, 0}, kStateNotInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kServiceKey, L"DeleteFlag", c.type,
                                    c.data.data(), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
        const DriverStatus status = Support().QueryViGEmBus();
        EXPECT_FALSE(status.installed);
        EXPECT_EQ(status.state, c.state);
        RemoveService();
    }
}

// An installer that is missing, or not a file, or present but not signed is never offered.
TEST_F(GamepadWindowsTest, OnlyASignedViGEmBusInstallerIsOffered) {
    const fs::path installer = app_.path() / "gamepad" / kViGEmBusInstaller;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
    };
    const Case cases[] = {
        {"no installer", [] {}, "host_message_53"},
        {"a folder by its name", [&] { fs::create_directories(installer); }, "host_message_53"},
        {"a program without a signature", [&] { UnsignedProgram(installer); }, "host_message_54"},
        {"not a program", [&] { TextFile(installer); }, "host_message_54"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app_.path() / "gamepad");
        c.make();
        const Found found = Find();
        EXPECT_FALSE(found.found);
        EXPECT_EQ(found.error, c.error);
        EXPECT_EQ(found.installer, "untouched");
        EXPECT_EQ(found.arguments, std::vector<std::string>{"x"});
        EXPECT_FALSE(Support().IsSignatureTrusted(installer));
    }
}

// "ORU_GAMEPAD_BACKEND" selects our own package when it reads "oru" in any case and is at most
// 31 characters long; our package's files are looked for in "gamepad" when that is a folder,
// else in "driver".
TEST_F(GamepadWindowsTest, TheVariableSelectsOurOwnPackage) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        const char* folder;  // where the package's unsigned files lie; nullptr: nowhere
        bool gamepadFolder;
        std::string error;
    };
    const Case cases[] = {
        {"unset", std::nullopt, "driver", false, "host_message_53"},
        {"empty", "", "driver", false, "host_message_53"},
        {"32 characters", "oru" + std::string(29, ' '), "driver", false, "host_message_53"},
        {"another backend", "vigem", "driver", false, "host_message_53"},
        {"ORU, nothing there", "ORU", nullptr, false, "host_message_55"},
        {"ORU, files in driver", "ORU", "driver", false, "host_message_56"},
        {"Oru, files in gamepad", "Oru", "gamepad", true, "host_message_56"},
        {"oru, a gamepad folder hides driver", "oru", "driver", true, "host_message_55"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app_.path() / "gamepad");
        fs::remove_all(app_.path() / "driver");
        if (c.gamepadFolder) {
            fs::create_directories(app_.path() / "gamepad");
        }
        if (c.folder != nullptr) {
            const fs::path folder = app_.path() / c.folder;
            UnsignedProgram(folder / "oru-gamepad-setup.exe");
            TextFile(folder / "OruVirtualGamepad.inf");
            TextFile(folder / "oruvirtualgamepad.cat");
        }
        backendVariable_ = c.variable;
        const Found found = Find();
        EXPECT_FALSE(found.found);
        EXPECT_EQ(found.error, c.error);
        EXPECT_EQ(found.installer, "untouched");
    }
}

// Our package needs all three of its files.
TEST_F(GamepadWindowsTest, OurPackageWithoutOneOfItsFilesIsMissing) {
    backendVariable_ = "oru";
    const fs::path folder = app_.path() / "gamepad";
    for (const char* missing :
         {"oru-gamepad-setup.exe", "OruVirtualGamepad.inf", "oruvirtualgamepad.cat"}) {
        SCOPED_TRACE(missing);
        fs::remove_all(folder);
        UnsignedProgram(folder / "oru-gamepad-setup.exe");
        TextFile(folder / "OruVirtualGamepad.inf");
        TextFile(folder / "oruvirtualgamepad.cat");
        fs::remove(folder / missing);
        EXPECT_EQ(Find().error, "host_message_55");
    }
}

// An installer the shell cannot start at all fails with the system's reason, before any
// approval is asked.
TEST_F(GamepadWindowsTest, AnInstallerThatCannotStartSaysWhy) {
    const InstallResult result = Support().RunGamepadInstaller(
        app_.path() / "gamepad" / kViGEmBusInstaller, {"/exenoui /qn /norestart"});
    EXPECT_FALSE(result.succeeded);
    EXPECT_FALSE(result.restartRequired);
    ASSERT_TRUE(result.message.starts_with("host_message_71")) << result.message;
    EXPECT_GT(result.message.size(), std::string_view("host_message_71").size())
        << "the system's reason follows";
}

}  // namespace
}  // namespace oru
