/*
 * Runs the gamepad setup shell program from the source tree with its install root and the modprobe
 * and udevadm it calls redirected into a temporary folder, so every system change lands under that
 * folder. Each tool on PATH is a small script that appends its name and arguments to one log file
 * and exits with a chosen code. The tests check what install and uninstall leave on disk, the
 * exact order of tool calls, the exit code for each tool failure or bad argument list, and that
 * the shipped build trusts the program and rule by content.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "session/GamepadSupport.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;

// The setup program of the source tree, run under a stand-in root folder with stand-ins for
// modprobe and udevadm that record their calls: the machine's own rules and modules are never
// touched.
class GamepadSetupScriptTest : public ::testing::Test {
  protected:
    // ORU_SOURCE_DIR locates the program and the package rule; when it is unset both paths stay
    // empty and every test stops at its first assertion.
    GamepadSetupScriptTest() {
        const char* source = std::getenv("ORU_SOURCE_DIR");
        if (source != nullptr) {
            script_ = fs::path(source) / "gamepad" / "oru-gamepad-setup";
            packageRule_ = fs::path(source) / "gamepad" / "70-oru-gamepad.rules";
        }
        // By default both tools succeed, and the constructor body runs after every member
        // initializer, so tools_ and log_ already hold their paths here.
        Tool("modprobe", 0);
        Tool("udevadm", 0);
    }

    // Writes a shell script that appends "name arguments" to the shared log and exits with
    // exitCode, replacing any earlier script of that name. This lets a case swap one tool's result
    // without touching the other.
    void Tool(const std::string& name, int exitCode) {
        const fs::path tool = tools_ / name;
        fs::create_directories(tools_);
        test::WriteFileText(tool, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_.string() +
                                      "'\nexit " + std::to_string(exitCode) + "\n");
        fs::permissions(tool, fs::perms::owner_all);
    }
    int Run(const std::vector<std::string>& arguments) {
        // The temporary folder is the working folder, so nothing the program writes relative to it
        // reaches the source tree.
        return platform::RunToEnd(script_, arguments, dir_.path());
    }
    std::string Log() { return test::ReadFileText(log_).value_or(""); }
    // Maps an absolute system path under the test root: relative_path drops the leading slash, so
    // "/etc/modules-load.d/oru-gamepad.conf" becomes root_/etc/modules-load.d/oru-gamepad.conf.
    fs::path Installed(std::string_view systemPath) const {
        return root_ / fs::path(systemPath).relative_path();
    }

    // Members initialize in declaration order: dir_ must exist before the paths built from it, and
    // the two environment overrides must follow root_ and tools_ they read.
    test::TempDir dir_;
    fs::path root_ = dir_.path() / "root";
    fs::path tools_ = dir_.path() / "tools";
    fs::path log_ = dir_.path() / "log";
    fs::path script_;
    fs::path packageRule_;
    test::ScopedEnv rootVariable_{"ORU_GAMEPAD_ROOT", root_.string()};
    // The tools folder comes first on PATH, so the program finds the recording scripts before any
    // real modprobe or udevadm.
    test::ScopedEnv path_{"PATH", tools_.string() + ":/usr/bin:/bin"};
};

TEST_F(GamepadSetupScriptTest, InstallPutsTheRuleAndModuleInPlaceAndUninstallTakesThemAway) {
    ASSERT_FALSE(script_.empty()) << "ORU_SOURCE_DIR is not set";
    const fs::path rule = Installed(kGamepadRuleFile);
    const fs::path module = Installed("/etc/modules-load.d/oru-gamepad.conf");
    // The second round repeats install over an existing install: exit code, file contents and mode
    // must come out the same.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first install" : "again: nothing changes");
        EXPECT_EQ(Run({"install"}), 0);
        EXPECT_EQ(test::ReadFileText(rule), test::ReadFileText(packageRule_))
            << "the built-in rule is our package's";
        EXPECT_EQ(test::ReadFileText(module), "uinput\n");
        EXPECT_EQ(fs::status(rule).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);
        // The program writes the rule to a ".tmp" sibling first; none may be left after either
        // round.
        EXPECT_FALSE(fs::exists(rule.string() + ".tmp"));
    }
    // Each install loads uinput, reloads the udev rules, re-triggers only the uinput misc device
    // and waits for udev to settle, in exactly this order, once per round.
    EXPECT_EQ(Log(),
              "modprobe uinput\nudevadm control --reload-rules\n"
              "udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput\n"
              "udevadm settle\n"
              "modprobe uinput\nudevadm control --reload-rules\n"
              "udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput\n"
              "udevadm settle\n");
    // Uninstalling twice must succeed both times, the second with nothing left to remove.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Run({"uninstall"}), 0);
        EXPECT_FALSE(fs::exists(rule));
        EXPECT_FALSE(fs::exists(module));
    }
    EXPECT_NE(Log().find("modprobe -r uinput"), std::string::npos);
}

TEST_F(GamepadSetupScriptTest, OurPackagesRuleFileIsTheOneInstalled) {
    ASSERT_FALSE(script_.empty()) << "ORU_SOURCE_DIR is not set";
    const fs::path given = dir_.path() / "given.rules";
    test::WriteFileText(given, "KERNEL==\"uinput\", TAG+=\"uaccess\"\n");
    // An explicit rule path replaces the package rule as the installed text.
    EXPECT_EQ(Run({"install", given.string()}), 0);
    EXPECT_EQ(test::ReadFileText(Installed(kGamepadRuleFile)), test::ReadFileText(given));
    // A rule path that does not exist ends the program with exit code 1.
    EXPECT_EQ(Run({"install", (dir_.path() / "missing.rules").string()}), 1);
}

TEST_F(GamepadSetupScriptTest, ExitCodesSayWhatHappened) {
    ASSERT_FALSE(script_.empty()) << "ORU_SOURCE_DIR is not set";
    struct Case {
        const char* name;
        int modprobe;
        int udevadm;
        std::vector<std::string> arguments;
        int exitCode;
    };
    // A failing udevadm on either verb, or a failing modprobe on uninstall, yields the restart
    // code; a failing modprobe on install is a plain failure (1); argument errors yield 2.
    const Case cases[] = {
        {"rules not applied now: a restart will", 0, 1, {"install"}, kRestartExitCode},
        {"removal not applied now", 0, 1, {"uninstall"}, kRestartExitCode},
        {"the module stays: access stays until a restart", 1, 0, {"uninstall"}, kRestartExitCode},
        {"no module", 1, 0, {"install"}, 1},
        {"no verb", 0, 0, {}, 2},
        {"unknown verb", 0, 0, {"remove"}, 2},
        {"too many arguments", 0, 0, {"install", "a", "b"}, 2},
        {"uninstall takes nothing", 0, 0, {"uninstall", "a"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tools are rewritten on every case, so no result carries over from the case before.
        Tool("modprobe", c.modprobe);
        Tool("udevadm", c.udevadm);
        EXPECT_EQ(Run(c.arguments), c.exitCode);
    }
}

TEST_F(GamepadSetupScriptTest, ThisBuildTrustsExactlyTheProgramAndRuleItShips) {
    ASSERT_FALSE(script_.empty()) << "ORU_SOURCE_DIR is not set";
    test::UserFolders folders;
    platform::Registry registry{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings{registry};
    // Uses the build's own gamepad system description, not a test one, so the digests checked are
    // the ones this build ships.
    const GamepadSupport support(settings, SystemGamepad());
    EXPECT_TRUE(support.IsSignatureTrusted(script_));
    EXPECT_TRUE(support.IsSignatureTrusted(packageRule_));
    const fs::path changed = dir_.path() / "oru-gamepad-setup";
    // A copy with one extra newline has a different digest, so trust follows the exact bytes, not
    // the file name.
    test::WriteFileText(changed, *test::ReadFileText(script_) + "\n");
    EXPECT_FALSE(support.IsSignatureTrusted(changed));
}

}  // namespace
}  // namespace oru
