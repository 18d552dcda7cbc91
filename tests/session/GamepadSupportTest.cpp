/*
 * Tests the gamepad driver logic against a temporary folder that holds a device node, a rule file,
 * and shell scripts playing the elevation program, the setup program and the engine. The engine
 * script records its arguments and prints a prepared probe output. Time and sleeping are injected,
 * so cache windows and install waits are counted without real delays. A GamepadSupport is built
 * from a fresh GamepadSystem on each Support() call. The pure helpers ApplyGamepadProbe,
 * WantsOwnGamepadPackage, StateAfterRestarts and GamepadLine are checked case by case with tables
 * of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "app/UiLanguage.h"
#include "base/Hex.h"
#include "base/Sha256.h"
#include "platform/DeviceAccess.h"
#include "platform/Registry.h"
#include "session/GamepadSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/Unprivileged.h"

namespace oru {

// gtest finds this printer by argument-dependent lookup in namespace oru and uses it in failure
// messages that show a DriverStatus.
void PrintTo(const DriverStatus& status, std::ostream* out) {
    *out << "{" << status.name << ", installed " << status.installed << ", " << status.version
         << ", " << status.state << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mode 0755: the owner has full rights and everyone else may read and enter or run, which the
// unprivileged checks need.
constexpr fs::perms kReachable = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;
// Mode 0444, readable by all and writable by none.
constexpr fs::perms kReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
// Mode 0666, which lets any user open the device node for writing.
constexpr fs::perms kWritable =
    kReadOnly | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;

// Digests are lowercase hex of SHA-256, the same form as the trusted digests handed to
// GamepadSupport.
std::string DigestOf(const std::string& bytes) {
    return LowerHex(Sha256(bytes));
}

// Writes an executable shell script with mode 0755, creating its folder first.
void WriteProgram(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    test::WriteFileText(file, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, kReachable);
}

// The gamepad support over stand-ins: a device node and a rule file in a temporary folder, an
// elevation program and an engine that are scripts recording how they were run, and a clock
// the test moves.
class GamepadSupportTest : public ::testing::Test {
  protected:
    GamepadSupportTest() {
        // Messages are compared as English text, and the destructor resets the language again so a
        // test that changes it cannot affect the next one.
        ExchangeUiLanguage(kUiLanguageEnglish);
        // The temporary folder and the rule folder must be enterable by another user for the
        // unprivileged checks.
        fs::permissions(dir_.path(), kReachable);
        fs::create_directories(rule_.parent_path());
        fs::permissions(rule_.parent_path(), kReachable);
        WriteProgram(setup_, "exit 0");
        // The digest is taken from the bytes just written, so the setup program starts out
        // trusted; rewriting it with other text makes it untrusted.
        setupDigest_ = DigestOf(*test::ReadFileText(setup_));
        // The engine appends its arguments to the record, then prints the probe output file if
        // there is one; when there is none, the error from cat is discarded and the engine prints
        // nothing.
        WriteProgram(engine_, "echo \"$*\" >> '" + engineRecord_.string() + "'\ncat '" +
                                  probeOutput_.string() + "' 2>/dev/null\nexit 0");
        ElevationExits(0);
    }
    ~GamepadSupportTest() override { ExchangeUiLanguage(kUiLanguageEnglish); }

    // The elevation stand-in writes its folder and arguments, one a line, then exits so.
    void ElevationExits(int code) {
        // Because pwd comes first, the record starts with the folder the program was started in,
        // followed by each argument on its own line.
        WriteProgram(elevation_, "{ pwd; printf '%s\\n' \"$@\"; } > '" + elevationRecord_.string() +
                                     "'\nexit " + std::to_string(code));
    }
    // Removes the node, then recreates it as an empty file with the given mode; nullopt leaves it
    // absent.
    void Node(std::optional<fs::perms> mode) {
        fs::remove(node_);
        if (mode) {
            test::WriteFileText(node_, "");
            fs::permissions(node_, *mode);
        }
    }
    // The rule is written read-only.
    void Rule(bool present) {
        fs::remove(rule_);
        if (present) {
            test::WriteFileText(rule_, "KERNEL==\"uinput\"\n");
            fs::permissions(rule_, kReadOnly);
        }
    }
    void ProbePrints(const std::string& text) { test::WriteFileText(probeOutput_, text); }
    // Splits the engine record into one entry per run; text after the last newline is not counted.
    std::vector<std::string> EngineRuns() {
        std::vector<std::string> runs;
        const std::string text = test::ReadFileText(engineRecord_).value_or("");
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             start = end + 1, end = text.find('\n', start)) {
            runs.push_back(text.substr(start, end - start));
        }
        return runs;
    }
    std::optional<std::string> ElevationRecord() { return test::ReadFileText(elevationRecord_); }

    // The trusted digests are read when the system is built, so a test must set ownRuleDigest_
    // before calling Support().
    GamepadSystem System() {
        GamepadSystem system;
        system.deviceNode = node_;
        system.ruleFile = rule_;
        system.elevationProgram = elevation_;
        system.appDirectory = app_;
        system.engine = engine_;
        system.trustedDigests = {setupDigest_, ownRuleDigest_};
        // The variable name is ignored: every lookup returns backendVariable_.
        system.environment = [this](const char*) { return backendVariable_; };
        system.now = [this] { return now_; };
        // Sleeping only counts calls, so a test sees how often the support waited without any real
        // delay.
        system.sleep = [this](std::chrono::milliseconds) { ++sleeps_; };
        return system;
    }
    // Each call destroys the previous GamepadSupport, so a reference from an earlier call must not
    // be used after the next.
    GamepadSupport& Support() {
        support_ = std::make_unique<GamepadSupport>(settings_, System());
        return *support_;
    }

    test::UserFolders folders_;
    // Declared after folders_ and before settings_, which holds this registry.
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    test::TempDir dir_;
    fs::path node_ = dir_.path() / "uinput";
    fs::path rule_ = dir_.path() / "rules.d" / "70-oru-gamepad.rules";
    fs::path app_ = dir_.path() / "app";
    fs::path setup_ = app_ / "gamepad" / "oru-gamepad-setup";
    fs::path elevation_ = dir_.path() / "pkexec";
    fs::path elevationRecord_ = dir_.path() / "elevation-record";
    fs::path engine_ = dir_.path() / "oru-engine-host";
    fs::path engineRecord_ = dir_.path() / "engine-record";
    fs::path probeOutput_ = dir_.path() / "probe-output";
    // What this build trusts: the setup program as the fixture wrote it, our package's rule.
    std::string setupDigest_;
    // The package rule digest stays empty unless a test sets it.
    std::string ownRuleDigest_;
    std::optional<std::string> backendVariable_;
    // The clock starts at the epoch and moves only when a test adds to now_.
    std::chrono::steady_clock::time_point now_{};
    int sleeps_ = 0;
    std::unique_ptr<GamepadSupport> support_;
};

TEST_F(GamepadSupportTest, TheDeviceNodeAndOurRuleGiveTheDriverState) {
    struct Case {
        const char* name;
        std::optional<fs::perms> node;
        bool rule;
        bool installed;
        std::string_view state;
    };
    const Case cases[] = {
        {"no node, no rule", std::nullopt, false, false, kStateNotInstalled},
        {"no node, our rule (module not loaded)", std::nullopt, true, true, kStateUnknown},
        {"node closed to this user", kReadOnly, false, true, kStateNotInstalled},
        {"node open to this user", kWritable, false, true, kStateReady},
        {"our rule, access not granted yet", kReadOnly, true, true, kStateRestartRequired},
        {"our rule and access", kWritable, true, true, kStateReady},
    };
    const std::vector<std::string_view> states = {kStateUnknown, kStateNotInstalled, kStateReady,
                                                  kStateRestartRequired, kStateUnavailable};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node(c.node);
        Rule(c.rule);
        GamepadSupport& support = Support();
        // Run as a user whom the file modes bind; the answer comes back packed in a byte.
        const int answer = test::RunUnprivileged([&] {
            const DriverStatus status = support.QueryViGEmBus();
            const auto state = std::ranges::find(states, status.state) - states.begin();
            const bool versioned = status.version == (c.node ? platform::KernelRelease() : "");
            return static_cast<int>(state) * 4 + (status.installed ? 2 : 0) + (versioned ? 1 : 0);
        });
        // A negative answer means the child process could not be run.
        ASSERT_GE(answer, 0) << "the check could not run as another user";
        EXPECT_EQ(states.at(static_cast<std::size_t>(answer / 4)), c.state);
        EXPECT_EQ((answer & 2) != 0, c.installed);
        EXPECT_TRUE(answer & 1) << "the version is the kernel release exactly when the node exists";
        // The name is checked again as the current user; it does not depend on the file modes.
        const DriverStatus status = support.QueryViGEmBus();
        EXPECT_EQ(status.name, "uinput");
    }
}

TEST_F(GamepadSupportTest, TheProbeOutputDecidesTheConfiguredBackend) {
    const DriverStatus ready{
        .name = "uinput", .installed = true, .version = "6.1", .state = "ready"};
    const DriverStatus restart{
        .name = "uinput", .installed = true, .version = "6.1", .state = "restart_required"};
    auto with = [](DriverStatus status, std::string state) {
        status.state = std::move(state);
        return status;
    };
    const DriverStatus broker{.name = "Virtual HID Broker", .installed = true, .state = "ready"};
    const DriverStatus noBroker{
        .name = "Virtual HID Broker", .installed = false, .state = "unavailable"};
    struct Case {
        const char* name;
        DriverStatus device;
        std::optional<std::string> output;
        DriverStatus expected;
    };
    // A "virtualhid" backend swaps the device status for the broker status. A failed probe or
    // unreadable output turns the device unavailable, but a restart_required device keeps its
    // state. A missing output leaves the device as it is.
    const Case cases[] = {
        {"no output keeps the device", ready, std::nullopt, ready},
        {"uinput works", ready, R"({"backend":"vigem","available":true})", ready},
        {"the broker works", ready, R"({"backend":"virtualhid","available":true})", broker},
        {"the broker is missing", ready, R"({"backend":"virtualhid","available":false})", noBroker},
        {"the backend does not work", ready, R"({"backend":"vigem","available":false})",
         with(ready, "unavailable")},
        {"a restart outweighs", restart, R"({"available":false})", restart},
        {"garbage", ready, "\x01\xff{{{\"backend", with(ready, "unavailable")},
        {"a quoted true is true", ready, R"({"available":"true"})", ready},
        {"64 KB of noise", ready, std::string(64 * 1024, 'x'), with(ready, "unavailable")},
        {"an unterminated broker", ready, R"({"backend":"virtualhid)", noBroker},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ApplyGamepadProbe(c.device, c.output), c.expected);
    }
}

TEST_F(GamepadSupportTest, TheProbeAsksTheEngineOncePerChoiceAndTenSeconds) {
    Node(kReadOnly);
    ProbePrints("Segmentation fault\n\x7f garbage");
    GamepadSupport& support = Support();
    // Output that is not JSON still runs the engine once and counts as unavailable.
    const DriverStatus first = support.ProbeGamepad();
    EXPECT_EQ(first.name, "uinput");
    EXPECT_EQ(first.state, "unavailable") << "output that says nothing usable is a clear no";
    now_ += 10s;
    support.ProbeGamepad();
    EXPECT_EQ(EngineRuns().size(), 1u) << "ten seconds exactly still use the cache";

    // Changing the profile setting starts a new probe at once, inside the ten seconds.
    settings_.WriteString("GamepadProfile", "ds4");
    support.ProbeGamepad();
    // One nanosecond past ten seconds the cached answer is stale, so this is the third engine run.
    now_ += 10s + 1ns;
    ProbePrints(R"({"backend":"virtualhid","available":true})");
    const DriverStatus broker = support.ProbeGamepad();
    EXPECT_EQ(broker.name, "Virtual HID Broker");
    EXPECT_EQ(broker.state, "ready");
    EXPECT_EQ(EngineRuns(), (std::vector<std::string>{
                                "--probe-gamepad --gamepad-backend all --gamepad-profile auto",
                                "--probe-gamepad --gamepad-backend all --gamepad-profile ds4",
                                "--probe-gamepad --gamepad-backend all --gamepad-profile ds4",
                            }));

    // With the engine gone and the cache expired, the probe gets no output, and the device status
    // is returned as it stands.
    fs::remove(engine_);
    now_ += 11s;
    const DriverStatus withoutEngine = support.ProbeGamepad();
    EXPECT_EQ(withoutEngine.name, "uinput");
    EXPECT_NE(withoutEngine.state, "unavailable") << "no engine, no answer: the device stands";
}

TEST_F(GamepadSupportTest, TheDeviceIsLookedAtOncePerFiveSecondsUnlessForced) {
    Node(kReadOnly);
    GamepadSupport& support = Support();
    // The first look reads the node and starts the five-second window.
    EXPECT_TRUE(support.CachedViGEmBus(false).installed);
    Node(std::nullopt);
    now_ += 5s;
    // At exactly five seconds the removed node is not yet seen.
    EXPECT_TRUE(support.CachedViGEmBus(false).installed);
    // A forced look reads the node again at once, whatever the time.
    EXPECT_FALSE(support.CachedViGEmBus(true).installed);
    Node(kReadOnly);
    now_ += 5s + 1ns;
    // The forced look restarts the window, so it is the extra nanosecond past five seconds that
    // brings a fresh read.
    EXPECT_TRUE(support.CachedViGEmBus(false).installed);
}

TEST_F(GamepadSupportTest, OnlyAPresentTrustedInstallerIsOffered) {
    const std::string setupText = *test::ReadFileText(setup_);
    const fs::path ownSetup = app_ / "driver" / "oru-gamepad-setup";
    const fs::path ownRule = app_ / "driver" / "70-oru-gamepad.rules";
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::function<void()> arrange;
        std::string error;
        std::vector<std::string> arguments;
        fs::path installer;
    };
    // Returns an arrange step that rewrites the setup program with the given text and mode, so the
    // trust checks see text and mode separately.
    auto replaceSetup = [&](const std::string& text, fs::perms mode) {
        return [this, text, mode] {
            fs::remove(setup_);
            test::WriteFileText(setup_, text);
            fs::permissions(setup_, mode);
        };
    };
    // Returns an arrange step that removes the standard setup folder and writes the package's own
    // setup program, with a rule file only when withRule is set.
    auto ownPackage = [&](bool withRule, const std::string& ruleText) {
        return [&, withRule, ruleText] {
            fs::remove_all(app_ / "gamepad");
            WriteProgram(ownSetup, "exit 0");
            if (withRule) {
                test::WriteFileText(ownRule, ruleText);
            }
        };
    };
    const Case cases[] = {
        {"the trusted setup program", std::nullopt, [] {}, "", {"install"}, setup_},
        {"no setup program",
         std::nullopt,
         [&] { fs::remove(setup_); },
         "The official ViGEmBus installer is not included in this build.",
         {},
         {}},
        {"a setup program whose checksum differs",
         std::nullopt,
         replaceSetup(setupText + "# changed\n", kReachable),
         "The ViGEmBus installer signature is not trusted.",
         {},
         {}},
        {"a trusted text that others may change",
         std::nullopt,
         replaceSetup(setupText, kReachable | fs::perms::others_write),
         "The ViGEmBus installer signature is not trusted.",
         {},
         {}},
        {"a link to a trusted text",
         std::nullopt,
         [&] {
             const fs::path real = dir_.path() / "real-setup";
             fs::copy_file(setup_, real);
             fs::remove(setup_);
             fs::create_symlink(real, setup_);
         },
         "The ViGEmBus installer signature is not trusted.",
         {},
         {}},
        {"an empty variable is not ours", "", [] {}, "", {"install"}, setup_},
        {"a 32-character variable is not ours",
         std::string(32, 'o'),
         [] {},
         "",
         {"install"},
         setup_},
        {"our package without its rule",
         "ORU",
         ownPackage(false, ""),
         "The ORU Virtual Gamepad package is not included in this build.",
         {},
         {}},
        {"our package with a rule we do not know",
         "ORU",
         ownPackage(true, "KERNEL==\"*\"\n"),
         "The ORU driver package does not have a Windows-trusted signature yet.",
         {},
         {}},
        {"our package",
         "ORU",
         ownPackage(true, "KERNEL==\"uinput\"\n"),
         "",
         {"install", ownRule.string()},
         ownSetup},
    };
    // Set before the loop, because Support() reads the trusted digests when each GamepadSupport is
    // built.
    ownRuleDigest_ = DigestOf("KERNEL==\"uinput\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same trusted setup program, since the rewritten text matches
        // the fixture's digest byte for byte.
        fs::remove_all(app_);
        WriteProgram(setup_, "exit 0");
        c.arrange();
        backendVariable_ = c.variable;
        fs::path installer;
        std::vector<std::string> arguments;
        std::string error;
        // Support() is built after backendVariable_ is set, so every case reads its own variable.
        const bool found = Support().FindGamepadInstaller(&installer, &arguments, &error);
        EXPECT_EQ(found, c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(arguments, c.arguments);
        EXPECT_EQ(installer, c.installer);
        // With null outputs the call must still give the same answer, so callers can ask only
        // whether an installer exists.
        EXPECT_EQ(support_->FindGamepadInstaller(nullptr, nullptr, nullptr), found);
    }
}

TEST_F(GamepadSupportTest, OnlyTheWordOruInAnyCaseSelectsOurPackage) {
    // The match ignores case but allows no padding or other word, and unset or empty never selects
    // the package.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"ORU", true},         {"oru", true},    {"oRu", true},
        {std::nullopt, false}, {"", false},      {std::string(32, 'O'), false},
        {"oru ", false},       {"vigem", false},
    };
    for (const auto& [value, ours] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        EXPECT_EQ(WantsOwnGamepadPackage(value), ours);
    }
}

TEST_F(GamepadSupportTest, TheInstallerRunsElevatedAndItsExitCodeDecides) {
    struct Case {
        int exitCode;
        bool succeeded;
        bool restart;
        std::string message;
    };
    const Case cases[] = {
        {0, true, false, "Gamepad installation complete."},
        // What "exit 3010" leaves of that code in an exit status.
        {194, true, true, "Gamepad installation complete."},
        {126, false, false, "Gamepad installation canceled."},
        {127, false, false, "Unable to open gamepad installer: Permission denied"},
        {1, false, false, "Gamepad installation failed (code 1)."},
    };
    // With no node the driver never turns ready, so every success waits through all its looks.
    Node(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitCode);
        ElevationExits(c.exitCode);
        // The engine record is cleared on every case, so only this install's probe runs are
        // counted.
        fs::remove(engineRecord_);
        sleeps_ = 0;
        const InstallResult result = Support().RunGamepadInstaller(setup_, {"install"});
        EXPECT_EQ(result.succeeded, c.succeeded);
        EXPECT_EQ(result.restartRequired, c.restart);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(ElevationRecord(),
                  setup_.parent_path().string() + "\n" + setup_.string() + "\ninstall\n");
        // A success waits for the driver: 20 looks 100 ms apart, none after a failure.
        EXPECT_EQ(sleeps_, c.succeeded ? 20 : 0);
        // A successful install runs the probe again once; a failure does not probe.
        EXPECT_EQ(EngineRuns().size(), c.succeeded ? 1u : 0u);
    }
    // The driver as it was seen just before the install does not hide it after.
    GamepadSupport& support = Support();
    EXPECT_EQ(support.ProbeGamepad().state, "not_installed");
    Node(kWritable);
    ElevationExits(0);
    sleeps_ = 0;
    // The writable node makes the driver ready on the first look.
    EXPECT_TRUE(support.RunGamepadInstaller(setup_, {"install"}).succeeded);
    EXPECT_EQ(sleeps_, 0) << "a ready driver ends the wait at once";
    EXPECT_EQ(support.ProbeGamepad().state, "ready");
    // Without the elevation program the message carries the system error text.
    fs::remove(elevation_);
    EXPECT_EQ(Support().RunGamepadInstaller(setup_, {"install"}).message,
              "Unable to open gamepad installer: No such file or directory");
}

TEST_F(GamepadSupportTest, UninstallRunsTheTrustedSetupProgramElevated) {
    // Without the rule no product is found; with it, the rule path is the product.
    EXPECT_EQ(Support().FindViGEmBusProduct(), "");
    Rule(true);
    EXPECT_EQ(Support().FindViGEmBusProduct(), rule_.string());
    struct Case {
        int exitCode;
        bool succeeded;
        bool restart;
        std::string message;
    };
    // The same exit codes map to the removal messages: 194 still counts as success but asks for a
    // restart.
    const Case cases[] = {
        {0, true, false, "Gamepad support removed successfully."},
        {194, true, true, "Gamepad support removed. Windows restart required."},
        {126, false, false, "Gamepad support removal canceled."},
        {3, false, false, "Removal failed (code 3)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitCode);
        ElevationExits(c.exitCode);
        const InstallResult result = Support().UninstallViGEmBus(rule_.string());
        EXPECT_EQ(result.succeeded, c.succeeded);
        EXPECT_EQ(result.restartRequired, c.restart);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(ElevationRecord(),
                  setup_.parent_path().string() + "\n" + setup_.string() + "\nuninstall\n");
    }
    // The record is removed so the next check shows whether the program was started at all.
    fs::remove(elevationRecord_);
    // Rewriting the text changes its digest, so uninstall refuses the program without starting it.
    test::WriteFileText(setup_, "#!/bin/sh\nexit 0 # changed\n");
    const InstallResult untrusted = Support().UninstallViGEmBus(rule_.string());
    EXPECT_FALSE(untrusted.succeeded);
    EXPECT_EQ(untrusted.message, "Windows Installer location not found.");
    EXPECT_FALSE(ElevationRecord().has_value()) << "an untrusted program is never started";
}

TEST_F(GamepadSupportTest, RestartsThisRunRecordedOutweighTheProbe) {
    const DriverStatus installedReady{.name = "uinput", .installed = true, .state = "ready"};
    const DriverStatus missing{.name = "uinput", .installed = false, .state = "not_installed"};
    const DriverStatus unavailable{.name = "uinput", .installed = true, .state = "unavailable"};
    struct Case {
        const char* name;
        DriverStatus status;
        bool install;
        bool uninstall;
        std::string_view state;
    };
    // A recorded install restart matters only while the driver is not ready, and a recorded
    // uninstall restart only while it is still installed; otherwise the probed state stands.
    const Case cases[] = {
        {"nothing recorded", unavailable, false, false, kStateUnavailable},
        {"an install that needs a restart, driver not ready", missing, true, false,
         kStateRestartRequired},
        {"an install that needs a restart, driver ready", installedReady, true, false, kStateReady},
        {"an uninstall that needs a restart, driver still there", installedReady, false, true,
         kStateRestartRequired},
        {"an uninstall that needs a restart, driver gone", missing, false, true,
         kStateNotInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StateAfterRestarts(c.status, c.install, c.uninstall), c.state);
    }
}

TEST_F(GamepadSupportTest, TheGamepadLineNamesTheStateInTheUsersWords) {
    // Each translation key comes back as "<key>", so the expected line shows which key was chosen.
    const auto text = [](std::string_view key) { return "<" + std::string(key) + ">"; };
    const GamepadPresentation ready{
        .status = {.name = "uinput", .installed = true, .state = "ready"}};
    const GamepadPresentation untrusted{
        .status = {.name = "uinput", .state = "not_installed"},
        .installerAvailable = false,
        .installerError = "The ViGEmBus installer signature is not trusted."};
    const GamepadPresentation missing{.status = {.name = "uinput", .state = "not_installed"}};
    struct Case {
        const GamepadPresentation& presentation;
        std::string_view state;
        std::string line;
    };
    // A ready state prints the driver name followed by its message. When the installer is
    // unavailable, its error replaces the not-installed text. An unknown state reads the same as
    // not installed.
    const Case cases[] = {
        {ready, "ready", "DRIVER GAMEPAD\r\nuinput<host_message_57>"},
        {ready, "restart_required", "DRIVER GAMEPAD\r\n<restart_driver>"},
        {ready, "unavailable", "DRIVER GAMEPAD\r\n<unavailable>"},
        {untrusted, "not_installed",
         "DRIVER GAMEPAD\r\nThe ViGEmBus installer signature is not trusted."},
        {missing, "not_installed", "DRIVER GAMEPAD\r\n<gamepad_not_installed>"},
        {missing, "unknown", "DRIVER GAMEPAD\r\n<gamepad_not_installed>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(GamepadLine(c.presentation, c.state, text), c.line);
    }
}

}  // namespace
}  // namespace oru
