#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "app/HostApplication.h"
#include "app/HostCamera.h"
#include "app/MainThreadCall.h"
#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "app/UiLanguage.h"
#include "base/CommandLine.h"
#include "base/Hex.h"
#include "base/JsonFields.h"
#include "base/Sha256.h"
#include "desktop/ShellRuntime.h"
#include "net/CastSettings.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/HostDescription.h"
#include "net/SavedReceivers.h"
#include "net/TlsIdentity.h"
#include "platform/AudioServer.h"
#include "platform/Autostart.h"
#include "platform/HeadlessWindow.h"
#include "platform/Process.h"
#include "platform/ProcessGroup.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"
#include "resources/Resources.h"
#include "screens/AdvancedSettingsUi.h"
#include "screens/CameraUi.h"
#include "screens/DiagnosticsUi.h"
#include "screens/HostUi.h"
#include "session/EncoderSettings.h"
#include "session/EngineSupervisor.h"
#include "session/GamepadSupport.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TestDesktop.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace oru {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Stands in for the desktop's notification area: the test plays the user's clicks.
class FakeTrayIcon final : public platform::TrayIcon {
  public:
    // Shared with every icon the fake creates through a shared_ptr, so the fixture can still read
    // the menu and fire events after the application destroyed its icon. The mutex guards the
    // events, menu, tooltip and images. alive is atomic and read without it: it is true from the
    // icon's construction to its destruction, which tells the test when the application made or
    // removed its icon.
    struct Shared {
        std::mutex mutex;
        platform::TrayIconEvents events;
        std::vector<platform::TrayMenuItem> menu;
        std::string tooltip;
        std::vector<platform::TrayIconImage> images;
        std::atomic<bool> alive{false};
    };

    explicit FakeTrayIcon(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
        shared_->alive = true;
    }
    ~FakeTrayIcon() override { shared_->alive = false; }

    // Replaces the whole menu, so TrayMenu() always returns the latest labels and check marks the
    // application set.
    void SetMenu(std::vector<platform::TrayMenuItem> menu) override {
        std::lock_guard lock(shared_->mutex);
        shared_->menu = std::move(menu);
    }
    void SetTooltip(std::string tooltip) override {
        std::lock_guard lock(shared_->mutex);
        shared_->tooltip = std::move(tooltip);
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// A request that only reads the screen on the application's thread.
constexpr const char* kProbe = "(test probe)";
// The hint the fake network check gives while networkReady_ is false; an accepted cast then stops
// there and leaves this text in the status line.
constexpr const char* kNoNetwork = "(no local network in this test)";

// A payload that counts its own destruction, to see who freed it.
struct CountedPayload : platform::MessagePayload {
    // The counter is held by reference and must outlive the payload; destruction adds one to it,
    // whoever performs it.
    explicit CountedPayload(std::atomic<int>& counter) : destroyed(counter) {}
    ~CountedPayload() override { ++destroyed; }
    std::atomic<int>& destroyed;
};

class HostApplicationTest : public ::testing::Test {
  protected:
    // English first, so texts compared below do not depend on what an earlier test left. Every
    // fake reads fixture members through this, so a test may change those members before Start and
    // see the change take effect.
    HostApplicationTest() {
        ExchangeUiLanguage(kUiLanguageEnglish);
        std::filesystem::create_directories(appDir_.path());
        // Called on the application's thread. Throws instead of returning a window while
        // windowAvailable_ is false, which is how a missing display is played.
        environment_.createWindow = [this](const platform::WindowOptions& options) {
            if (!windowAvailable_) {
                throw std::runtime_error("No display to open a window on");
            }
            auto window = std::make_unique<platform::HeadlessWindow>(options);
            // The main window is recognised by its class name. Every other window goes into the
            // secondary lists under windowsMutex_, because the test thread reads those lists while
            // the application adds to them.
            if (options.className == "OruStreamNativeHostWindow") {
                window_ = window.get();
            } else {
                std::lock_guard lock(windowsMutex_);
                secondary_.push_back(window.get());
                secondaryClasses_.push_back(options.className);
            }
            return window;
        };
        // Hides only the resource a test names in missingResource_; every other name comes from
        // the built-in resources.
        environment_.resources = [this](std::string_view name) {
            return name == missingResource_ ? std::nullopt : resources::Find(name);
        };
        environment_.createTrayIcon =
            [this](platform::TrayIconOptions options,
                   platform::TrayIconEvents events) -> std::unique_ptr<platform::TrayIcon> {
            // A null icon is how a desktop without a notification area is played. Otherwise the
            // options and callbacks are stored before the icon exists, so they are in place when
            // alive turns true.
            if (!trayAvailable_) {
                return nullptr;
            }
            std::lock_guard lock(tray_->mutex);
            tray_->events = std::move(events);
            tray_->menu = std::move(options.menu);
            tray_->tooltip = std::move(options.tooltip);
            tray_->images = std::move(options.images);
            return std::make_unique<FakeTrayIcon>(tray_);
        };
        // One output, "sink.1" named "Speakers", so a normal start-up lists devices successfully.
        environment_.listAudioDevices = [] {
            return std::vector<AudioDevice>{{"sink.1", "Speakers"}};
        };
        // Decisions run on the application's thread: the test reads the screen through them.
        environment_.decideStreamRequest = [this](StreamRequest& request) -> std::int64_t {
            // The probe is answered with 1 after running probe_ here, on the application's thread.
            // Every other request goes to the application's real decision.
            if (request.receiverName == kProbe) {
                probe_();
                return 1;
            }
            return application_->DecideStreamRequest(request);
        };
        environment_.executableDirectory = appDir_.path();
        environment_.engineDataDirectory = folders_.data() / "engine";
        // Off unless a test turns it on, so signals sent to the test process are not taken as the
        // end of the session.
        environment_.watchSessionEnd = false;
        // Gamepad support as if nothing were installed, whatever this machine has.
        environment_.gamepad.deviceNode = folders_.root() / "no-uinput";
        environment_.gamepad.ruleFile = folders_.root() / "no-gamepad.rules";
        environment_.gamepad.elevationProgram = folders_.root() / "no-pkexec";
        environment_.gamepad.appDirectory = appDir_.path();
        // Tests change the environment while the application runs: its gamepad support reads
        // neither the variables nor starts the engine unless a test asks for it.
        environment_.gamepad.environment = [](const char*) { return std::nullopt; };
        // A cast gets only as far as its network check unless a test lets it through: no test
        // sends anything to a receiver address outside loopback.
        environment_.checkLocalNetwork = [this](std::string_view target) {
            // Runs on the application's thread while the cast starts, so reading hostUi() here is
            // on the right thread. The status line recorded at that moment shows what the
            // acceptance wrote before the check replaces it.
            castTargets_.emplace_back(target);
            statusAtCast_ = application_->hostUi()->status();
            LocalNetworkStatus status;
            status.found = networkReady_;
            status.hint = networkReady_ ? "" : kNoNetwork;
            return status;
        };
    }

    ~HostApplicationTest() override {
        // valid() is false when Start never ran; wait_for(0ms) asks without blocking. Only a loop
        // that is still running is told to exit and waited for.
        if (result_.valid() && result_.wait_for(0ms) != std::future_status::ready) {
            Command(kTrayCommandExit);
            result_.wait();
        }
        // The application ends here, before any fixture member it was built from is destroyed.
        application_.reset();
        ExchangeUiLanguage(kUiLanguageEnglish);
    }

    void Start(int show, platform::InstanceLock* instance = nullptr) {
        application_ = std::make_unique<HostApplication>(settings_, instance, environment_);
        // The loop runs on an async thread, and Run's return value becomes Finish's result.
        result_ = std::async(std::launch::async, [this, show] { return application_->Run(show); });
        // Waits on window_, so a test that starts again must first set window_ back to nullptr;
        // otherwise the old pointer would satisfy this at once.
        ASSERT_TRUE(Eventually([&] { return window_.load() != nullptr; }));
        if (trayAvailable_) {
            ASSERT_TRUE(Eventually([&] { return tray_->alive.load(); }));
        }
    }

    // The application's own loop, after it has ended: its state is ours to read.
    int Finish() {
        // A loop that has not ended within 10 s fails the expectation; get() then still blocks
        // until it ends.
        EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
        return result_.get();
    }
    bool Finished() { return result_.wait_for(0ms) == std::future_status::ready; }

    // code goes with the command id as its notification value, as in Command(1005, 5) or a
    // drop-down notification.
    void Command(int id, int code = 0) {
        application_->Post(kCommandMessage, std::make_unique<CommandPayload>(id, code));
    }
    // The stored callbacks run on the test thread, as a real notification area would call them
    // from outside the loop.
    void TrayActivate() { Events().activated(); }
    void TrayMenuItem(std::int32_t id) { Events().menuItem(id); }
    platform::TrayIconEvents Events() {
        // Copies the callbacks under the lock so they run without holding it.
        std::lock_guard lock(tray_->mutex);
        return tray_->events;
    }
    std::vector<platform::TrayMenuItem> TrayMenu() {
        std::lock_guard lock(tray_->mutex);
        return tray_->menu;
    }
    // Valid only after Start has set window_.
    bool Visible() { return window_.load()->IsVisible(); }

    // Runs `read` on the application's thread while its loop runs.
    template <typename Read>
    auto OnMainThread(Read read) {
        // read must return a default-constructible value: void is not allowed, which is why
        // closures that only act return 0 or the result of their action. The value is written on
        // the application's thread and read here only after the request has returned. A request
        // that is not answered within 4 s fails the expectation and returns the default value.
        decltype(read()) value{};
        probe_ = [&] { value = read(); };
        StreamRequest probe;
        probe.receiverName = kProbe;
        EXPECT_TRUE(application_->SendStreamRequest(probe, 4000ms).has_value());
        probe_ = nullptr;
        return value;
    }
    std::string ControlText(int id) {
        // Finds the scene node of control id and returns its text, read on the application's
        // thread.
        return OnMainThread([this, id] {
            auto* ui = application_->hostUi();
            return application_->runtime()->scene().At(ui->NodeOf(id)).text;
        });
    }

    // The stream sources the window offers.
    std::vector<screens::SourceEntry> Sources() {
        return OnMainThread([this] { return application_->hostUi()->sources(); });
    }
    std::vector<std::string> Labels() {
        std::vector<std::string> labels;
        for (const auto& entry : Sources()) {
            labels.push_back(entry.label);
        }
        return labels;
    }
    // Opens the list and chooses the row with `label`, as the user does.
    void Choose(const std::string& label) {
        // Opens the source list as a click on the source control would, finds the row whose label
        // matches exactly, and activates it; a missing label fails the test.
        OnMainThread([this, &label] {
            auto* ui = application_->hostUi();
            auto& scene = application_->runtime()->scene();
            EXPECT_TRUE(scene.Activate(ui->NodeOf(screens::command::kSource)));
            const auto& rows = ui->sourcePicker().rows();
            const auto row = std::find(rows.begin(), rows.end(), label);
            EXPECT_NE(row, rows.end()) << label;
            return row != rows.end() && scene.Activate(ui->sourcePicker().RowNode(
                                            static_cast<std::size_t>(row - rows.begin())));
        });
    }

    // The caption and text of the message sheet the main window shows; empty when none.
    std::pair<std::string, std::string> MessageShown() {
        // Returns an empty pair when no message sheet is open, so "nothing shown" can be compared
        // directly.
        return OnMainThread([this] {
            auto& dialogs = application_->hostUi()->dialogs();
            const auto& scene = application_->runtime()->scene();
            return dialogs.messageOpen() ? std::make_pair(scene.At(dialogs.message().caption).text,
                                                          scene.At(dialogs.message().text).text)
                                         : std::pair<std::string, std::string>{};
        });
    }
    void CloseMessage() {
        OnMainThread([this] { return application_->hostUi()->dialogs().CloseTop(); });
    }

    test::UserFolders folders_;
    // "Automatic" means English here, whatever the machine's language.
    test::ScopedEnv language_{"LANGUAGE", "en"};
    test::TempDir appDir_;
    // settings_ wraps registry_, which is declared first so that it is built before the settings.
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    HostEnvironment environment_;
    std::shared_ptr<FakeTrayIcon::Shared> tray_ = std::make_shared<FakeTrayIcon::Shared>();
    // Set on the application's thread and read on the test thread, hence atomic.
    std::atomic<platform::HeadlessWindow*> window_{nullptr};
    std::mutex windowsMutex_;
    // The secondary windows made so far; valid while the application keeps them open.
    std::vector<platform::HeadlessWindow*> secondary_;
    // The class of every secondary window made, closed ones included.
    std::vector<std::string> secondaryClasses_;
    // Read by the fakes; tests set these before Start.
    bool windowAvailable_ = true;
    bool trayAvailable_ = true;
    std::string missingResource_;
    // Empty except during OnMainThread; it is set before the probe request and cleared after the
    // request returns.
    std::function<void()> probe_;
    // The cast's network check: whether it passes, the receivers it was asked about and the
    // status line at that moment (main thread; read through OnMainThread).
    std::atomic<bool> networkReady_{false};
    std::vector<std::string> castTargets_;
    std::string statusAtCast_;
    // Outlives the application, whose listener reads it.
    platform::InstanceLock::Claim claim_;
    // application_ is declared after every member it reads, and result_ after application_.
    std::unique_ptr<HostApplication> application_;
    std::future<int> result_;
};

// kShowHide starts with the window hidden; activating the icon shows it and records a "raise".
// Exit from the menu returns 0 from Run and destroys the icon.
TEST_F(HostApplicationTest, TrayStartStaysHiddenUntilTheIconIsActivated) {
    Start(kShowHide);
    ASSERT_TRUE(Eventually([&] { return tray_->alive.load(); }));
    EXPECT_FALSE(Visible());
    TrayActivate();
    EXPECT_TRUE(Eventually([&] { return Visible(); }));
    const auto actions = window_.load()->Actions();
    EXPECT_NE(std::find(actions.begin(), actions.end(), "raise"), actions.end());
    TrayMenuItem(kTrayCommandExit);
    EXPECT_EQ(Finish(), 0);
    EXPECT_FALSE(tray_->alive.load()) << "the icon is removed with the window";
}

// MinimizeToTray is never written here, and the close hides the window while the loop goes on.
TEST_F(HostApplicationTest, CloseHidesWhileMinimizeToTrayIsMissingAndExitStillEnds) {
    Start(kShowNormal);
    ASSERT_TRUE(Eventually([&] { return Visible(); }));
    application_->Post(kCloseMessage, nullptr);
    ASSERT_TRUE(Eventually([&] { return !Visible(); }));
    EXPECT_FALSE(Finished());
    TrayMenuItem(kTrayCommandExit);
    EXPECT_EQ(Finish(), 0);
}

// Each case starts a new application, after clearing window_ so Start waits for the new window.
// Settings persist between cases: the second case writes nothing, so the 0 stored by the first
// case remains.
TEST_F(HostApplicationTest, CloseExitsWhenTheWindowCannotGoToTheNotificationArea) {
    struct Case {
        const char* name;
        bool tray;
        std::optional<std::uint32_t> minimizeToTray;
    };
    for (const Case& c : {Case{"setting off", true, 0u}, Case{"no icon", false, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        trayAvailable_ = c.tray;
        if (c.minimizeToTray) {
            settings_.WriteDword("MinimizeToTray", *c.minimizeToTray);
        }
        window_ = nullptr;
        Start(kShowNormal);
        EXPECT_TRUE(Eventually([&] { return Visible(); }));
        EXPECT_EQ(tray_->alive.load(), c.tray);
        application_->Post(kCloseMessage, nullptr);
        EXPECT_EQ(Finish(), 0);
        application_.reset();
    }
}

// The setting is read when the window is minimized, so changing it after Start takes effect; 200
// ms gives a wrong hide time to happen before visibility is checked.
TEST_F(HostApplicationTest, MinimizeHidesOnlyWithTheSettingOn) {
    Start(kShowNormal);
    settings_.WriteDword("MinimizeToTray", 0);
    window_.load()->Minimize();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Visible());
    settings_.WriteDword("MinimizeToTray", 1);
    window_.load()->Minimize();
    EXPECT_TRUE(Eventually([&] { return !Visible(); }));
}

TEST_F(HostApplicationTest, EndOfSessionExitsWithoutHidingToTheNotificationArea) {
    environment_.watchSessionEnd = true;
    // A signal that comes before the application watches must not end the test process.
    platform::WatchSessionEndSignals();
    Start(kShowNormal);
    // The real signal, as the session manager sends it.
    ASSERT_TRUE(Eventually([&] {
        ::kill(::getpid(), SIGTERM);
        return Finished();
    }));
    EXPECT_EQ(Finish(), 0);
}

TEST_F(HostApplicationTest, SecondStartWakesTheRunningWindow) {
    // The claimed lock is handed to the application, whose listener answers the requests. The
    // first request is retried because that listener may not be listening yet.
    claim_ = platform::InstanceLock::TryClaim();
    ASSERT_EQ(claim_.status, platform::InstanceLock::Status::Acquired);
    Start(kShowHide, claim_.lock.get());
    EXPECT_FALSE(Visible());
    ASSERT_TRUE(
        Eventually([] { return platform::SendInstanceRequest(platform::InstanceRequest::Wake); }));
    EXPECT_TRUE(Eventually([&] { return Visible(); }));
    // The uninstaller's close hides while the icon keeps the Host reachable.
    ASSERT_TRUE(platform::SendInstanceRequest(platform::InstanceRequest::Close));
    EXPECT_TRUE(Eventually([&] { return !Visible(); }));
    EXPECT_FALSE(Finished());
}

TEST_F(HostApplicationTest, LanguageCommandsStoreTheChoiceAndRelabelAtOnce) {
    Start(kShowNormal);
    // Control 1007 serves as the sample of a relabelled text throughout this test.
    ASSERT_EQ(ControlText(1007), "Start streaming");
    Command(kCommandLanguageIndonesian);
    EXPECT_EQ(ControlText(1007), "Mulai streaming");
    EXPECT_EQ(settings_.ReadString("Language", ""), "id");
    EXPECT_EQ(LoadUiLanguage(), kUiLanguageIndonesian);
    EXPECT_EQ(TrayMenu().back().label, "Keluar");
    Command(kCommandLanguageEnglish);
    EXPECT_EQ(ControlText(1007), "Start streaming");
    EXPECT_EQ(settings_.ReadString("Language", ""), "en");
    Command(kCommandLanguageAuto);
    EXPECT_EQ(ControlText(1007), "Start streaming");
    EXPECT_EQ(settings_.ReadString("Language", ""), "auto");

    // The preference changing under the window (as "auto" does when the desktop's language
    // changes) is noticed by the one-second timer.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    EXPECT_TRUE(Eventually([&] { return ControlText(1007) == "Mulai streaming"; }));
}

TEST_F(HostApplicationTest, SecondaryWindowsOpenOnceAndFollowTheLanguage) {
    Start(kShowNormal);
    auto opened = [&] {
        std::lock_guard lock(windowsMutex_);
        std::vector<std::pair<std::string, bool>> windows;
        for (auto* window : secondary_) {
            windows.emplace_back(window->className(), window->IsVisible());
        }
        return windows;
    };
    // Opening 1017 a second time reuses its window: the list below holds two windows, not three.
    Command(1017);
    Command(1025);
    Command(1017);
    EXPECT_EQ(ControlText(1007), "Start streaming");
    using Opened = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(opened(), (Opened{{"OruStreamDiagnosticsWindow", true}, {"OruHostAbout", true}}));
    Command(kCommandLanguageIndonesian);
    EXPECT_EQ(ControlText(1007), "Mulai streaming");
    {
        std::lock_guard lock(windowsMutex_);
        // secondary_ holds raw pointers that are valid while the windows stay open, so they are
        // read under windowsMutex_.
        EXPECT_EQ(secondary_.front()->title(), "Diagnostik");
    }
}

TEST_F(HostApplicationTest, StartUpResultSetsTheHostState) {
    struct Case {
        const char* name;
        bool fails;
        const char* status;
    };
    for (const Case& c :
         {Case{"devices listed", false, "Ready to connect to a receiver."},
          Case{"engine missing", true, "Host operation failed: Streaming engine unavailable"}}) {
        SCOPED_TRACE(c.name);
        if (c.fails) {
            // A device listing that throws plays an engine that cannot be reached; the message
            // ends up in the status line and the device list stays empty.
            environment_.listAudioDevices = []() -> std::vector<AudioDevice> {
                throw std::runtime_error("Streaming engine unavailable");
            };
        }
        window_ = nullptr;
        Start(kShowNormal);
        // Without the control server the Host is not ready, whatever the engine says.
        EXPECT_TRUE(Eventually([&] { return ControlText(1010) == "ENGINE INACTIVE"; }));
        EXPECT_EQ(ControlText(1009), c.status);
        Command(kTrayCommandExit);
        EXPECT_EQ(Finish(), 0);
        const std::vector<AudioDevice> expected =
            c.fails ? std::vector<AudioDevice>{} : std::vector<AudioDevice>{{"sink.1", "Speakers"}};
        // Read after Finish, once the loop has ended.
        EXPECT_EQ(application_->audioDevices(), expected);
        application_.reset();
    }
}

TEST_F(HostApplicationTest, WorkerFinishingAfterTheWindowIsGoneFreesItsResultAndTheEndWaits) {
    Start(kShowNormal);
    std::latch release(1);
    std::atomic<bool> ran{false};
    // Waits for any worker the start-up began, so the count below is exactly the worker started
    // here.
    ASSERT_TRUE(Eventually([&] { return application_->pendingWorkers() == 0; }));
    // The worker blocks on the latch until the end of the test, so it is still running when the
    // window closes.
    ASSERT_TRUE(application_->StartWorker(kTaskPair, [&](HostTaskResult& result) {
        release.wait();
        ran = true;
        result.succeeded = true;
    }));
    EXPECT_EQ(application_->pendingWorkers(), 1);
    Command(kTrayCommandExit);
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(application_->closing());
    EXPECT_FALSE(application_->StartWorker(kTaskPair, [](HostTaskResult&) {}))
        << "no worker starts once the window is closing";
    std::atomic<int> destroyed{0};
    // Once the loop has ended, Post refuses and returns false; the payload it was given is
    // destroyed before Post returns, as the counter shows.
    EXPECT_FALSE(
        application_->Post(kTaskResultMessage, std::make_unique<CountedPayload>(destroyed)));
    EXPECT_EQ(destroyed.load(), 1) << "an undeliverable payload is destroyed by its sender";

    // Destroying the application runs on another thread so the test can see it block: it is still
    // waiting after 200 ms and ends only after the latch is released.
    auto ending = std::async(std::launch::async, [&] { application_.reset(); });
    EXPECT_EQ(ending.wait_for(200ms), std::future_status::timeout)
        << "the destructor waits for the worker";
    release.count_down();
    EXPECT_EQ(ending.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ran.load());
}

TEST_F(HostApplicationTest, StreamDecisionIsAnsweredOrAbandoned) {
    std::atomic<int> decided{0};
    std::latch hold(1);
    // Replaces the fixture's decision, so probes get 1 without running probe_; OnMainThread is not
    // used in this test.
    environment_.decideStreamRequest = [&](StreamRequest& request) -> std::int64_t {
        if (request.receiverName == kProbe) {
            return 1;
        }
        ++decided;
        if (request.receiverName == "slow") {
            hold.wait();
        }
        request.captureOutput = "HDMI-1";
        return 2;
    };
    Start(kShowNormal);

    StreamRequest request;
    request.capabilityQuery = true;
    StreamRequest answered;
    // The decision's changes to the request are copied back into answered.
    EXPECT_EQ(application_->SendStreamRequest(request, 4000ms, &answered), 2);
    EXPECT_EQ(answered.captureOutput, "HDMI-1");

    // The main thread is held by a slow decision: the next asker gives up, and the main
    // thread later drops its request instead of deciding it.
    StreamRequest slow;
    slow.receiverName = "slow";
    auto first = std::async(std::launch::async,
                            [&] { return application_->SendStreamRequest(slow, 4000ms); });
    // The second decision is the slow request, now holding the application's thread.
    ASSERT_TRUE(Eventually([&] { return decided.load() == 2; }));
    // Gives up after 100 ms while the thread is held. The count staying at 2 afterwards shows the
    // abandoned request was dropped, not decided later.
    EXPECT_EQ(application_->SendStreamRequest(request, 100ms), std::nullopt);
    hold.count_down();
    EXPECT_EQ(first.get(), 2);
    Command(kTrayCommandExit);
    EXPECT_EQ(Finish(), 0);
    EXPECT_EQ(decided.load(), 2);
    EXPECT_EQ(application_->SendStreamRequest(request, 100ms), std::nullopt)
        << "a window that is gone answers nothing";
}

TEST_F(HostApplicationTest, ReceiverRequestsAreDecidedOnTheMainThread) {
    // K7M2 is the code the window shows; dev-2 has B8SY stored as its paired code.
    settings_.WriteString("AccessCode", "K7M2");
    StorePairedCode(settings_, "dev-2", "B8SY");
    settings_.WriteString("CaptureRegionOutput", "DP-1");
    settings_.WriteDword("CaptureRegionWidth", 1280);
    settings_.WriteDword("CaptureRegionHeight", 720);
    Start(kShowHide);
    auto request = [](std::string code, std::string id, std::string mode = "desktop") {
        StreamRequest r;
        r.peerAddress = "10.0.0.2";
        r.receiverName = "TV";
        r.receiverId = std::move(id);
        r.accessCode = std::move(code);
        r.launchMode = std::move(mode);
        return r;
    };
    struct Case {
        const char* name;
        StreamRequest request;
        std::int64_t decision;
        const char* status;
    };
    // An accepted request starts the cast to the receiver at once; here it stops at the
    // network check, which saw the acceptance in the status line.
    const Case cases[] = {
        {"no receiver id", request("K7M2", ""), 3, "Ready to connect to a receiver."},
        {"leading zero game", request("K7M2", "dev-1", "steam_game:0570"), 4, nullptr},
        {"game id too large", request("K7M2", "dev-1", "steam_game:4294967296"), 4, nullptr},
        {"unknown mode", request("K7M2", "dev-1", "browser"), 4, nullptr},
        {"wrong code", request("ZZZZ", "dev-1"), 2,
         "Request from TV is waiting for the correct device code."},
        {"shown code, lower case with a hyphen", request("k7-m2", "dev-1"), 1,
         "Streaming request accepted from TV."},
        {"stored code of this receiver", request("b8sy", "dev-2"), 1,
         "Streaming request accepted from TV."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before each request, so the check after it sees only a cast that this request
        // started.
        const std::size_t casts = OnMainThread([this] { return castTargets_.size(); });
        EXPECT_EQ(application_->SendStreamRequest(c.request, 4000ms), c.decision);
        const auto [targets, status] =
            OnMainThread([this] { return std::make_pair(castTargets_, statusAtCast_); });
        // Cases decided 1 must have added exactly one cast target; the network check then leaves
        // kNoNetwork in the status line.
        if (c.decision == 1) {
            ASSERT_EQ(targets.size(), casts + 1) << "an accepted request starts the cast";
            EXPECT_EQ(targets.back(), "10.0.0.2");
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(ControlText(1009), kNoNetwork);
        } else {
            EXPECT_EQ(targets.size(), casts);
            if (c.status != nullptr) {
                EXPECT_EQ(ControlText(1009), c.status);
            }
        }
    }
    // The network that is not ready is also said in a warning.
    EXPECT_EQ(OnMainThread([this] {
                  auto& dialogs = application_->hostUi()->dialogs();
                  return application_->runtime()->scene().At(dialogs.message().caption).text;
              }),
              "Local network is not ready");
    OnMainThread([this] { return application_->hostUi()->dialogs().CloseTop(); });
    // An accepted code is remembered for the receiver and shown in the window.
    EXPECT_EQ(ReadPairedCode(settings_, "dev-1"), "K7M2");
    EXPECT_EQ(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "B8SY");
    const auto rows = OnMainThread([this] { return application_->hostUi()->receivers().rows(); });
    EXPECT_EQ(rows, (std::vector<std::string>{"TV  \xC2\xB7  10.0.0.2"}))
        << "both requests came from one address: the entry follows the newest device";

    StreamRequest query;
    query.capabilityQuery = true;
    StreamRequest answered;
    // Answered with the area's monitor, because the area's width and height are set.
    EXPECT_EQ(application_->SendStreamRequest(query, 4000ms, &answered), 1);
    EXPECT_EQ(answered.captureOutput, "DP-1");

    // A stream already running on the engine: busy.
    std::filesystem::create_directories(environment_.engineDataDirectory);
    // A running stream in the engine's status file makes the same accepted request get 3.
    test::WriteFileText(environment_.engineDataDirectory / "status.json",
                        R"({"state":"streaming","message":""})");
    EXPECT_EQ(application_->SendStreamRequest(request("K7M2", "dev-1"), 4000ms), 3);
}

TEST_F(HostApplicationTest, IdentityReviewTrustsOrRefusesAndShowsThePinnedCode) {
    Start(kShowHide);
    const auto& dataDirectory = environment_.engineDataDirectory;
    // Two 64-character fingerprints; FormatIdentityCode turns each into the code the sheets are
    // searched for.
    const std::string first(64, 'a');
    const std::string second(64, 'b');
    StreamRequest request;
    request.peerAddress = "10.0.0.5";
    request.receiverName = "Den TV";
    request.receiverId = "dev-9";
    struct Sheet {
        std::string caption;
        std::string text;
    };
    auto sheet = [this] {
        return OnMainThread([this] {
            auto& dialogs = application_->hostUi()->dialogs();
            const auto& scene = application_->runtime()->scene();
            return dialogs.messageOpen() ? Sheet{scene.At(dialogs.message().caption).text,
                                                 scene.At(dialogs.message().text).text}
                                         : Sheet{};
        });
    };
    // Trust activates the sheet's accept node; refusal closes the sheet.
    auto answer = [this](bool trust) {
        OnMainThread([this, trust] {
            auto& dialogs = application_->hostUi()->dialogs();
            return trust ? application_->runtime()->scene().Activate(dialogs.message().accept)
                         : dialogs.CloseTop();
        });
    };

    // A receiver never seen: its review, trusted, saves it and adds it to the list.
    ASSERT_TRUE(application_->PostIdentityChange(
        ReceiverIdentityChange("10.0.0.5", "", first, "dev-9", ReadEpoch(dataDirectory)), request));
    Sheet shown = sheet();
    EXPECT_EQ(shown.caption, "Trust this device?");
    EXPECT_NE(shown.text.find("Den TV"), std::string::npos);
    EXPECT_NE(shown.text.find(FormatIdentityCode(first)), std::string::npos);
    EXPECT_TRUE(Visible()) << "the review brings the window to the front";
    // Trusted, the receiver's request goes on as a cast, which here needs the code first.
    networkReady_ = true;
    answer(true);
    EXPECT_EQ(OnMainThread([this] { return statusAtCast_; }),
              "TV identity saved. Continuing connection.");
    EXPECT_EQ(OnMainThread([this] { return castTargets_; }),
              (std::vector<std::string>{"10.0.0.5"}));
    EXPECT_EQ(ControlText(1009),
              "Enter the complete 4-character code from ORU Stream on the receiver.");
    EXPECT_NO_THROW(VerifyReceiverIdentity(dataDirectory, "10.0.0.5", first, "dev-9"));
    EXPECT_EQ(OnMainThread([this] { return application_->hostUi()->receivers().rows(); }),
              (std::vector<std::string>{"Den TV  \xC2\xB7  10.0.0.5"}));

    // The pairing check shows the code pinned for the selected receiver.
    Command(1041);
    shown = sheet();
    EXPECT_EQ(shown.caption, "Pairing");
    EXPECT_NE(shown.text.find(FormatIdentityCode(first)), std::string::npos);
    answer(false);

    // A changed key: the review says so, and cancelling it refuses the new key.
    ASSERT_TRUE(application_->PostIdentityChange(
        ReceiverIdentityChange("10.0.0.5", first, second, "dev-9", ReadEpoch(dataDirectory)),
        request));
    EXPECT_EQ(sheet().caption, "Device identity changed");
    answer(false);
    EXPECT_TRUE(IsIdentityDenied(dataDirectory, second));
    EXPECT_THROW(VerifyReceiverIdentity(dataDirectory, "10.0.0.5", second, "dev-9"),
                 ReceiverIdentityChange);
}

TEST_F(HostApplicationTest, PairingShowsWhyTheStoreCannotBeReadAndTheHostGoesOn) {
    settings_.WriteString("SavedReceivers", "Den TV\t10.0.0.5\tdev-9");
    settings_.WriteString("TvAddress", "10.0.0.5");
    const auto epoch = environment_.engineDataDirectory / kDeviceAccessFolder / kEpochFileName;
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    // Both cases make the epoch unreadable, one by emptying it and one by replacing it with a
    // folder.
    const Case cases[] = {
        {"empty epoch file", [&] { test::WriteFileText(epoch, ""); }},
        {"epoch that is a folder", [&] { std::filesystem::create_directories(epoch); }},
    };
    Start(kShowHide);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is created again for each case, and everything is removed after it, so each
        // case starts from the same state.
        std::filesystem::create_directories(epoch.parent_path());
        c.damage();
        Command(1041);
        const auto [caption, text] = MessageShown();
        EXPECT_EQ(caption, "Pairing");
        EXPECT_NE(text.find("Den TV"), std::string::npos) << text;
        EXPECT_NE(text.find("Invalid device authorization state"), std::string::npos) << text;
        CloseMessage();
        std::filesystem::remove_all(epoch);
    }
    EXPECT_FALSE(Finished()) << "the Host is still running";
}

TEST_F(HostApplicationTest, PairingShowsThisPcsCodeFirstThenTheReceiversPinnedCode) {
    settings_.WriteString("SavedReceivers", "Den TV\t10.0.0.5\tdev-9");
    settings_.WriteString("TvAddress", "10.0.0.5");
    const auto& dataDirectory = environment_.engineDataDirectory;
    const std::string pinned(64, 'c');
    Start(kShowHide);
    // This PC's part: the computer name, the instructions and its own code.
    const std::string own = PairingViewBody(dataDirectory);
    ASSERT_NE(own.find(FormatIdentityCode(OwnFingerprint(dataDirectory))), std::string::npos);

    Command(1041);
    EXPECT_EQ(MessageShown(), std::make_pair(std::string("Pairing"), own))
        << "nothing pinned for the receiver yet";
    CloseMessage();

    // Pins a receiver identity directly, as an accepted review would.
    AcceptReceiverIdentity(dataDirectory, ReceiverIdentityChange("10.0.0.5", "", pinned, "dev-9",
                                                                 ReadEpoch(dataDirectory)));
    Command(1041);
    EXPECT_EQ(MessageShown().second,
              own + "\n\nDen TV\nDevice identity code (SHA-256)\n" + FormatIdentityCode(pinned));
    CloseMessage();

    // An identity that cannot be loaded: its reason is all the dialog says.
    test::WriteFileText(dataDirectory / kTlsIdentityFileName, "not a key");
    Command(1041);
    EXPECT_EQ(MessageShown(),
              std::make_pair(std::string("Pairing"), std::string("Cannot load TLS identity")));
}

TEST_F(HostApplicationTest, SearchResultsMergeIntoTheSavedReceivers) {
    // Entries are one line each, as name, address and device id separated by tabs; Box has no id.
    settings_.WriteString("SavedReceivers", "Den TV\t10.0.0.5\tdev-9\nBox\t10.0.0.6\t");
    settings_.WriteString("TvAddress", "10.0.0.6");
    Start(kShowHide);
    auto result = std::make_unique<HostTaskResult>();
    result->kind = kTaskFindReceivers;
    result->succeeded = true;
    result->message = "2 receivers found. Select one from the list.";
    result->search = ReceiverSearchResult{
        .success = true,
        .message = result->message,
        .selectedAddress = "10.0.0.7",
        .selectedName = "Den TV",
        .receivers = {{"Den TV", "10.0.0.7", "dev-9"}, {"Kitchen", "10.0.0.8", "dev-4"}}};
    ASSERT_TRUE(application_->Post(kTaskResultMessage, std::move(result)));
    EXPECT_EQ(ControlText(1009), "2 receivers found. Select one from the list.");
    const auto [rows, selected] = OnMainThread([this] {
        const auto& picker = application_->hostUi()->receivers();
        return std::make_pair(picker.rows(), picker.selected());
    });
    // The known device moved to its new address; the selection stayed where the user left it.
    EXPECT_EQ(rows,
              (std::vector<std::string>{"Den TV  \xC2\xB7  10.0.0.7", "Box  \xC2\xB7  10.0.0.6",
                                        "Kitchen  \xC2\xB7  10.0.0.8"}));
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(settings_.ReadString("SavedReceivers", ""),
              "Den TV\t10.0.0.7\tdev-9\nBox\t10.0.0.6\t\nKitchen\t10.0.0.8\tdev-4");
}

TEST_F(HostApplicationTest, TheEngineStatusDrivesTheWindowEachSecond) {
    Start(kShowHide);
    std::filesystem::create_directories(environment_.engineDataDirectory);
    // Written again while waiting: the start-up clears a status an earlier run left.
    EXPECT_TRUE(Eventually([&] {
        test::WriteFileText(environment_.engineDataDirectory / "status.json",
                            R"({"state":"error","message":"Encoder failed"})");
        return ControlText(1010) == "ENGINE ERROR";
    }));
    EXPECT_EQ(ControlText(1009), "Encoder failed");
}

TEST_F(HostApplicationTest, WhileStreamingTheBadgeShowsAndTheSettingsAreLocked) {
    Start(kShowHide);
    std::filesystem::create_directories(environment_.engineDataDirectory);
    const auto status = environment_.engineDataDirectory / "status.json";
    // badge is the streaming badge; find and codeBox are whether controls 1006 and 1100 are
    // active, that is, whether they take input.
    struct Seen {
        bool badge = false;
        std::string badgeText;
        bool find = false;
        bool codeBox = false;
    };
    auto seen = [this] {
        return OnMainThread([this] {
            const auto* ui = application_->hostUi();
            const auto& scene = application_->runtime()->scene();
            const auto& badge = scene.At(ui->NodeOf(screens::HostUiPart::StreamBadge));
            return Seen{badge.visible, badge.text, scene.IsActive(ui->NodeOf(1006), true),
                        scene.IsActive(ui->NodeOf(1100), true)};
        });
    };
    // Written again while waiting: the start-up clears a status an earlier run left.
    ASSERT_TRUE(Eventually([&] {
        test::WriteFileText(status, R"({"state":"streaming","width":1920,"height":1080})");
        return seen().badge;
    }));
    Seen streaming = seen();
    EXPECT_EQ(streaming.badgeText, "\xE2\x97\x8F  STREAMING");
    EXPECT_FALSE(streaming.find);
    EXPECT_FALSE(streaming.codeBox);

    // Reconnecting hides the badge but still keeps control 1100 inactive; only "ready" releases
    // both controls.
    test::WriteFileText(status, R"({"state":"reconnecting"})");
    ASSERT_TRUE(Eventually([&] { return !seen().badge; }));
    EXPECT_FALSE(seen().codeBox) << "still locked while the receiver reconnects";

    test::WriteFileText(status, R"({"state":"ready"})");
    ASSERT_TRUE(Eventually([&] { return seen().codeBox; }));
    EXPECT_TRUE(seen().find);
}

// Without an engine, a tick whose files did not change does nothing: it neither draws nor
// puts an unchanged status back over what the window shows since. A status or an autostart
// entry that changes is still taken up at the next tick.
TEST_F(HostApplicationTest, AnIdleTickWithoutAnEngineDrawsAndReadsNothing) {
    std::filesystem::create_directories(environment_.engineDataDirectory);
    std::filesystem::create_directories(platform::AutostartEntryPath().parent_path());
    Start(kShowNormal);
    // Once the loop answers, the start-up's removal of an earlier status is behind us.
    ControlText(1009);
    test::WriteFileText(environment_.engineDataDirectory / "status.json",
                        R"({"state":"error","message":"Encoder failed"})");
    ASSERT_TRUE(Eventually([&] { return ControlText(1009) == "Encoder failed"; }));
    // The frame count is taken only after the status, the hint and the first gamepad look have all
    // been shown, so nothing that is still pending can draw later.
    Command(1005, 5);  // the receiver field's hint replaces the status line
    ASSERT_EQ(ControlText(1009), "Manual receiver IP address");
    // The first background look at the gamepad driver has been shown; the next ones find
    // nothing new.
    ASSERT_TRUE(Eventually([&] {
        return OnMainThread([this] {
                   auto* ui = application_->hostUi();
                   return application_->runtime()
                       ->scene()
                       .At(ui->NodeOf(screens::HostUiPart::GamepadState))
                       .text;
               })
            .starts_with("DRIVER GAMEPAD");
    }));
    const auto frames = OnMainThread([this] { return window_.load()->framesPresented(); });

    auto startChecked = [&] {
        for (const auto& item : TrayMenu()) {
            if (item.id == kTrayCommandStartWithWindows) {
                return item.checked;
            }
        }
        return false;
    };
    // Two ticks that each saw only the autostart entry change.
    ASSERT_TRUE(platform::WriteAutostartEntry(appDir_.path() / "oru-stream-host"));
    ASSERT_TRUE(Eventually(startChecked));
    ASSERT_TRUE(platform::RemoveAutostartEntry());
    ASSERT_TRUE(Eventually([&] { return !startChecked(); }));
    EXPECT_EQ(ControlText(1009), "Manual receiver IP address");
    EXPECT_EQ(OnMainThread([this] { return window_.load()->framesPresented(); }), frames);

    // A changed status is still read and drawn, so the frame count rises.
    test::WriteFileText(environment_.engineDataDirectory / "status.json",
                        R"({"state":"error","message":"Capture lost"})");
    EXPECT_TRUE(Eventually([&] { return ControlText(1009) == "Capture lost"; }));
    EXPECT_GT(OnMainThread([this] { return window_.load()->framesPresented(); }), frames);
}

TEST_F(HostApplicationTest, TheEncoderProbeShowsTheVendorOfTheEncoder) {
    // ORU_FAKE_ENGINE is a path given to the build; the copy sits where the Host looks for its
    // engine.
    std::filesystem::copy_file(ORU_FAKE_ENGINE, appDir_.path() / "oru-engine-host");
    Start(kShowHide);
    // The stand-in engine reports an NVENC encoder.
    EXPECT_TRUE(Eventually([&] {
        return OnMainThread([this] { return application_->hostUi()->encoderVendor(); }) ==
               screens::EncoderVendor::Nvidia;
    }));
}

// The gamepad support over stand-ins: no device node and no rule (nothing installed), a setup
// program beside the Host that this build trusts, and an elevation program that records how it
// was run and exits as the test says.
class HostGamepadTest : public HostApplicationTest {
  protected:
    // The setup script sits in appDir_'s gamepad folder and its digest is the only one trusted.
    // The device node and rule file in gamepadDir_ are never created here, and the elevation
    // program is a script that records its arguments.
    HostGamepadTest() {
        namespace fs = std::filesystem;
        fs::create_directories(setup_.parent_path());
        test::WriteFileText(setup_, "#!/bin/sh\nexit 0\n");
        fs::permissions(setup_, fs::perms::owner_all);
        GamepadSystem& gamepad = environment_.gamepad;
        gamepad.deviceNode = gamepadDir_.path() / "uinput";
        gamepad.ruleFile = gamepadDir_.path() / "70-oru-gamepad.rules";
        gamepad.elevationProgram = gamepadDir_.path() / "pkexec";
        gamepad.appDirectory = appDir_.path();
        gamepad.trustedDigests = {LowerHex(Sha256(*test::ReadFileText(setup_)))};
        // The looks at the driver after an install follow one another at once.
        gamepad.sleep = [](std::chrono::milliseconds) {};
        ElevationExits(0);
    }
    // printf '%s\n' "$@" writes each argument on its own line, so a run as "<setup> install"
    // leaves "<setup>\ninstall\n" in the record; the script then exits with code.
    void ElevationExits(int code) {
        const auto program = environment_.gamepad.elevationProgram;
        test::WriteFileText(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                         elevationRecord().string() + "'\nexit " +
                                         std::to_string(code) + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    std::filesystem::path elevationRecord() const { return gamepadDir_.path() / "record"; }
    std::string GamepadLine() {
        return OnMainThread([this] {
            auto* ui = application_->hostUi();
            return application_->runtime()
                ->scene()
                .At(ui->NodeOf(screens::HostUiPart::GamepadState))
                .text;
        });
    }
    bool SetupEnabled() {
        return OnMainThread([this] {
            auto* ui = application_->hostUi();
            return application_->runtime()
                ->scene()
                .At(ui->NodeOf(screens::command::kGamepadSetup))
                .enabled;
        });
    }
    // The description's JSON carries the gamepad report, and the tests search it for status
    // fields.
    std::string Description() {
        return ComposeHostDescription(
            HostDescription{.state = "available", .gamepadDriver = application_->GamepadReport()});
    }
    // The first background look at the driver has been shown.
    void AwaitFirstLook() {
        // Both the on-screen line and the description must show the first look's result before a
        // test acts.
        ASSERT_TRUE(Eventually([&] {
            return GamepadLine() == "DRIVER GAMEPAD\r\nGamepad support is not installed." &&
                   Description().find(R"("status":"not_installed")") != std::string::npos;
        }));
    }

    test::TempDir gamepadDir_;
    std::filesystem::path setup_ = appDir_.path() / "gamepad" / "oru-gamepad-setup";
};

TEST_F(HostGamepadTest, AnInstallerWhoseChecksumDiffersIsNeverStarted) {
    // A trusted list that does not contain the setup's digest: the command refuses at once, starts
    // no worker, and the elevation program never runs.
    environment_.gamepad.trustedDigests = {std::string(64, '0')};
    Start(kShowNormal);
    ASSERT_TRUE(SetupEnabled());
    Command(screens::command::kGamepadSetup);
    EXPECT_EQ(GamepadLine(), "DRIVER GAMEPAD\r\nThe ViGEmBus installer signature is not trusted.");
    EXPECT_EQ(application_->pendingWorkers(), 0);
    EXPECT_FALSE(std::filesystem::exists(elevationRecord()));
}

TEST_F(HostGamepadTest, ADismissedAuthenticationChangesNothingElse) {
    // Exit 126 from the elevation program is reported as a cancelled installation, and nothing
    // else changes.
    ElevationExits(126);
    Start(kShowNormal);
    AwaitFirstLook();
    const std::string before = Description();
    Command(screens::command::kGamepadSetup);
    ASSERT_TRUE(Eventually(
        [&] { return GamepadLine() == "DRIVER GAMEPAD\r\nGamepad installation canceled."; }));
    EXPECT_EQ(test::ReadFileText(elevationRecord()), setup_.string() + "\ninstall\n");
    EXPECT_EQ(ControlText(screens::command::kStatus), "Gamepad installation canceled.");
    EXPECT_EQ(Description(), before);
    EXPECT_FALSE(application_->GamepadReport().installNeedsRestart);
    EXPECT_FALSE(application_->GamepadAvailable());
    EXPECT_TRUE(SetupEnabled()) << "the user may try again";
}

TEST_F(HostGamepadTest, AnInstallThatGivesAccessShowsTheDriverReady) {
    // As the setup program does: the session's user may now open the device node.
    const auto node = environment_.gamepad.deviceNode;
    // Overwrites the script so that it creates the device node and makes it writable, as a setup
    // that grants access would.
    test::WriteFileText(
        environment_.gamepad.elevationProgram,
        "#!/bin/sh\n: > '" + node.string() + "'\nchmod 666 '" + node.string() + "'\nexit 0\n");
    Start(kShowNormal);
    AwaitFirstLook();
    Command(screens::command::kGamepadSetup);
    ASSERT_TRUE(Eventually(
        [&] { return GamepadLine() == "DRIVER GAMEPAD\r\nuinput ready · up to 4 players."; }));
    EXPECT_EQ(ControlText(screens::command::kStatus), "Gamepad installation complete.");
    EXPECT_EQ(ControlText(screens::command::kGamepadSetup), "Gamepad setup / test");
    EXPECT_TRUE(SetupEnabled());
    EXPECT_TRUE(OnMainThread([this] { return application_->GamepadAvailable(); }));
    EXPECT_NE(Description().find(R"("installed":true,)"), std::string::npos);
    EXPECT_TRUE(Description().ends_with(R"("status":"ready"}})")) << Description();
}

TEST_F(HostGamepadTest, AnInstallNeedingARestartIsShownAndReportedAsSuch) {
    // "exit 3010" of an installer, as the exit status carries it.
    ElevationExits(3010 & 0xFF);
    Start(kShowNormal);
    AwaitFirstLook();
    // From the diagnostics window, as from the main window.
    Command(1017);
    Command(screens::command::kGamepadTest);
    ASSERT_TRUE(Eventually([&] {
        return GamepadLine() == "DRIVER GAMEPAD\r\nDriver installed · Windows restart required.";
    }));
    EXPECT_EQ(ControlText(screens::command::kGamepadSetup), "RESTART REQUIRED");
    EXPECT_FALSE(SetupEnabled());
    EXPECT_TRUE(
        Description().ends_with(R"("gamepadDriver":{"name":"uinput","installed":true,"version":"",)"
                                R"("status":"restart_required"}})"))
        << Description();
    // The setup action knows the driver waits for a restart; nothing is started again.
    std::filesystem::remove(elevationRecord());
    Command(screens::command::kGamepadTest);
    EXPECT_EQ(
        OnMainThread([this] {
            auto& dialogs = application_->diagnosticsUi()->dialogs();
            return application_->diagnosticsRuntime()->scene().At(dialogs.message().text).text;
        }),
        "Driver installed · Windows restart required.");
    EXPECT_EQ(application_->pendingWorkers(), 0);
    EXPECT_FALSE(std::filesystem::exists(elevationRecord()));
}

TEST_F(HostGamepadTest, TheGamepadLineFollowsTheLanguageAtOnce) {
    Start(kShowNormal);
    AwaitFirstLook();
    Command(kCommandLanguageIndonesian);
    EXPECT_EQ(GamepadLine(), "DRIVER GAMEPAD\r\nDukungan gamepad belum terpasang.");
    Command(kCommandLanguageEnglish);
    EXPECT_EQ(GamepadLine(), "DRIVER GAMEPAD\r\nGamepad support is not installed.");
}

TEST_F(HostGamepadTest, TheSeparateBackendIsExplainedNotInstalled) {
    // With this backend the setup command explains instead of installing; no elevation runs.
    settings_.WriteString("GamepadBackend", "virtualhid");
    Start(kShowNormal);
    Command(screens::command::kGamepadSetup);
    const auto [caption, text] = MessageShown();
    EXPECT_EQ(caption, "ORU Stream gamepad support");
    EXPECT_EQ(text, std::string(Text("virtualhid_help")) + "\n\n" + Text("virtualhid_setup"));
    EXPECT_FALSE(std::filesystem::exists(elevationRecord()));
}

TEST_F(HostGamepadTest, InstalledSupportIsRemovedOnlyAfterAYes) {
    // A node this process may open, and our rule: the support is installed and ready.
    test::WriteFileText(environment_.gamepad.deviceNode, "");
    std::filesystem::permissions(environment_.gamepad.deviceNode, std::filesystem::perms::all);
    test::WriteFileText(environment_.gamepad.ruleFile, "KERNEL==\"uinput\"\n");
    Start(kShowNormal);
    auto answer = [&](bool accept) {
        OnMainThread([&] {
            auto& dialogs = application_->hostUi()->dialogs();
            return application_->runtime()->scene().Activate(accept ? dialogs.message().accept
                                                                    : dialogs.message().reject);
        });
    };
    // Runs "No" first and "Yes" second, so the removal happens only on the last pass.
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "Yes" : "No");
        Command(screens::command::kGamepadSetup);
        const auto [caption, text] = MessageShown();
        EXPECT_EQ(caption, "ORU Stream gamepad support");
        EXPECT_TRUE(text.starts_with("Gamepad support is installed on this PC.\n\nDriver: uinput "))
            << text;
        // Accepts the first sheet, which opens the confirmation sheet; there, reject has the
        // focus.
        answer(true);  // "Uninstall support"
        EXPECT_EQ(MessageShown().first, "Uninstall gamepad support");
        // "No" holds the focus, so a stray Enter removes nothing.
        EXPECT_EQ(OnMainThread([&] { return application_->runtime()->scene().focus(); }),
                  OnMainThread([&] { return application_->hostUi()->dialogs().message().reject; }));
        answer(confirm);
        if (!confirm) {
            EXPECT_EQ(MessageShown().first, "");
            EXPECT_FALSE(std::filesystem::exists(elevationRecord()));
        }
    }
    ASSERT_TRUE(Eventually([&] {
        return MessageShown() ==
               std::make_pair(std::string("Uninstall gamepad support"),
                              std::string("Gamepad support removed successfully."));
    }));
    // The setup ran through the elevation program with "uninstall".
    EXPECT_EQ(test::ReadFileText(elevationRecord()), setup_.string() + "\nuninstall\n");
}

// The stand-in engine beside the Host, recording every run's arguments.
class HostEngineTest : public HostApplicationTest {
  protected:
    HostEngineTest() {
        std::filesystem::copy_file(ORU_FAKE_ENGINE, appDir_.path() / "oru-engine-host");
    }

    // The arguments of every stream the engine was started for, in order.
    std::vector<std::vector<std::string>> StreamRuns() const {
        std::vector<std::vector<std::string>> runs;
        const std::string text = test::ReadFileText(recordFile()).value_or("");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            auto run = SplitCommandLine(text.substr(start, end - start));
            if (!run.empty() && run.front() == "--status-file") {
                runs.push_back(std::move(run));
            }
        }
        return runs;
    }
    // "(absent)" when the switch is missing or is the last argument.
    static std::string ValueAfter(const std::vector<std::string>& run, std::string_view name) {
        const auto found = std::find(run.begin(), run.end(), name);
        return found == run.end() || found + 1 == run.end() ? "(absent)" : *(found + 1);
    }
    static bool Has(const std::vector<std::string>& run, std::string_view name) {
        return std::find(run.begin(), run.end(), name) != run.end();
    }
    std::filesystem::path recordFile() const { return appDir_.path() / "record.txt"; }

    test::ScopedEnv record_{"ORU_FAKE_ENGINE_RECORD", recordFile().string()};
    // A nullopt value clears the variable for the test, so settings from the outer environment do
    // not reach the engine.
    test::ScopedEnv scenario_{"ORU_FAKE_ENGINE_SCENARIO", std::nullopt};
    test::ScopedEnv misbehave_{"ORU_FAKE_ENGINE_MISBEHAVE", std::nullopt};
    // Longer than the supervisor's 100 ms look at the status, so that "ready" is seen.
    test::ScopedEnv step_{"ORU_FAKE_ENGINE_STEP_MS", "300"};
};

TEST_F(HostEngineTest, TheEngineFollowsTheSettingsTheStoreWrote) {
    settings_.WriteString("AccessCode", "K7M2");
    settings_.WriteDword("AudioMuted", 1);
    settings_.WriteDword("ShowCursor", 1);
    settings_.WriteDword("SteamAudio", 1);
    settings_.WriteString("GamepadBackend", "vigem");
    settings_.WriteString("GamepadProfile", "ds4");
    Start(kShowHide);
    ASSERT_EQ(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "K7M2");

    // As a cast's worker launches it.
    EngineStreamSettings stream;
    EngineSupervisor& engine = application_->engine();
    // Launched directly, as a cast's worker does; the arguments come from the settings the store
    // holds.
    ASSERT_TRUE(engine.LaunchEngine(stream, false, "desktop")) << engine.LastEngineError();
    ASSERT_EQ(StreamRuns().size(), 1U);
    const auto run = StreamRuns().back();
    EXPECT_EQ(ValueAfter(run, "--gamepad-backend"), "vigem");
    EXPECT_EQ(ValueAfter(run, "--gamepad-profile"), "ds4");
    EXPECT_TRUE(Has(run, "--audio-muted"));
    EXPECT_TRUE(Has(run, "--show-cursor"));
    EXPECT_EQ(test::ReadFileText(environment_.engineDataDirectory / "control.json"),
              R"({"audioVolume":1.0,"audioMuted":true,"showCursor":true})");
    EXPECT_TRUE(engine.IsSteamRouteActive()) << "the stream's sound goes to Steam's speakers";

    // A setting changed since is part of the signature: the same request starts the engine
    // again, now without the cursor.
    settings_.WriteDword("ShowCursor", 0);
    // The changed setting alters the launch signature, so the same request starts a new run.
    ASSERT_TRUE(engine.LaunchEngine(stream, false, "desktop")) << engine.LastEngineError();
    ASSERT_EQ(StreamRuns().size(), 2U);
    EXPECT_FALSE(Has(StreamRuns().back(), "--show-cursor"));
    EXPECT_TRUE(Has(StreamRuns().back(), "--audio-muted"));
}

// The encoder probe, a receiver's capability query and the stream all capture the monitor
// chosen as the source, or the area's monitor while an area is set. A saved monitor the desktop
// no longer has gives way to the first; without a desktop the automatic monitor names none.
TEST_F(HostEngineTest, TheChosenMonitorIsCapturedUnlessAnAreaIsSet) {
    std::optional<test::TestXServer> server = test::TestXServer::StartXvfb();
    ASSERT_TRUE(server.has_value()) << "Xvfb did not start";
    struct Case {
        const char* name;
        bool desktop;
        const char* monitor;
        const char* areaMonitor;
        std::uint32_t areaWidth;
        const char* captured;
    };
    // Xvfb's one monitor is "screen".
    const Case cases[] = {
        {"monitor chosen, area cleared", true, "screen", "DP-1", 0, "screen"},
        {"area on another monitor", true, "screen", "DP-1", 1280, "DP-1"},
        {"monitor gone", true, "HDMI-2", "", 0, "screen"},
        {"nothing chosen, no desktop", false, "", "", 0, ""},
    };
    settings_.WriteString("AccessCode", "K7M2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unset for the case without a desktop, so the Host finds no monitor to name.
        test::ScopedEnv desktop("DISPLAY",
                                c.desktop ? std::optional(server->display()) : std::nullopt);
        // Cleared for each case, so the first record line is the probe of this case's start.
        std::filesystem::remove(recordFile());
        settings_.WriteString("CaptureOutput", c.monitor);
        settings_.WriteString("CaptureRegionOutput", c.areaMonitor);
        settings_.WriteDword("CaptureRegionX", 64);
        settings_.WriteDword("CaptureRegionY", 32);
        settings_.WriteDword("CaptureRegionWidth", c.areaWidth);
        settings_.WriteDword("CaptureRegionHeight", 720);
        window_ = nullptr;
        Start(kShowHide);
        const std::vector<std::string> display =
            *c.captured == '\0' ? std::vector<std::string>{}
                                : std::vector<std::string>{"--capture-output", c.captured};

        // The probe runs at the first tick; its display comes last.
        std::vector<std::string> probe;
        ASSERT_TRUE(Eventually([&] {
            const std::string text = test::ReadFileText(recordFile()).value_or("");
            probe = SplitCommandLine(text.substr(0, text.find('\n')));
            return !probe.empty();
        }));
        // After its first five arguments, the probe's remaining ones must be exactly the display
        // switch, or nothing.
        EXPECT_EQ(std::vector<std::string>(probe.begin() + 5, probe.end()), display);

        StreamRequest query;
        query.capabilityQuery = true;
        StreamRequest answered;
        EXPECT_EQ(application_->SendStreamRequest(query, 4000ms, &answered), 1);
        EXPECT_EQ(answered.captureOutput, c.captured);

        EngineStreamSettings stream;
        OnMainThread([&] {
            application_->FillCaptureSource(stream);
            return 0;
        });
        EngineSupervisor& engine = application_->engine();
        ASSERT_TRUE(engine.LaunchEngine(stream, false, "desktop")) << engine.LastEngineError();
        const auto run = StreamRuns().back();
        // Skips "--session-token" and its value; everything after it is the source's switches and
        // "--fixed-bitrate".
        const auto source = std::find(run.begin(), run.end(), "--session-token") + 2;
        std::vector<std::string> expected = display;
        // An area width of 0 means no area, so only the monitor switch is expected.
        if (c.areaWidth != 0) {
            expected.insert(expected.end(), {"--capture-x", "64", "--capture-y", "32",
                                             "--capture-width", "1280", "--capture-height", "720"});
        }
        expected.emplace_back("--fixed-bitrate");
        EXPECT_EQ(std::vector<std::string>(source, run.end()), expected);

        Command(kTrayCommandExit);
        EXPECT_EQ(Finish(), 0);
        application_.reset();
    }
}

// An engine that reports "stopped" yet still runs is stopped by the poll: on a worker, while
// the window goes on answering, and only once however many seconds the stop takes.
TEST_F(HostEngineTest, ThePollStopsTheStreamOnAWorkerOnlyOnce) {
    settings_.WriteString("AccessCode", "K7M2");
    Start(kShowHide);
    ASSERT_EQ(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "K7M2");
    // The encoder probe of the first tick is over.
    ASSERT_TRUE(Eventually([&] {
        return std::filesystem::exists(recordFile()) && application_->pendingWorkers() == 0;
    }));
    // The engine ignores its stop event: it is waited for 3 s, then ended.
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,stopped");
    test::ScopedEnv misbehave("ORU_FAKE_ENGINE_MISBEHAVE", "ignore-stop");
    EngineSupervisor& engine = application_->engine();
    ASSERT_TRUE(engine.LaunchEngine({}, false, "desktop")) << engine.LastEngineError();

    ASSERT_TRUE(Eventually([&] { return ControlText(1008) == "STOPPING\xE2\x80\xA6"; }));
    EXPECT_EQ(ControlText(1009), "Stopping streaming\xE2\x80\xA6");
    // The highest worker count seen while polling for the end of the stop must be one.
    std::int32_t mostWorkers = 0;
    EXPECT_TRUE(Eventually([&] {
        mostWorkers = std::max(mostWorkers, application_->pendingWorkers());
        return ControlText(1009) == "Streaming dihentikan.";
    }));
    EXPECT_EQ(mostWorkers, 1) << "the polls during the stop start no second one";
    EXPECT_EQ(ControlText(1008), "Stop streaming");
    EXPECT_FALSE(engine.IsEngineRunning());
}

// The stand-in engine streams to a receiver that cannot keep up: the stability test started
// from the diagnostics window fails after five of its samples and stops the stream.
TEST_F(HostEngineTest, StabilityTestWithAnUnstableReceiverStopsTheStream) {
    // A receiver on loopback that no longer listens: the stop cannot tell it, and still ends
    // the engine here.
    settings_.WriteString("SavedReceivers", "Test TV\t127.0.0.1\t");
    // Port 1 on loopback is expected to refuse, so the stop cannot reach the receiver; the engine
    // ends anyway.
    settings_.WriteString("TvAddress", "127.0.0.1");
    // The saved entry has no device id, so its code is stored under "address:" plus the address.
    StorePairedCode(settings_, "address:127.0.0.1", "K7M2");
    environment_.receiverControlPort = 1;
    Start(kShowHide);
    ASSERT_TRUE(Eventually([&] {
        return std::filesystem::exists(recordFile()) && application_->pendingWorkers() == 0;
    }));
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,streaming");
    test::ScopedEnv receiver("ORU_FAKE_ENGINE_RECEIVER", "unstable");
    EngineSupervisor& engine = application_->engine();
    ASSERT_TRUE(engine.LaunchEngine({}, false, "desktop")) << engine.LastEngineError();
    ASSERT_TRUE(Eventually([&] { return ControlText(1010) == Text("host_ui_streaming"); }));
    Command(1017);
    Command(1015);
    auto diagnosticsStatus = [this] {
        return OnMainThread([this] {
            const auto* ui = application_->diagnosticsUi();
            return application_->diagnosticsRuntime()->scene().At(ui->status()).text;
        });
    };
    EXPECT_EQ(diagnosticsStatus(), "Stability test started. Use moving content for 3 minutes.");
    ASSERT_TRUE(Eventually(
        [&] {
            return diagnosticsStatus() ==
                   "The profile was unstable during testing. ORU Stream returned to Automatic "
                   "mode.";
        },
        20s));
    EXPECT_TRUE(Eventually([&] { return !engine.IsEngineRunning(); }));
}

TEST_F(HostApplicationTest, RunReturnsOneWithoutAWindowOrItsImages) {
    struct Case {
        const char* name;
        bool window;
        const char* missing;
    };
    for (const Case& c : {Case{"no display", false, ""}, Case{"no logo", true, "HOST_LOGO"},
                          Case{"no wordmark", true, "ANDROID_WORDMARK"}}) {
        SCOPED_TRACE(c.name);
        windowAvailable_ = c.window;
        missingResource_ = c.missing;
        // Built on the test thread and run directly, without Start: Run returns 1 before any loop,
        // when the window cannot be made or a named image is missing.
        HostApplication application(settings_, nullptr, environment_);
        EXPECT_EQ(application.Run(kShowNormal), 1);
    }
}

TEST_F(HostApplicationTest, StartWithWindowsToggleWritesTheEntryAndChecksTheMenu) {
    Start(kShowNormal);
    auto startItem = [&] {
        for (const auto& item : TrayMenu()) {
            if (item.id == kTrayCommandStartWithWindows) {
                return item;
            }
        }
        return platform::TrayMenuItem{};
    };
    EXPECT_FALSE(startItem().checked);
    TrayMenuItem(kTrayCommandStartWithWindows);
    ASSERT_TRUE(Eventually([&] { return startItem().checked; }));
    EXPECT_TRUE(platform::IsAutostartEntryPresent());
    EXPECT_EQ(settings_.ReadDword("StartWithWindows", kAbsentDword), 1u);
    TrayMenuItem(kTrayCommandStartWithWindows);
    ASSERT_TRUE(Eventually([&] { return !startItem().checked; }));
    EXPECT_FALSE(platform::IsAutostartEntryPresent());

    // A file where the autostart folder belongs: the entry cannot be written.
    std::filesystem::remove_all(platform::AutostartEntryPath().parent_path());
    // A file where the autostart folder should be makes writing the entry fail; the status line
    // says so and the item stays unchecked.
    test::WriteFileText(platform::AutostartEntryPath().parent_path(), "in the way");
    TrayMenuItem(kTrayCommandStartWithWindows);
    EXPECT_EQ(ControlText(1009), "Could not update Start with Windows for this account.");
    EXPECT_FALSE(startItem().checked);
}

TEST_F(HostApplicationTest, NoticesAndPadlinkReportWhatIsMissing) {
    struct Case {
        const char* name;
        int command;
        std::function<void(const std::filesystem::path&)> prepare;
        const char* status;
    };
    // Cases run in this order on one app directory: the first two see no padlink file, and only
    // the third creates one, readable but not executable.
    const Case cases[] = {
        {"notices missing", kTrayCommandNotices, [](const std::filesystem::path&) {},
         "Third-party software notices were not found."},
        {"padlink missing", 1018, [](const std::filesystem::path&) {},
         "ORU Padlink is not installed. Install the latest ORU Stream Host package."},
        {"padlink not a program", 1018,
         [](const std::filesystem::path& dir) {
             test::WriteFileText(dir / "oru-padlink", "not a program");
             std::filesystem::permissions(dir / "oru-padlink", std::filesystem::perms::owner_read);
         },
         "Unable to open ORU Padlink."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(appDir_.path());
        window_ = nullptr;
        Start(kShowHide);
        Command(c.command);
        EXPECT_EQ(ControlText(1009), c.status);
        const auto actions = window_.load()->Actions();
        EXPECT_NE(std::find(actions.begin(), actions.end(), "raise"), actions.end())
            << "the window comes to the front to show the message";
        Command(kTrayCommandExit);
        EXPECT_EQ(Finish(), 0);
        application_.reset();
    }
}

TEST_F(HostApplicationTest, PadlinkStartsBesideTheHost) {
    const auto marker = appDir_.path() / "started";
    // The script writes its marker beside itself, found through dirname "$0".
    test::WriteFileText(appDir_.path() / "oru-padlink",
                        "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n");
    std::filesystem::permissions(appDir_.path() / "oru-padlink", std::filesystem::perms::owner_all);
    Start(kShowNormal);
    Command(1018);
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(ControlText(1009), "Ready to connect to a receiver.");
}

// ORU Padlink (its stand-in, installed beside the Host) queries the Host over the bridge and
// asks it to stream to one of the saved receivers.
TEST_F(HostApplicationTest, PadlinkSeesTheSavedReceiversAndPicksOne) {
    settings_.WriteString("SavedReceivers", "Den TV\t10.0.0.5\tdev-9\nBox\t10.0.0.6\t");
    settings_.WriteString("TvAddress", "10.0.0.6");
    const auto padlink = appDir_.path() / "oru-padlink";
    std::filesystem::copy_file(ORU_PADLINK_SIM, padlink);
    environment_.runPadlinkBridge = true;
    Start(kShowHide);
    const auto socket = OnMainThread([this] { return application_->padlinkSocketPath(); });
    ASSERT_FALSE(socket.empty());
    const auto ask = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--socket", socket.string()});
        auto run = platform::RunWithLimits(
            padlink, arguments,
            {.timeout = 10s, .outputLimit = 64 * 1024, .readSize = 4096, .pollInterval = 10ms});
        EXPECT_TRUE(run.started && run.exitCode == 0) << run.output;
        return run.output;
    };

    const std::string status = ask({"status", "--request", "7"});
    EXPECT_NE(status.find("result 1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("reply destination=Box\n"), std::string::npos) << status;
    EXPECT_NE(status.find("reply receiver=Den TV|10.0.0.5|dev-9\n"), std::string::npos) << status;
    EXPECT_NE(status.find("reply receiver=Box|10.0.0.6|\n"), std::string::npos) << status;

    // A receiver the Host no longer has.
    EXPECT_NE(ask({"record", "--kind", "3", "--receiver", "Attic,10.0.0.9,", "--linger-ms", "3000"})
                  .find("result 1"),
              std::string::npos);
    EXPECT_TRUE(Eventually([&] {
        return ControlText(1009) ==
               "Destination changed. Refresh the receiver list in ORU Padlink.";
    }));
    // A saved one: it becomes the destination and the window comes up.
    EXPECT_NE(
        ask({"record", "--kind", "3", "--receiver", "Den TV,10.0.0.5,dev-9", "--linger-ms", "3000"})
            .find("result 1"),
        std::string::npos);
    EXPECT_TRUE(Eventually([&] {
        return OnMainThread([this] { return application_->hostUi()->receivers().selected(); }) == 0;
    }));
    EXPECT_TRUE(Visible());
    EXPECT_EQ(settings_.ReadString("TvAddress", ""), "10.0.0.5");
    EXPECT_EQ(OnMainThread([this] { return castTargets_; }), (std::vector<std::string>{"10.0.0.5"}))
        << "ORU Padlink's choice starts a cast to it";
    EXPECT_NE(ask({"status"}).find("reply destination=Den TV\n"), std::string::npos);
}

// What a cast from the window is made of, against the receiver simulator over loopback and
// the stand-in engine in the test's app directory.
class HostCastTest : public HostApplicationTest {
  protected:
    HostCastTest() {
        std::filesystem::copy_file(ORU_FAKE_ENGINE, appDir_.path() / "oru-engine-host");
        std::filesystem::create_directories(environment_.engineDataDirectory);
        test::WriteFileText(environment_.engineDataDirectory / "encoder-settings.ini",
                            "[video]\nencoder=auto\n");
        networkReady_ = true;
    }

    // A receiver at 127.0.0.1 whose routes are the default receiver's with `routes` instead,
    // trusted as a user would after the review, saved and selected in the window.
    test::SimulatorProcess& StartReceiver(const std::string& routes = "") {
        // Each route answers only with token K7M2 except info and automatic pairing, which returns
        // the code as "k7-m2".
        const std::string capabilities =
            R"("GET /v1/capabilities": {"requireToken": "K7M2", "responses": [{"body": )"
            R"({"streamSettings": )" +
            std::string(kSettings) +
            R"(, "display": {"maxRefreshRate": 60.0, "hdr10Display": false},)"
            R"( "sessionRefreshRate": 60.0, "h264": {"p1080_60": true}}}]})";
        const std::string scenario =
            R"({"receiver": {"product": "ORU Stream Receiver", "protocolVersion": 2},)"
            R"("routes": {"GET /v1/info": [{"body": {"product": "ORU Stream Receiver", "protocolVersion": 2,)"
            R"( "device": "Sim TV", "deviceId": "sim-cast-1", "requiresConnectionCode": false}}],)"
            R"("POST /v1/pair/automatic": [{"body": {"accessCode": "k7-m2"}}],)" +
            capabilities +
            R"(,"GET /v1/status": {"requireToken": "K7M2", "responses": [{"session": true}]},)"
            R"("POST /v1/oru-cast": {"requireToken": "K7M2", "responses": [{"session": true}]},)"
            R"("POST /v1/stop": {"requireToken": "K7M2", "responses": [{"session": true}]})" +
            (routes.empty() ? "" : ",") + routes + "}}";
        // A route given twice: the last one counts, so `routes` replace the defaults.
        const auto folder = folders_.root() / ("receiver" + std::to_string(++receivers_));
        std::filesystem::create_directories(folder);
        test::WriteFileText(folder / "scenario.json", scenario);
        simulator_ =
            std::make_unique<test::SimulatorProcess>(folder, folder / "scenario.json", true);
        EXPECT_NE(simulator_->port(), 0) << "the receiver simulator did not start";
        environment_.receiverControlPort = simulator_->port();
        ControlClientContext context(settings_, environment_.engineDataDirectory);
        context.port = simulator_->port();
        // Asks the simulator once through the control client and accepts whatever identity change
        // comes back, as the user's review would. Requests() therefore leaves this call out.
        const ControlResponse pinned = SendControlRequest(
            context, ControlRequest{.address = "127.0.0.1", .method = "GET", .path = "/v1/trust"});
        if (pinned.hasIdentityChange) {
            AcceptReceiverIdentity(environment_.engineDataDirectory, pinned.identityChange);
        }
        settings_.WriteString("SavedReceivers", "Den\t127.0.0.1\t");
        settings_.WriteString("TvAddress", "127.0.0.1");
        return *simulator_;
    }

    // The requests the receiver got after the trust step: "POST /v1/oru-cast" and the body.
    std::vector<std::pair<std::string, std::string>> Requests() const {
        std::vector<std::pair<std::string, std::string>> calls;
        // Each record line is a JSON object; its method, path and body fields are read by name.
        for (const std::string& line : simulator_->RecordLines()) {
            if (JsonFieldText(line, "path") != "/v1/trust") {
                calls.emplace_back(
                    JsonFieldText(line, "method") + " " + JsonFieldText(line, "path"),
                    JsonFieldText(line, "body"));
            }
        }
        return calls;
    }
    bool Received(std::string_view call) const {
        const auto calls = Requests();
        return std::any_of(calls.begin(), calls.end(),
                           [&](const auto& request) { return request.first == call; });
    }
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        for (const auto& request : Requests()) {
            calls.push_back(request.first);
        }
        return calls;
    }

    // The cast body expected exactly, field by field. The transport token is the engine's session
    // token, so this is only valid once the engine has run.
    std::string ExpectedBody() {
        return R"({"hostAddress":"127.0.0.1","port":48300,"scalingMode":"fit",)"
               R"("mouseMode":"desktopAbsolute","clientId":")" +
               settings_.GetHostClientId() + R"(","hostName":")" +
               std::string(CastHostName(platform::ComputerName().value_or(""))) +
               R"(","touchControlMode":"directTouch","gamepadAvailable":false,)"
               R"("width":1920,"height":1080,"fps":60,"hdr":false,"pcSettings":)" +
               std::string(kSettings) + R"(,"hostPlatform":"windows","transportToken":")" +
               EngineArgument("--session-token") + R"(","requestTakeover":false})";
    }

    // A switch's value in the stand-in engine's last stream run.
    std::string EngineArgument(std::string_view name) const {
        // Takes the last record line holding "--session-token", which is the latest stream run.
        // The value after name is returned, or "(absent)" when there is no run or no such switch.
        const auto record = test::ReadFileText(engineRecord_);
        std::string last;
        std::istringstream lines(record.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("--session-token") != std::string::npos) {
                last = line;
            }
        }
        const std::vector<std::string> run = SplitCommandLine(last);
        for (std::size_t i = 0; i + 1 < run.size(); ++i) {
            if (run[i] == name) {
                return run[i + 1];
            }
        }
        return "(absent)";
    }
    bool EngineLaunched() const { return EngineArgument("--session-token") != "(absent)"; }

    static constexpr const char* kSettings =
        R"({"width":1920,"height":1080,"fps":60,"bitrate":20,"automaticBitrate":false,)"
        R"("codec":"auto","framePacing":"balanced","hdr":false,"touchscreenTrackpad":false,)"
        R"("audioChannels":2,"unlockFps":false,"fullRange":false,"stretch":false,)"
        R"("playAudioOnPc":false,"desktopMouse":true})";

    test::ScopedEnv source_{"ORU_SOURCE_DIR", ORU_TEST_SOURCE_DIR};
    std::filesystem::path engineRecord_ = folders_.root() / "engine-runs.txt";
    test::ScopedEnv record_{"ORU_FAKE_ENGINE_RECORD", engineRecord_.string()};
    test::ScopedEnv scenario_{"ORU_FAKE_ENGINE_SCENARIO", std::nullopt};
    test::ScopedEnv misbehave_{"ORU_FAKE_ENGINE_MISBEHAVE", std::nullopt};
    test::ScopedEnv step_{"ORU_FAKE_ENGINE_STEP_MS", "300"};
    std::unique_ptr<test::SimulatorProcess> simulator_;
    int receivers_ = 0;
};

// Results of connects, as the window gets them: only the newest one for the receiver still
// selected counts.
TEST_F(HostCastTest, ConnectResultsApplyOnlyToTheNewestRequestForTheSelection) {
    settings_.WriteString("SavedReceivers", "Den\t10.0.0.5\tdev-9");
    settings_.WriteString("TvAddress", "10.0.0.5");
    Start(kShowHide);
    const std::string ready = ControlText(1009);
    auto post = [this](ConnectResult connect) {
        auto result = std::make_unique<HostTaskResult>();
        result->kind = kTaskPair;
        result->succeeded = connect.success;
        result->message = connect.message;
        result->connect = std::move(connect);
        ASSERT_TRUE(application_->Post(kTaskResultMessage, std::move(result)));
    };
    auto codeVisible = [this] {
        return OnMainThread([this] { return application_->hostUi()->codeVisible(); });
    };
    // Read on the application's thread before any result is posted.
    const std::uint64_t generation =
        OnMainThread([this] { return application_->connectGeneration(); });

    // Late: an older generation, or another receiver than the one now selected.
    post({.success = true,
          .address = "10.0.0.5",
          .name = "Stale",
          .token = "ABCD",
          .generation = generation + 1});
    post({.success = true,
          .address = "10.0.0.7",
          .name = "Other",
          .token = "ABCD",
          .generation = generation});
    EXPECT_EQ(ControlText(1009), ready);
    EXPECT_EQ(ReadPairedCode(settings_, "dev-9"), "");

    // A cast's connect refused by the code: the code field shows; a receiver needing none
    // hides it.
    post({.success = false,
          .message = Text("host_message_40"),
          .address = "10.0.0.5",
          .requiresCode = true,
          .generation = generation,
          .cast = true});
    EXPECT_EQ(ControlText(1009), "Receiver code does not match. Check the code on the device.");
    EXPECT_TRUE(codeVisible());
    post({.success = false,
          .message = "Receiver connection timed out",
          .address = "10.0.0.5",
          .requiresCode = false,
          .generation = generation,
          .cast = true});
    EXPECT_FALSE(codeVisible());

    // Success: the receiver's name, its working code shown and remembered, and the hint that
    // the TV keeps the settings.
    post({.success = true,
          .address = "10.0.0.5",
          .name = "Living Room",
          .token = "B8SY",
          .generation = generation});
    EXPECT_EQ(ControlText(1009), "Living Room - " + std::string(Text("stream_managed_tv")));
    EXPECT_EQ(ReadPairedCode(settings_, "dev-9"), "B8SY");
    EXPECT_EQ(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "B8SY");
    EXPECT_EQ(OnMainThread([this] { return application_->hostUi()->receivers().rows(); }),
              (std::vector<std::string>{"Living Room  \xC2\xB7  10.0.0.5"}));
}

// Start: the connect with the receiver's own code, then the cast; Stop: the receiver is told
// and the engine ends.
TEST_F(HostCastTest, StartCastsToTheSelectedReceiverAndStopEndsBothSides) {
    StartReceiver();
    Start(kShowHide);
    // The control's own text returns to normal once the cast has started, as checked below.
    Command(1007);
    ASSERT_TRUE(Eventually([&] { return Received("POST /v1/oru-cast"); }, 20s));
    EXPECT_TRUE(Eventually(
        [&] { return ControlText(1009) == "Streaming is starting on the receiver."; }, 10s));
    EXPECT_TRUE(application_->engineRunning());
    // The window's connect reads info, pairs automatically and reads capabilities; the cast then
    // reads info, capabilities and status again before the cast request.
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{
                  "GET /v1/info", "POST /v1/pair/automatic", "GET /v1/capabilities", "GET /v1/info",
                  "GET /v1/capabilities", "GET /v1/status", "POST /v1/oru-cast"}));
    EXPECT_EQ(Requests().back().second, ExpectedBody());
    // The receiver's code, normalized, is the window's and remembered for it (the entry has
    // no device identifier: by its address).
    EXPECT_EQ(ReadPairedCode(settings_, "address:127.0.0.1"), "K7M2");
    EXPECT_EQ(ControlText(1007), "Start streaming") << "the start button reads as usual again";

    // The stop tells the receiver with this Host's client id and ends the engine.
    Command(1008);
    EXPECT_TRUE(Eventually([&] { return ControlText(1009) == "Streaming dihentikan."; }, 10s));
    EXPECT_EQ(Requests().back(),
              std::make_pair(std::string("POST /v1/stop"),
                             R"({"clientId":")" + settings_.GetHostClientId() + R"("})"));
    EXPECT_FALSE(application_->engineRunning());
    EXPECT_EQ(ControlText(1008), "Stop streaming");
}

TEST_F(HostCastTest, TheCastOffersGamepadsOnceTheDriverIsReady) {
    // A device node this process may open, and the stand-in engine, whose probe finds the
    // configured backend working.
    const auto node = folders_.root() / "uinput";
    test::WriteFileText(node, "");
    std::filesystem::permissions(node, std::filesystem::perms::all);
    environment_.gamepad.deviceNode = node;
    environment_.gamepad.engine = appDir_.path() / "oru-engine-host";
    StartReceiver();
    Start(kShowHide);
    ASSERT_TRUE(Eventually(
        [&] { return OnMainThread([this] { return application_->GamepadAvailable(); }); }));
    Command(1007);
    ASSERT_TRUE(Eventually([&] { return Received("POST /v1/oru-cast"); }, 20s));
    std::string expected = ExpectedBody();
    const std::string offered = R"("gamepadAvailable":false)";
    // The body differs from the default only in the gamepad flag.
    expected.replace(expected.find(offered), offered.size(), R"("gamepadAvailable":true)");
    EXPECT_EQ(Requests().back().second, expected);
}

// A receiver's "startCast", accepted, reaches "/v1/oru-cast" with nobody touching the window;
// while that stream starts, the next request hears "busy".
TEST_F(HostCastTest, AcceptedReceiverRequestCastsWithoutAClick) {
    StartReceiver();
    Start(kShowHide);
    StreamRequest request;
    request.peerAddress = "127.0.0.1";
    request.receiverName = "Sim TV";
    request.receiverId = "sim-cast-1";
    request.accessCode = "K7M2";
    request.launchMode = "desktop";
    // The request brings its own code and confirmation, so no pairing call comes before
    // capabilities.
    request.autoPairConfirmed = true;
    EXPECT_EQ(application_->SendStreamRequest(request, 4000ms), 1);
    // Answered 3 while the first request's stream is still starting.
    EXPECT_EQ(application_->SendStreamRequest(request, 4000ms), 3);
    ASSERT_TRUE(Eventually([&] { return Received("POST /v1/oru-cast"); }, 20s));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/info", "GET /v1/capabilities",
                                                 "GET /v1/status", "POST /v1/oru-cast"}));
    EXPECT_EQ(Requests().back().second, ExpectedBody());
    EXPECT_TRUE(Eventually([&] { return application_->engineRunning(); }));
}

// What a receiver answers wrongly ends the cast with a line that says so, before any engine.
TEST_F(HostCastTest, BadReceiverAnswersGiveAClearStatusAndNoEngine) {
    struct Case {
        const char* name;
        std::string capabilities;
        std::string status;
    };
    const Case cases[] = {
        {"truncated JSON",
         R"({"rawBody": "{\"streamSettings\":{\"width\":1920,\"height\":1080,\"fps\":60"})",
         Text("stream_invalid")},
        {"streamSettings not an object",
         R"({"body": {"streamSettings": "1080p60", "h264": {"p1080_60": true}}})",
         Text("stream_invalid")},
        {"over 4 MiB", R"({"oversize": 4194305, "oversizeIsTotal": true})",
         "Control response exceeds limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the capabilities route for each case; a new simulator, application and window
        // are used each time.
        StartReceiver(R"("GET /v1/capabilities": {"requireToken": "K7M2", "responses": [)" +
                      c.capabilities + "]}");
        window_ = nullptr;
        Start(kShowHide);
        Command(1007);
        EXPECT_TRUE(Eventually([&] { return ControlText(1009) == c.status; }, 20s))
            << ControlText(1009);
        EXPECT_TRUE(Eventually([&] { return ControlText(1007) == "Start streaming"; }));
        EXPECT_FALSE(Received("POST /v1/oru-cast"));
        EXPECT_FALSE(EngineLaunched());
        EXPECT_FALSE(application_->engineRunning());
        // The next request is not "busy": the start is over.
        StreamRequest query;
        query.receiverId = "sim-cast-1";
        query.launchMode = "browser";
        EXPECT_EQ(application_->SendStreamRequest(query, 4000ms), 4);
        Command(kTrayCommandExit);
        EXPECT_EQ(Finish(), 0);
        application_.reset();
        simulator_.reset();
    }
}

// A receiver another PC streams to: the window asks, with No as the default answer, and No
// ends the cast before anything else is sent or started.
TEST_F(HostCastTest, TakeoverQuestionDefaultsToNoAndNoStartsNothing) {
    // The replaced status route reports another client streaming, which leads to the takeover
    // question.
    StartReceiver(
        R"("GET /v1/status": [{"body": {"state": "streaming", "activeClientId": "other-pc",)"
        R"( "activeHost": "OFFICE-PC"}}])");
    Start(kShowHide);
    Command(1007);
    struct Question {
        std::string caption;
        std::string text;
        bool noFocused = false;
    };
    Question question;
    ASSERT_TRUE(Eventually(
        [&] {
            question = OnMainThread([this] {
                auto& dialogs = application_->hostUi()->dialogs();
                const auto& scene = application_->runtime()->scene();
                if (!dialogs.messageOpen()) {
                    return Question{};
                }
                return Question{scene.At(dialogs.message().caption).text,
                                scene.At(dialogs.message().text).text,
                                scene.focus() == dialogs.message().reject};
            });
            return !question.caption.empty();
        },
        20s));
    EXPECT_EQ(question.caption, "Receiver is in use");
    EXPECT_EQ(question.text,
              "Receiver is being used by OFFICE-PC.\r\n\r\nKirim permintaan mengambil alih? "
              "Pengguna di receiver harus menyetujuinya.");
    EXPECT_TRUE(question.noFocused) << "No is the default answer";
    EXPECT_TRUE(Visible()) << "the question brings the window to the front";
    // Closing the sheet answers No: the cast ends after the status call, with no cast request and
    // no engine.
    OnMainThread([this] { return application_->hostUi()->dialogs().CloseTop(); });
    EXPECT_TRUE(Eventually([&] { return ControlText(1009) == "Takeover request canceled."; }, 10s));
    EXPECT_EQ(Calls().back(), "GET /v1/status");
    EXPECT_FALSE(EngineLaunched());
}

// A question still open when the window goes counts as No: the cast ends without an engine
// and the application's end does not wait for an answer nobody can give.
TEST_F(HostCastTest, TakeoverQuestionOpenAsTheWindowClosesCountsAsNo) {
    StartReceiver(
        R"("GET /v1/status": [{"body": {"state": "starting", "activeHost": "OFFICE-PC"}}])");
    Start(kShowHide);
    Command(1007);
    ASSERT_TRUE(Eventually(
        [&] {
            return OnMainThread([this] { return application_->hostUi()->dialogs().messageOpen(); });
        },
        20s));
    // The question is still open when the loop is told to exit; Run still returns 0.
    Command(kTrayCommandExit);
    EXPECT_EQ(Finish(), 0);
    application_.reset();
    EXPECT_FALSE(EngineLaunched());
    EXPECT_FALSE(Received("POST /v1/oru-cast"));
}

// Revoking all device access while a stream runs ends it here, and a connect begun before
// the revocation no longer counts when its result comes.
TEST_F(HostCastTest, RevokingDeviceAccessEndsTheStreamAndOlderConnects) {
    StartReceiver();
    Start(kShowHide);
    Command(1007);
    ASSERT_TRUE(Eventually(
        [&] { return ControlText(1009) == "Streaming is starting on the receiver."; }, 20s));
    ASSERT_TRUE(application_->engineRunning());
    // Taken before the revocation, so the late result below carries a generation from before it.
    const std::uint64_t before = OnMainThread([this] { return application_->connectGeneration(); });

    OnMainThread([this] {
        application_->RevokeDeviceAccess();
        return 0;
    });
    const auto [caption, noFocused] = OnMainThread([this] {
        auto& dialogs = application_->hostUi()->dialogs();
        const auto& scene = application_->runtime()->scene();
        return std::make_pair(scene.At(dialogs.message().caption).text,
                              scene.focus() == dialogs.message().reject);
    });
    EXPECT_EQ(caption, "Revoke all device access?");
    EXPECT_TRUE(noFocused) << "a stray Enter does not revoke";
    OnMainThread([this] {
        auto& dialogs = application_->hostUi()->dialogs();
        return application_->runtime()->scene().Activate(dialogs.message().accept);
    });
    EXPECT_EQ(ControlText(1009), "All device access has been revoked.");
    EXPECT_FALSE(application_->engineRunning());
    // The epoch is written anew by the revocation and now reads back as 32 characters.
    EXPECT_EQ(ReadEpoch(environment_.engineDataDirectory).size(), 32U);

    auto late = std::make_unique<HostTaskResult>();
    late->kind = kTaskPair;
    late->succeeded = true;
    late->connect = ConnectResult{.success = true,
                                  .address = "127.0.0.1",
                                  .name = "Late",
                                  .token = "B8SY",
                                  .generation = before};
    // Arrives with the old generation, so neither the status line nor the code changes.
    ASSERT_TRUE(application_->Post(kTaskResultMessage, std::move(late)));
    EXPECT_EQ(ControlText(1009), "All device access has been revoked.");
    EXPECT_NE(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "B8SY");
}

// ORU Padlink picks a receiver: the Host casts to it; the ORU Padlink that started that cast
// may stop it, and only that one.
TEST_F(HostCastTest, PadlinkCastsToItsChoiceAndStopsOnlyItsOwnCast) {
    StartReceiver();
    settings_.WriteString("SavedReceivers", "Den\t127.0.0.1\t\nBox\t10.0.0.6\t");
    settings_.WriteString("TvAddress", "10.0.0.6");
    // The engine streams, so that the window is free for the next action.
    test::ScopedEnv streams{"ORU_FAKE_ENGINE_SCENARIO", "ready,streaming"};
    const auto padlink = appDir_.path() / "oru-padlink";
    std::filesystem::copy_file(ORU_PADLINK_SIM, padlink);
    environment_.runPadlinkBridge = true;
    Start(kShowHide);
    const auto socket = OnMainThread([this] { return application_->padlinkSocketPath(); });
    auto ask = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--socket", socket.string()});
        auto run = platform::RunWithLimits(
            padlink, arguments,
            {.timeout = 30s, .outputLimit = 64 * 1024, .readSize = 4096, .pollInterval = 10ms});
        EXPECT_TRUE(run.started && run.exitCode == 0) << run.output;
        return run.output;
    };
    // ORU Padlink casts and, once the stream runs, stops the cast it started.
    auto owner = std::async(std::launch::async, [&] {
        // Asks for a cast to "Den", then after 6000 ms asks to stop it, from the same process;
        // each step answers "result 1".
        return ask({"record", "--kind", "3", "--receiver", "Den,127.0.0.1,", "--then-kind", "4",
                    "--after-ms", "6000", "--linger-ms", "3000"});
    });
    ASSERT_TRUE(Eventually([&] { return Received("POST /v1/oru-cast"); }, 20s));
    EXPECT_TRUE(Eventually([&] { return application_->engineRunning(); }));
    EXPECT_FALSE(Received("POST /v1/stop"));
    EXPECT_NE(owner.get().find("result 1\nresult 1\n"), std::string::npos);
    EXPECT_TRUE(Eventually([&] { return Received("POST /v1/stop"); }, 20s));
    EXPECT_TRUE(Eventually([&] { return !application_->engineRunning(); }, 10s));
    // One that started no cast may stop none.
    EXPECT_NE(ask({"record", "--kind", "4"}).find("result 0\n"), std::string::npos);
}

// While a cast starts and while a stop runs, the window says so: the buttons' own texts, the
// status lines, the receiver controls held.
TEST_F(HostCastTest, TheWindowShowsTheStartAndTheStopWhileTheyRun) {
    // Info and stop are each delayed 1500 ms, so the intermediate texts stay on screen long enough
    // to be read.
    StartReceiver(R"("GET /v1/info": [{"delayMs": 1500, "body": {"product": "ORU Stream Receiver",)"
                  R"( "protocolVersion": 2, "device": "Sim TV", "deviceId": "sim-cast-1"}}],)"
                  R"("POST /v1/stop": {"requireToken": "K7M2", "responses": [{"delayMs": 1500,)"
                  R"( "session": true}]})");
    Start(kShowHide);
    auto enabled = [this](int id) {
        return OnMainThread([this, id] {
            return application_->runtime()->scene().At(application_->hostUi()->NodeOf(id)).enabled;
        });
    };
    Command(1007);
    EXPECT_EQ(ControlText(1007), "CONNECTING\xE2\x80\xA6");
    EXPECT_EQ(ControlText(1009), "Reading capabilities of Den");
    EXPECT_FALSE(enabled(1006));
    EXPECT_FALSE(enabled(1005));
    EXPECT_TRUE(Eventually(
        [&] { return ControlText(1009) == "Connecting ORU Stream to receiver\xE2\x80\xA6"; }, 10s));
    EXPECT_EQ(ControlText(1007), "CONNECTING\xE2\x80\xA6");
    ASSERT_TRUE(Eventually(
        [&] { return ControlText(1009) == "Streaming is starting on the receiver."; }, 20s));
    EXPECT_EQ(ControlText(1007), "Start streaming");
    EXPECT_TRUE(enabled(1006));

    // The tray's "Stop streaming" is the window's.
    TrayMenuItem(kTrayCommandStop);
    EXPECT_TRUE(Eventually([&] { return ControlText(1008) == "STOPPING\xE2\x80\xA6"; }));
    EXPECT_EQ(ControlText(1009), "Stopping streaming\xE2\x80\xA6");
    EXPECT_TRUE(Eventually([&] { return ControlText(1009) == "Streaming dihentikan."; }, 10s));
    EXPECT_EQ(ControlText(1008), "Stop streaming");
}

// Choosing a saved receiver reads it in the background; a quality change of the running
// stream casts again without a new connect, with the token of the engine that streams.
TEST_F(HostCastTest, ChoosingAReceiverReadsItAndAQualityChangeCastsAgain) {
    StartReceiver();
    Start(kShowHide);
    // Notification 1 on the receiver field selects the saved receiver, which starts a background
    // read with no stream.
    Command(1005, 1);
    EXPECT_EQ(ControlText(1009), "Reading capabilities of Den");
    EXPECT_TRUE(Eventually(
        [&] { return ControlText(1009) == "Den - " + std::string(Text("stream_managed_tv")); }));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/info", "POST /v1/pair/automatic",
                                                 "GET /v1/capabilities"}));
    EXPECT_FALSE(EngineLaunched()) << "reading a receiver starts no stream";

    Command(1007);
    ASSERT_TRUE(Eventually(
        [&] { return ControlText(1009) == "Streaming is starting on the receiver."; }, 20s));
    // Only the calls made after this point belong to the quality change: info, capabilities,
    // status and the cast, with no pairing.
    const std::size_t before = Calls().size();
    OnMainThread([this] {
        application_->ChangeQuality();
        return 0;
    });
    EXPECT_EQ(ControlText(1009), "Changing quality");
    EXPECT_TRUE(Eventually(
        [&] {
            return ControlText(1009) ==
                   "Quality changed to 1920\xC3\x97"
                   "1080 60 FPS \xC2\xB7 target 20 Mbps.";
        },
        20s));
    const auto calls = Calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
        (std::vector<std::string>{"GET /v1/info", "GET /v1/capabilities", "GET /v1/status",
                                  "POST /v1/oru-cast"}));
    EXPECT_TRUE(application_->engineRunning());
    // The new cast carries the token of the engine now streaming.
    EXPECT_EQ(JsonFieldText(Requests().back().second, "transportToken"),
              EngineArgument("--session-token"));
}

// The engine takes its source at launch: choosing a window while streaming casts again to the
// same receiver with an engine that captures that window.
TEST_F(HostCastTest, ChoosingAnotherSourceWhileStreamingRestartsTheEngineOnIt) {
    std::optional<test::TestXServer> server = test::TestXServer::StartXvfb();
    ASSERT_TRUE(server.has_value()) << "Xvfb did not start";
    test::ScopedEnv display("DISPLAY", server->display());
    test::TestWindows windows(server->display());
    const std::uint32_t slides = windows.Open({.title = "Slides"});
    // Ready for the receiver, then streaming once it has connected.
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,streaming");
    // A 1500 ms step keeps each engine state long enough for the waits below.
    test::ScopedEnv step("ORU_FAKE_ENGINE_STEP_MS", "1500");
    StartReceiver();
    Start(kShowHide);
    Command(1007);
    ASSERT_TRUE(Eventually(
        [&] { return ControlText(1009) == "Streaming is starting on the receiver."; }, 20s));
    ASSERT_TRUE(Eventually(
        [&] {
            return JsonFieldText(
                       test::ReadFileText(environment_.engineDataDirectory / "status.json")
                           .value_or(""),
                       "state") == "streaming";
        },
        10s));
    EXPECT_EQ(EngineArgument("--capture-window"), "(absent)");
    auto casts = [this] {
        const auto calls = Calls();
        return std::count(calls.begin(), calls.end(), "POST /v1/oru-cast");
    };
    const auto castsBefore = casts();

    // Choosing the window while streaming starts a new engine with "--capture-window" and no
    // monitor, and sends one more cast to the same receiver.
    Choose("Window \xC2\xB7 Slides");
    ASSERT_TRUE(Eventually(
        [&] { return EngineArgument("--capture-window") == std::to_string(slides); }, 20s));
    EXPECT_EQ(EngineArgument("--capture-output"), "(absent)");
    EXPECT_TRUE(Eventually([&] { return casts() == castsBefore + 1; }, 20s))
        << "the same receiver is asked to play the new stream";
    EXPECT_EQ(JsonFieldText(Requests().back().second, "transportToken"),
              EngineArgument("--session-token"));
}

TEST_F(HostApplicationTest, CameraWindowOpensOnceChecksTheSavedPhonesAndAsksForAChoice) {
    // A saved phone that nothing answers for, on this machine's own loopback.
    settings_.WriteString("SavedReceivers", "Desk phone\t127.0.0.1\tphone-1");
    Start(kShowNormal);
    auto cameraItem = [&] {
        for (const auto& item : TrayMenu()) {
            if (item.id == 1027) {
                return item;
            }
        }
        return platform::TrayMenuItem{};
    };
    EXPECT_EQ(cameraItem().label, "Camera");
    EXPECT_TRUE(cameraItem().enabled);
    auto cameraWindows = [&] {
        std::lock_guard lock(windowsMutex_);
        return std::count_if(secondary_.begin(), secondary_.end(), [](auto* window) {
            return window->className() == "OruStreamCameraWindow" && window->IsVisible();
        });
    };
    // The command and the tray item both ask for the camera window, yet only one visible window is
    // made.
    Command(1027);
    TrayMenuItem(1027);
    ASSERT_TRUE(Eventually([&] { return cameraWindows() == 1; }));
    auto text = [&](int id) {
        return OnMainThread([this, id] {
            HostCamera* camera = application_->camera();
            return camera->runtime()->scene().At(camera->ui()->NodeOf(id)).text;
        });
    };
    EXPECT_TRUE(Eventually([&] {
        return text(screens::command::kCameraPhone) ==
               "Desk phone · 127.0.0.1 — Tidak dapat dihubungi";
    }));
    auto status = [&] {
        return OnMainThread([this] {
            HostCamera* camera = application_->camera();
            return camera->runtime()->scene().At(camera->ui()->status()).text;
        });
    };
    // Start without a chosen phone asks for one; the GPU choice flips its label.
    Command(screens::command::kCameraStart);
    EXPECT_EQ(status(), "Pilih perangkat Android terlebih dahulu.");
    Command(screens::command::kCameraGpu);
    EXPECT_EQ(text(screens::command::kCameraGpu), "GPU: Nonaktif (CPU)");
    // The chosen phone does not answer: the start says so and nothing is left running.
    Command(screens::command::kCameraPhone);
    Command(screens::command::kCameraStart);
    EXPECT_TRUE(Eventually([&] {
        return status() ==
               "ORU Stream belum dapat dihubungi. Periksa aplikasi dan jaringan Android.";
    }));
    EXPECT_FALSE(OnMainThread([this] { return application_->camera()->session().running(); }));
    EXPECT_EQ(cameraWindows(), 1);
}

// The advanced settings window, read and worked on the application's thread.
class HostSettingsTest : public HostEngineTest {
  protected:
    // -1 while the advanced window is not open.
    int AdvancedPage() {
        return OnMainThread([this] {
            auto* ui = application_->advancedUi();
            return ui != nullptr ? ui->page() : -1;
        });
    }
    // Chooses `value` in the row `key` as the user would in its list.
    static void Choose(screens::AdvancedSettingsUi& ui, std::string_view key,
                       std::string_view value) {
        // value() throws when the key is not a field; a missing choice fails the test without
        // choosing.
        const std::size_t field = ui.model().Find(key).value();
        const auto& choices = ui.model().fields()[field].choices;
        for (std::size_t i = 0; i < choices.size(); ++i) {
            if (choices[i].value == value) {
                ui.Choose(field, i);
                return;
            }
        }
        ADD_FAILURE() << key << " has no choice " << value;
    }
    // Counts every advanced window ever made, including closed ones, so reopening one after it
    // closed counts two.
    std::size_t AdvancedWindows() {
        std::lock_guard lock(windowsMutex_);
        return static_cast<std::size_t>(std::count(
            secondaryClasses_.begin(), secondaryClasses_.end(), "OruStreamAdvancedSettings"));
    }
};

TEST_F(HostSettingsTest, BothButtonsOpenOneWindowAndItsLanguageSwitchesTheHost) {
    Start(kShowNormal);
    Command(1016);
    EXPECT_EQ(AdvancedPage(), 0);
    // With the window already open, this command turns it to page 1 instead of opening a second
    // one.
    Command(1024);
    EXPECT_EQ(AdvancedPage(), 1) << "the open window turns to the audio page";
    EXPECT_EQ(AdvancedWindows(), 1U);
    EXPECT_TRUE(
        OnMainThread([this] { return application_->advancedRuntime()->window().IsVisible(); }));

    // The main window's language menu re-labels the open window.
    Command(kCommandLanguageIndonesian);
    EXPECT_EQ(OnMainThread([this] {
                  auto& ui = *application_->advancedUi();
                  const auto& scene = application_->advancedRuntime()->scene();
                  return application_->advancedRuntime()->window().title() + "|" +
                         scene.At(ui.TabNode(4)).text + "|" +
                         scene.At(ui.fieldNodes()[*ui.model().Find("AudioDeviceId")].label).text;
              }),
              "Pengaturan Lanjutan|Jaringan|Perangkat audio PC");
    EXPECT_EQ(OnMainThread([this] {
                  auto& ui = *application_->advancedUi();
                  return application_->advancedRuntime()
                      ->scene()
                      .At(ui.fieldNodes()[*ui.model().Find("Language")].control)
                      .text;
              }),
              "Bahasa Indonesia")
        << "the untouched language row follows the menu";

    EXPECT_TRUE(OnMainThread([this] {
        auto& ui = *application_->advancedUi();
        // Choice "2" stores "en"; saving applies the language and closes the window.
        Choose(ui, "Language", "2");
        return ui.Save();
    }));
    EXPECT_EQ(ControlText(1007), "Start streaming") << "the main window follows at once";
    EXPECT_EQ(settings_.ReadString("Language", ""), "en");
    EXPECT_EQ(LoadUiLanguage(), kUiLanguageEnglish);
    EXPECT_TRUE(Eventually(
        [&] { return OnMainThread([this] { return application_->advancedUi() == nullptr; }); }));

    Command(1016);
    EXPECT_EQ(OnMainThread([this] { return application_->advancedRuntime()->window().title(); }),
              "Advanced Settings");
    EXPECT_EQ(AdvancedWindows(), 2U);
}

// The readiness card names the output whose sound is streamed: the chosen one by its name
// from the start, the default one by "windows_20" once the settings window chose it.
TEST_F(HostSettingsTest, TheAudioLineNamesTheChosenOutput) {
    auto audioLine = [this] {
        return OnMainThread([this] {
            return application_->runtime()
                ->scene()
                .At(application_->hostUi()->NodeOf(screens::HostUiPart::AudioDevice))
                .text;
        });
    };
    // Saved before Start, so the line shows the device's name from the start.
    settings_.WriteString("AudioDeviceId", "sink.1");
    Start(kShowHide);
    EXPECT_TRUE(Eventually([&] { return audioLine() == "Speakers"; })) << audioLine();

    Command(1024);
    EXPECT_TRUE(OnMainThread([this] {
        auto& ui = *application_->advancedUi();
        Choose(ui, "AudioDeviceId", "default");
        return ui.Save();
    }));
    EXPECT_EQ(audioLine(), "Windows default (automatic)");
}

TEST_F(HostSettingsTest, AnUnreadableSettingsFileIsShownAndOpensNothing) {
    // An unknown option in the encoder settings file stops the window from opening and shows the
    // error instead.
    test::WriteFileText(environment_.engineDataDirectory / kEncoderSettingsFileName, "bogus=1\n");
    Start(kShowHide);
    Command(1016);
    EXPECT_EQ(MessageShown(), std::make_pair(std::string("ORU Stream Host"),
                                             std::string("Unknown encoder option: bogus")));
    EXPECT_TRUE(OnMainThread([this] { return application_->advancedUi() == nullptr; }));
    EXPECT_EQ(AdvancedWindows(), 0U);
}

// Speakers whose installation run does not succeed (this app directory has no Host to run
// it) stop the save with the installation's failure, before anything is written.
TEST_F(HostSettingsTest, SteamSpeakersThatAreMissingStopTheSave) {
    Start(kShowHide);
    Command(1024);
    const std::string status = OnMainThread([this] {
        auto& ui = *application_->advancedUi();
        // The install run cannot succeed here, so the save returns false and writes neither the
        // file nor either setting; reading with 7 as the default shows nothing was stored.
        Choose(ui, "SteamAudio", "1");
        Choose(ui, "AudioMuted", "1");
        const bool saved = ui.Save();
        return std::string(saved ? "saved|" : "kept|") +
               application_->advancedRuntime()->scene().At(ui.status()).text;
    });
    EXPECT_EQ(status,
              "kept|Steam audio installation did not complete. Check the Windows approval or "
              "restart requirement.");
    EXPECT_FALSE(
        std::filesystem::exists(environment_.engineDataDirectory / kEncoderSettingsFileName));
    EXPECT_EQ(settings_.ReadDword("SteamAudio", 7), 7U);
    EXPECT_EQ(settings_.ReadDword("AudioMuted", 7), 7U);
}

// With a sound server, turning "SteamAudio" on starts the Host's own install run (no
// elevation) and saves once the speakers are there.
TEST_F(HostSettingsTest, TurningSteamAudioOnInstallsTheSpeakersThroughTheInstallRun) {
    test::PrivateSoundServer sound;
    // The real Host program linked where the Host looks for itself, so its own install run can
    // execute.
    std::filesystem::create_symlink(ORU_HOST_PROGRAM, appDir_.path() / "oru-stream-host");
    environment_.openAudioServer = [] { return platform::OpenAudioServer(); };
    Start(kShowHide);
    Command(1024);
    EXPECT_TRUE(OnMainThread([this] {
        auto& ui = *application_->advancedUi();
        Choose(ui, "SteamAudio", "1");
        return ui.Save();
    }));
    EXPECT_EQ(sound.DescriptionOf("oru_steam_speakers"), "Steam Streaming Speakers");
    EXPECT_EQ(sound.DefaultSink(), "Speakers");
    EXPECT_EQ(settings_.ReadDword("SteamAudio", 7), 1U);
}

TEST_F(HostSettingsTest, TheNextLaunchReadsWhatTheWindowSaved) {
    const std::filesystem::path copy = appDir_.path() / "settings-copy.ini";
    test::ScopedEnv settingsCopy("ORU_FAKE_ENGINE_SETTINGS_COPY", copy.string());
    settings_.WriteString("AccessCode", "K7M2");
    Start(kShowHide);
    ASSERT_EQ(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "K7M2");
    Command(1016);
    EXPECT_TRUE(OnMainThread([this] {
        auto& ui = *application_->advancedUi();
        Choose(ui, "hevc_mode", "disabled");
        Choose(ui, "encoder", "amf");
        Choose(ui, "amd_rc", "cbr");
        return ui.Save();
    }));
    EngineSupervisor& engine = application_->engine();
    ASSERT_TRUE(engine.LaunchEngine({}, false, "desktop")) << engine.LastEngineError();
    const std::string launched = test::ReadFileText(copy).value_or("");
    EXPECT_NE(launched.find("\nhevc_mode=disabled\n"), std::string::npos) << launched;
    EXPECT_NE(launched.find("\namd_rc=cbr\n"), std::string::npos);
    EXPECT_TRUE(launched.starts_with("encoder=amf\n"));
    engine.StopEngine();
}

TEST_F(HostSettingsTest, RevokingForgetsBothReceiversStopsTheStreamAndReviewsAgain) {
    const auto& data = environment_.engineDataDirectory;
    struct Receiver {
        std::string name, address, id, fingerprint;
    };
    const Receiver receivers[] = {{"Den TV", "10.0.0.5", "tv-1", std::string(64, 'a')},
                                  {"Kitchen TV", "10.0.0.6", "tv-2", std::string(64, 'b')}};
    ReceiverList list(settings_);
    for (const Receiver& r : receivers) {
        // Verify throws for a receiver that is not yet trusted; accepting that change pins it, as
        // a review would.
        try {
            VerifyReceiverIdentity(data, r.address, r.fingerprint, r.id);
            FAIL() << "known before it was trusted";
        } catch (const ReceiverIdentityChange& change) {
            AcceptReceiverIdentity(data, change);
        }
        list.AddOrUpdate({r.name, r.address, r.id});
    }
    list.Save();
    settings_.WriteString("AccessCode", "K7M2");
    Start(kShowHide);
    ASSERT_EQ(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "K7M2");
    ASSERT_TRUE(Eventually([&] { return application_->pendingWorkers() == 0; }));
    test::ScopedEnv scenario("ORU_FAKE_ENGINE_SCENARIO", "ready,streaming");
    EngineSupervisor& engine = application_->engine();
    ASSERT_TRUE(engine.LaunchEngine({}, false, "desktop")) << engine.LastEngineError();

    const auto rows = OnMainThread([this] {
        // Opens the trusted-devices page on the application's thread and reads the text of each
        // row.
        application_->ShowAdvanced(screens::kTrustedDevicesPage);
        std::vector<std::string> shown;
        for (const auto node : application_->advancedUi()->trustedRows()) {
            shown.push_back(application_->advancedRuntime()->scene().At(node).text);
        }
        return shown;
    });
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0], "Den TV\ntv-1\nDevice identity code (SHA-256)\n" +
                           FormatIdentityCode(receivers[0].fingerprint));
    EXPECT_EQ(rows[1], "Kitchen TV\ntv-2\nDevice identity code (SHA-256)\n" +
                           FormatIdentityCode(receivers[1].fingerprint));

    const std::string status = OnMainThread([this] {
        auto& ui = *application_->advancedUi();
        // The confirmation is accepted at once; the row count after it shows the list is empty.
        ui.AskRevoke();
        auto& scene = application_->advancedRuntime()->scene();
        scene.Activate(ui.dialogs().message().accept);
        return scene.At(ui.status()).text + "|" + std::to_string(ui.trustedRows().size());
    });
    EXPECT_EQ(status, "All device access has been revoked.|0");
    EXPECT_TRUE(Eventually([&] { return !engine.IsEngineRunning(); }))
        << "the stream on the old trust ends";

    for (const Receiver& r : receivers) {
        SCOPED_TRACE(r.name);
        std::optional<ReceiverIdentityChange> change;
        // After the revocation each receiver is unknown again: Verify throws with an empty
        // previous fingerprint, which the window shows as a new review.
        try {
            VerifyReceiverIdentity(data, r.address, r.fingerprint, r.id);
        } catch (const ReceiverIdentityChange& raised) {
            change = raised;
        }
        ASSERT_TRUE(change.has_value()) << "unknown again";
        EXPECT_EQ(change->previousFingerprint, "");
        // As the control server hands a receiver's request to the window.
        StreamRequest request;
        request.peerAddress = r.address;
        request.receiverName = r.name;
        request.receiverId = r.id;
        ASSERT_TRUE(application_->PostIdentityChange(*change, request));
        const auto shown = MessageShown();
        EXPECT_EQ(shown.first, "Trust this device?");
        EXPECT_NE(shown.second.find(r.name), std::string::npos);
        EXPECT_NE(shown.second.find(FormatIdentityCode(r.fingerprint)), std::string::npos);
        CloseMessage();
    }
}

// The stream sources of a real X desktop, offered through the Host's window.
class HostSourcesTest : public HostApplicationTest {
  protected:
    HostSourcesTest() {
        // A desktop entry named "Sleeper" that runs sleep, found through XDG_DATA_DIRS.
        test::WriteFileText(entries_.path() / "applications" / "sleeper.desktop",
                            "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=sleep 5\n");
    }
    ~HostSourcesTest() override {
        // Ends each program the test started, when the test ends.
        for (auto& program : programs_) {
            program.Terminate();
        }
    }

    // A program of the desktop whose windows the test opens in its name.
    std::uint32_t Program(const char* command) {
        // Runs the command through a shell in its own process group.
        auto group = platform::ProcessGroup::Start("/bin/sh", {"-c", command}, {});
        EXPECT_TRUE(group.has_value());
        // The shell becomes the program once it has run exec.
        const std::string program =
            std::string(command).substr(5, std::string(command).find(' ', 5) - 5);
        EXPECT_TRUE(Eventually([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(group->id()) + "/exe",
                                                 error)
                       .filename() == program;
        }));
        programs_.push_back(std::move(*group));
        return static_cast<std::uint32_t>(programs_.back().id());
    }

    test::TempDir entries_;
    test::ScopedEnv dataDirs_{"XDG_DATA_DIRS", entries_.path().string()};
    std::vector<platform::ProcessGroup> programs_;
};

TEST_F(HostSourcesTest, MonitorsApplicationsAndWindowsAreOfferedAndTheChoiceIsKept) {
    std::optional<test::TestXServer> server = test::TestXServer::StartTwoMonitors();
    if (!server) {
        GTEST_SKIP() << "Xorg with the dummy driver cannot run here";
    }
    test::ScopedEnv display("DISPLAY", server->display());
    test::TestWindows windows(server->display());
    const std::uint32_t sleeper = Program("exec sleep 60");
    const std::uint32_t tail = Program("exec tail -f /dev/null");
    // Two windows of one process; the application row shows the larger one.
    const std::uint32_t small = windows.Open({.title = "Small one", .pid = sleeper});
    const std::uint32_t big =
        windows.Open({.title = "Big one", .width = 640, .height = 480, .pid = sleeper});
    const std::uint32_t follower = windows.Open({.title = "Follower", .pid = tail});
    // The utility, narrow, untitled and own-process windows do not appear among the seven labels
    // expected below.
    windows.Open({.title = "Palette", .type = "UTILITY", .pid = tail});
    windows.Open({.title = "Narrow", .width = 63, .height = 200, .pid = tail});
    windows.Open({.title = "", .pid = tail});
    windows.Open({.title = "Host's own", .pid = static_cast<std::uint32_t>(::getpid())});
    settings_.WriteString("CaptureOutput", "RIGHT");

    Start(kShowHide);
    EXPECT_EQ(Labels(), (std::vector<std::string>{
                            "Primary monitor 1920\xC3\x97"
                            "1080",
                            "Monitor RIGHT 1280\xC3\x97"
                            "720",
                            "App \xC2\xB7 Sleeper",
                            "App \xC2\xB7 Aplikasi",
                            "Window \xC2\xB7 Small one",
                            "Window \xC2\xB7 Big one",
                            "Window \xC2\xB7 Follower",
                        }));
    EXPECT_EQ(Sources()[2].window, big) << "an application shows its largest window";
    EXPECT_EQ(Sources()[4].window, small);
    EXPECT_EQ(ControlText(screens::command::kSource),
              "Monitor RIGHT 1280\xC3\x97"
              "720")
        << "the saved monitor";

    Choose("Window \xC2\xB7 Follower");
    // Choosing a window stores its title and clears the saved monitor and application.
    EXPECT_EQ(settings_.ReadString("CaptureWindowTitle", "-"), "Follower");
    EXPECT_EQ(settings_.ReadString("CaptureOutput", "-"), "");
    EXPECT_EQ(settings_.ReadString("CaptureApplication", "-"), "");
    EXPECT_EQ(settings_.ReadString("CaptureApplicationPath", "-"), "");
    EngineStreamSettings stream;
    OnMainThread([&] {
        application_->FillCaptureSource(stream);
        return 0;
    });
    EXPECT_EQ(stream.captureOutput, "");
    EXPECT_EQ(stream.captureWindow, follower);
    EXPECT_EQ(stream.captureWindowTitle, "Follower");

    // Choosing an application stores its name and the path /proc gives for its process.
    Choose("App \xC2\xB7 Sleeper");
    EXPECT_EQ(settings_.ReadString("CaptureApplication", "-"), "Sleeper");
    EXPECT_EQ(settings_.ReadString("CaptureApplicationPath", "-"),
              std::filesystem::read_symlink("/proc/" + std::to_string(sleeper) + "/exe").string());
    OnMainThread([&] {
        application_->FillCaptureSource(stream);
        return 0;
    });
    EXPECT_EQ(stream.captureWindow, 0u);
    EXPECT_EQ(stream.captureApplication, settings_.ReadString("CaptureApplicationPath", "-"));

    // The next start selects the saved application again.
    Command(kTrayCommandExit);
    EXPECT_EQ(Finish(), 0);
    application_.reset();
    window_ = nullptr;
    Start(kShowHide);
    EXPECT_EQ(ControlText(screens::command::kSource), "App \xC2\xB7 Sleeper");
}

TEST_F(HostSourcesTest, AnApplicationNotRunningWaitsAndRefreshIsRefusedWhileStreaming) {
    std::optional<test::TestXServer> server = test::TestXServer::StartXvfb();
    ASSERT_TRUE(server.has_value()) << "Xvfb did not start";
    test::ScopedEnv display("DISPLAY", server->display());
    test::TestWindows windows(server->display());
    windows.Open({.title = "Editor", .pid = Program("exec sleep 60")});
    // A saved application with no running process is offered as waiting.
    settings_.WriteString("CaptureApplication", "Player");
    settings_.WriteString("CaptureApplicationPath", "/opt/player/bin/player");

    Start(kShowHide);
    const std::string waiting = "App \xC2\xB7 Player (waiting to open)";
    EXPECT_EQ(ControlText(screens::command::kSource), waiting);
    EXPECT_EQ(Labels().back(), waiting);

    windows.Open({.title = "Opened later"});
    Command(screens::command::kRefreshSources);
    EXPECT_EQ(ControlText(screens::command::kStatus), "Monitor and window list updated.");
    // Refresh rebuilds the list: a monitor, the application, two windows and the waiting entry.
    EXPECT_EQ(Labels().size(), 5u) << "monitor, app, two windows, waiting";
    EXPECT_EQ(ControlText(screens::command::kSource), waiting) << "the selection stays";

    test::WriteFileText(environment_.engineDataDirectory / "status.json",
                        R"({"state":"streaming"})");
    windows.Open({.title = "Opened while streaming"});
    Command(screens::command::kRefreshSources);
    EXPECT_EQ(ControlText(screens::command::kStatus), "Stop streaming before reloading sources.");
    // While streaming, opening the list does not rebuild it; once the engine is ready, opening it
    // rebuilds it with the window opened meanwhile.
    Command(screens::command::kSource, screens::notify::kDropDown);
    EXPECT_EQ(Labels().size(), 5u) << "no rebuild while streaming";

    test::WriteFileText(environment_.engineDataDirectory / "status.json", R"({"state":"ready"})");
    Command(screens::command::kSource, screens::notify::kDropDown);
    EXPECT_EQ(Labels().size(), 6u) << "opening the list builds it anew";
}

TEST_F(HostSourcesTest, TheCaptureAreaIsDraggedOnAnOverlayOverTheChosenMonitor) {
    // Falls back to a single 1280×1024 screen when the two-monitor server cannot start.
    std::optional<test::TestXServer> server = test::TestXServer::StartTwoMonitors();
    const bool twoMonitors = server.has_value();
    if (!server) {
        server = test::TestXServer::StartXvfb();
    }
    ASSERT_TRUE(server.has_value()) << "no X server";
    test::ScopedEnv display("DISPLAY", server->display());
    test::TestWindows windows(server->display());
    windows.Open({.title = "Editor", .pid = Program("exec sleep 60")});
    const std::string monitor = twoMonitors ? "RIGHT" : "screen";
    const platform::PixelRect rect = twoMonitors ? platform::PixelRect{1920, 0, 1280, 720}
                                                 : platform::PixelRect{0, 0, 1280, 1024};
    settings_.WriteString("CaptureOutput", monitor);
    // The overlays made, newest last; one is valid from its making until the status tells it
    // closed.
    std::mutex overlaysMutex;
    std::vector<platform::HeadlessWindow*> overlays;
    // Wraps the fixture's window factory, copied into the lambda, so every window is still made
    // and recorded as before, and region-selection overlays are kept in order.
    environment_.createWindow =
        [&, make = environment_.createWindow](const platform::WindowOptions& options) {
            auto window = make(options);
            if (options.className == "OruStreamRegionSelection") {
                std::lock_guard lock(overlaysMutex);
                overlays.push_back(static_cast<platform::HeadlessWindow*>(window.get()));
            }
            return window;
        };
    // Waits until at least number overlays exist and returns the one at that position, or nullptr
    // if none appears.
    auto overlayNumber = [&](std::size_t number) -> platform::HeadlessWindow* {
        platform::HeadlessWindow* made = nullptr;
        Eventually([&] {
            std::lock_guard lock(overlaysMutex);
            made = overlays.size() >= number ? overlays[number - 1] : nullptr;
            return made != nullptr;
        });
        return made;
    };
    auto overlaysMade = [&] {
        std::lock_guard lock(overlaysMutex);
        return overlays.size();
    };
    Start(kShowHide);
    auto status = [this] { return ControlText(screens::command::kStatus); };

    Choose("Window \xC2\xB7 Editor");
    Command(screens::command::kSelectArea);
    // A window is chosen as the source, so area selection is refused and no overlay is made.
    EXPECT_EQ(status(), "Select a monitor before choosing a capture area.");
    EXPECT_EQ(overlaysMade(), 0u);

    Choose(twoMonitors ? "Monitor RIGHT 1280\xC3\x97"
                         "720"
                       : "Primary monitor 1280\xC3\x97"
                         "1024");
    Command(screens::command::kSelectArea);
    platform::HeadlessWindow* veil = overlayNumber(1);
    ASSERT_NE(veil, nullptr);
    ASSERT_TRUE(veil->overlay().has_value());
    EXPECT_EQ(veil->overlay()->x, rect.x);
    EXPECT_EQ(veil->overlay()->width, rect.width);
    EXPECT_EQ(veil->overlay()->height, rect.height);
    EXPECT_EQ(veil->title(), "Select ORU Stream area");
    // The main window takes no input meanwhile: a click on "Refresh sources" does nothing.
    const desktop::SceneRect refresh = OnMainThread([this] {
        auto& scene = application_->runtime()->scene();
        desktop::SceneRect r =
            scene.At(application_->hostUi()->NodeOf(screens::command::kRefreshSources)).bounds;
        // Bounds are in scene coordinates, so the body's scroll offset is subtracted to get the
        // point to click in the window.
        r.y -= scene.At(application_->hostUi()->body()).scrollY;
        return r;
    });
    const float x = refresh.x + refresh.width / 2;
    const float y = refresh.y + refresh.height / 2;
    window_.load()->Push(platform::ButtonEvent{.down = true, .x = x, .y = y});
    window_.load()->Push(platform::ButtonEvent{.down = false, .x = x, .y = y});
    EXPECT_NE(status(), "Monitor and window list updated.");
    // Too narrow: the overlay stays for the next drag, which is taken.
    veil->Push(platform::ButtonEvent{.down = true, .x = 100, .y = 50});
    veil->Push(platform::PointerMoved{.x = 120, .y = 200});
    veil->Push(platform::ButtonEvent{.down = false, .x = 150, .y = 350});
    veil->Push(platform::ButtonEvent{.down = true, .x = 100, .y = 50});
    veil->Push(platform::PointerMoved{.x = 300, .y = 200});
    veil->Push(platform::ButtonEvent{.down = false, .x = 400, .y = 251});
    ASSERT_TRUE(Eventually([&] { return status().starts_with("Capture area selected: "); }));
    EXPECT_EQ(status(),
              "Capture area selected: 300\xC3\x97"
              "200 @ 100,50");
    EXPECT_EQ(settings_.ReadString("CaptureRegionOutput", "-"), monitor);
    EXPECT_EQ(settings_.ReadDword("CaptureRegionX", 9), 100u);
    EXPECT_EQ(settings_.ReadDword("CaptureRegionY", 9), 50u);
    EXPECT_EQ(settings_.ReadDword("CaptureRegionWidth", 9), 300u);
    EXPECT_EQ(settings_.ReadDword("CaptureRegionHeight", 9), 200u);
    EXPECT_EQ(ControlText(screens::command::kSelectArea), "Area active");
    // Back to the main window, which takes input again.
    window_.load()->Push(platform::ButtonEvent{.down = true, .x = x, .y = y});
    window_.load()->Push(platform::ButtonEvent{.down = false, .x = x, .y = y});
    ASSERT_TRUE(Eventually([&] { return status() == "Monitor and window list updated."; }));

    // With an area active, the same command turns it off.
    Command(screens::command::kSelectArea);
    EXPECT_EQ(status(), "Capture area disabled; the entire monitor will be shared.");
    EXPECT_EQ(settings_.ReadDword("CaptureRegionWidth", 9), 0u);
    EXPECT_EQ(ControlText(screens::command::kSelectArea), "Select area");

    Command(screens::command::kSelectArea);
    ASSERT_NE(overlayNumber(2), nullptr);
    // Escape on the second overlay cancels the selection.
    overlayNumber(2)->Push(platform::KeyEvent{.key = platform::Key::Escape});
    ASSERT_TRUE(Eventually([&] { return status() == "Area selection canceled."; }));

    test::WriteFileText(environment_.engineDataDirectory / "status.json",
                        R"({"state":"streaming"})");
    // While streaming, the command is refused and makes no third overlay.
    Command(screens::command::kSelectArea);
    EXPECT_EQ(status(), "Stop streaming before changing the capture area.");
    EXPECT_EQ(overlaysMade(), 2u);
}

// The diagnostics window's tests, run by the Host against the receiver simulator.
class HostDiagnosticsTest : public HostApplicationTest {
  protected:
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    // A simulator with the default receiver, its upload slowed to `uploadRate` bytes a
    // second, trusted as after the user's review; the Host is pointed at it.
    void StartReceiver(int uploadRate) {
        // Starts from the default scenario and adds an upload rate to the first object that begins
        // with the upload marker. The insert goes one character past that object's opening brace,
        // so {"status": 200, ... becomes {"upload": {"bytesPerSecond": N}, "status": 200, ...
        std::string scenario =
            test::ReadFileText(std::filesystem::path(ORU_TEST_SOURCE_DIR) / "tools" /
                               "receiver-sim" / "scenarios" / "default.json")
                .value_or("");
        const std::string upload = R"({"status": 200, "body": {"receivedBytes")";
        const std::size_t at = scenario.find(upload);
        ASSERT_NE(at, std::string::npos);
        scenario.insert(at + 1,
                        R"("upload": {"bytesPerSecond": )" + std::to_string(uploadRate) + "}, ");
        const auto folder = folders_.root() / "sim";
        std::filesystem::create_directories(folder);
        test::WriteFileText(folder / "scenario.json", scenario);
        simulator_ =
            std::make_unique<test::SimulatorProcess>(folder, folder / "scenario.json", true);
        ASSERT_NE(simulator_->port(), 0);
        environment_.receiverControlPort = simulator_->port();
        ControlClientContext context(settings_, environment_.engineDataDirectory);
        context.port = simulator_->port();
        // Pins the simulator's identity through the control client before the Host talks to it.
        const ControlResponse pinned = SendControlRequest(
            context, ControlRequest{.address = "127.0.0.1", .method = "GET", .path = "/v1/trust"});
        if (pinned.hasIdentityChange) {
            AcceptReceiverIdentity(environment_.engineDataDirectory, pinned.identityChange);
        }
    }

    // The one saved receiver, selected, with the code saved for it.
    void SaveReceiver(const std::string& address, const std::string& code) {
        // The entry has no device id, so its code is stored under "address:" plus the address.
        settings_.WriteString("SavedReceivers", "Test TV\t" + address + "\t");
        settings_.WriteString("TvAddress", address);
        StorePairedCode(settings_, "address:" + address, code);
    }

    struct Shown {
        std::string status;
        std::string report;
        bool enabled = false;
    };
    // The diagnostics window's status line, and the report and button of command `id`.
    Shown Diagnostics(int id) {
        // Returns an empty Shown while the diagnostics window is not open.
        return OnMainThread([this, id] {
            auto* ui = application_->diagnosticsUi();
            if (ui == nullptr) {
                return Shown{};
            }
            const auto& scene = application_->diagnosticsRuntime()->scene();
            return Shown{scene.At(ui->status()).text, scene.At(ui->ReportOf(id)).text,
                         scene.IsActive(ui->NodeOf(id), true)};
        });
    }

    std::vector<std::string> Uploads() {
        std::vector<std::string> calls;
        for (const std::string& line : simulator_->RecordLines()) {
            if (JsonFieldText(line, "path") == "/v1/network-test") {
                calls.push_back(line);
            }
        }
        return calls;
    }

    std::unique_ptr<test::SimulatorProcess> simulator_;
};

TEST_F(HostDiagnosticsTest, TestsSayWhyTheyCannotStart) {
    Start(kShowHide);
    Command(1017);
    Command(1014);
    EXPECT_EQ(Diagnostics(1014).status,
              "Enter a receiver IP address or select Find devices on the network.");
    EXPECT_EQ(ControlText(1009),
              "Enter a receiver IP address or select Find devices on the network.");
    Command(kTrayCommandExit);
    Finish();

    // "K7" is shorter than the four characters required, so the audio tests refuse to start, leave
    // their buttons active and show no report.
    SaveReceiver("10.0.0.9", "K7");
    Start(kShowHide);
    Command(1017);
    struct Case {
        int command;
        const char* status;
    };
    const Case withoutCode[] = {
        {1012, "Enter the complete 4-character device code before audio analysis."},
        {1013, "Enter the complete 4-character device code before testing speakers."},
    };
    for (const Case& c : withoutCode) {
        Command(c.command);
        const Shown shown = Diagnostics(c.command);
        EXPECT_EQ(shown.status, c.status);
        EXPECT_TRUE(shown.enabled) << "nothing started";
        EXPECT_EQ(shown.report, "");
    }
}

TEST_F(HostDiagnosticsTest, SpeakerTestIsRefusedWhileStreaming) {
    SaveReceiver("10.0.0.9", "K7M2");
    Start(kShowHide);
    Command(1017);
    std::filesystem::create_directories(environment_.engineDataDirectory);
    ASSERT_TRUE(Eventually([&] {
        test::WriteFileText(environment_.engineDataDirectory / "status.json",
                            R"({"state":"streaming","width":1920,"height":1080})");
        Command(1013);
        return Diagnostics(1013).status == "Stop streaming before running Test each speaker.";
    }));
}

TEST_F(HostDiagnosticsTest, EachTestReportsInItsSectionAndRunsOnceAtATime) {
    // 4 MiB at 4 MiB/s: the network test runs for about a second.
    StartReceiver(4 * 1024 * 1024);
    SaveReceiver("127.0.0.1", "K7M2");
    Start(kShowHide);
    Command(1017);
    // The second command comes while the first test runs and does nothing; one upload was
    // recorded.
    Command(1014);
    Command(1014);
    const Shown running = Diagnostics(1014);
    EXPECT_EQ(running.status, "Testing PC-to-receiver RTT and speed…");
    EXPECT_EQ(running.report, "Testing PC-to-receiver RTT and speed…");
    EXPECT_FALSE(running.enabled);
    ASSERT_TRUE(Eventually([&] { return Diagnostics(1014).enabled; }, 20s));
    const Shown network = Diagnostics(1014);
    EXPECT_TRUE(network.report.starts_with("PC: ")) << network.report;
    EXPECT_NE(network.report.find("\r\nPC → Receiver: "), std::string::npos) << network.report;
    EXPECT_NE(network.report.find("\r\nKoneksi Receiver: ethernet\r\n"), std::string::npos);
    EXPECT_NE(network.report.find("\r\nLink dilaporkan Android: 940 Mbps\r\n"), std::string::npos);
    EXPECT_EQ(network.status, "") << "the report is not repeated above the tests";
    // The main status line shows only the report's first line.
    EXPECT_EQ(ControlText(1009), network.report.substr(0, network.report.find("\r\n")));
    EXPECT_EQ(Uploads().size(), 1u) << "a second start while one runs does nothing";

    Command(1012);
    ASSERT_TRUE(Eventually([&] { return Diagnostics(1012).report.starts_with("Receiver"); }, 10s));
    EXPECT_EQ(Diagnostics(1012).report,
              "Receiver audio route: HDMI (hdmi)\r\nMaximum PCM channels: 8\r\n"
              "Supported pass-through formats: Dolby Digital, Dolby Digital Plus\r\n");
    Command(1013);
    ASSERT_TRUE(Eventually([&] { return Diagnostics(1013).report.starts_with("Speaker"); }, 10s));
    // The audio check and the speaker test share the audio section's report.
    EXPECT_EQ(Diagnostics(1012).report,
              "Speaker test is running on the receiver. Listen to each channel in turn.\r\n"
              "Stereo 2.0 (2 kanal)");
    EXPECT_TRUE(OnMainThread([this] { return application_->diagnosticsUi()->CopyReport(1012); }));
    EXPECT_EQ(OnMainThread([this] {
                  return application_->diagnosticsRuntime()->window().ClipboardText().value_or("");
              }),
              "Speaker test is running on the receiver. Listen to each channel in turn.\r\n"
              "Stereo 2.0 (2 kanal)");
}

// The stability test judges the engine's samples: the status file is written as the engine
// would, one changed sample after another.
TEST_F(HostDiagnosticsTest, StabilityTestFailsOnFiveBadSamplesAndStopsTheStream) {
    // The receiver on loopback is told to stop when the test fails the profile.
    StartReceiver(1 << 30);
    SaveReceiver("127.0.0.1", "K7M2");
    Start(kShowHide);
    Command(1017);
    std::filesystem::create_directories(environment_.engineDataDirectory);
    const auto status = environment_.engineDataDirectory / "status.json";
    // The sample ends at the thermal value, so each write appends a value and a counter n that
    // closes the object.
    const std::string sample =
        R"({"state":"streaming","width":1920,"height":1080,"fps":60,"receiverTargetFps":60,)"
        R"("receiverFps":60,"packetLossPercent":0,"receiverMaxDecoderQueue":1,)"
        R"("receiverAvailableMemoryMb":0,"encodeMs":3,"receiverThermalStatus":)";
    ASSERT_TRUE(Eventually([&] {
        test::WriteFileText(status, sample + R"(0,"n":0})");
        return ControlText(1010) == Text("host_ui_streaming");
    }));
    Command(1015);
    const Shown started = Diagnostics(1015);
    EXPECT_EQ(started.status, "Stability test started. Use moving content for 3 minutes.");
    EXPECT_FALSE(started.enabled);
    Command(1015);
    EXPECT_EQ(Diagnostics(1015).status, started.status) << "a second start does nothing";

    // A hot receiver is bad at once, whatever the grace; one bad sample is not the end.
    test::WriteFileText(status, sample + R"(3,"n":1})");
    ASSERT_TRUE(Eventually(
        [&] { return Diagnostics(1015).status.ends_with(" · high receiver temperature"); }));
    // Each sample differs from the last, so each is read once.
    int n = 1;
    ASSERT_TRUE(Eventually(
        [&] {
            // n grows on every write, so each sample differs from the last and is read once; the
            // pause gives each write time to be read.
            test::WriteFileText(status, sample + "3,\"n\":" + std::to_string(++n) + "}");
            std::this_thread::sleep_for(300ms);
            return Diagnostics(1015).status ==
                   "The profile was unstable during testing. ORU Stream returned to Automatic "
                   "mode.";
        },
        30s));
    EXPECT_GE(n, 5);
    EXPECT_TRUE(Diagnostics(1015).enabled);
    EXPECT_EQ(OnMainThread([this] {
                  const auto* ui = application_->diagnosticsUi();
                  return application_->diagnosticsRuntime()->scene().At(ui->NodeOf(1015)).text;
              }),
              "Test receiver");
    EXPECT_TRUE(Eventually([&] { return ControlText(1009) == "Streaming dihentikan."; }));
    const auto lines = simulator_->RecordLines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find(R"("path": "/v1/stop")") != std::string::npos ||
               line.find(R"("path":"/v1/stop")") != std::string::npos;
    })) << "the receiver was told to stop";
}

TEST_F(HostDiagnosticsTest, StabilityTestEndsWhenTheStreamEnds) {
    SaveReceiver("10.0.0.9", "K7M2");
    Start(kShowHide);
    Command(1017);
    Command(1015);
    // Without a stream the test waits: no status yet, and the button is inactive.
    EXPECT_EQ(Diagnostics(1015).status, "") << "no start without a stream yet: it waits";
    EXPECT_FALSE(Diagnostics(1015).enabled);
    std::filesystem::create_directories(environment_.engineDataDirectory);
    const auto status = environment_.engineDataDirectory / "status.json";
    ASSERT_TRUE(Eventually([&] {
        test::WriteFileText(
            status, R"({"state":"streaming","width":1280,"height":720,"fps":30,)"
                    R"("receiverTargetFps":30,"receiverFps":30,"receiverMaxDecoderQueue":2})");
        return Diagnostics(1015).status.starts_with("Stability test running · Receiver 30/30");
    }));
    // The stream ending before three minutes fails the test and makes the button active again.
    test::WriteFileText(status, R"({"state":"ready"})");
    ASSERT_TRUE(Eventually([&] {
        return Diagnostics(1015).status ==
               "Receiver test failed because the session disconnected before 3 minutes.";
    }));
    EXPECT_TRUE(Diagnostics(1015).enabled);
}

}  // namespace
}  // namespace oru
