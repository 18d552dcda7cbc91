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
#include <thread>
#include <utility>

#include "app/HostApplication.h"
#include "app/MainThreadCall.h"
#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "app/Text.h"
#include "app/UiLanguage.h"
#include "base/CommandLine.h"
#include "base/JsonFields.h"
#include "desktop/ShellRuntime.h"
#include "net/ControlClient.h"
#include "net/DeviceAuthorization.h"
#include "net/SavedReceivers.h"
#include "net/TlsIdentity.h"
#include "platform/Autostart.h"
#include "platform/HeadlessWindow.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "resources/Resources.h"
#include "screens/DiagnosticsUi.h"
#include "screens/HostUi.h"
#include "session/EngineSupervisor.h"
#include "tests/support/TestEnvironment.h"
#include "tools/receiver-sim/SimulatorProcess.h"

namespace oru {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Stands in for the desktop's notification area: the test plays the user's clicks.
class FakeTrayIcon final : public platform::TrayIcon {
  public:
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

// A payload that counts its own destruction, to see who freed it.
struct CountedPayload : platform::MessagePayload {
    explicit CountedPayload(std::atomic<int>& counter) : destroyed(counter) {}
    ~CountedPayload() override { ++destroyed; }
    std::atomic<int>& destroyed;
};

class HostApplicationTest : public ::testing::Test {
  protected:
    HostApplicationTest() {
        ExchangeUiLanguage(kUiLanguageEnglish);
        std::filesystem::create_directories(appDir_.path());
        environment_.createWindow = [this](const platform::WindowOptions& options) {
            if (!windowAvailable_) {
                throw std::runtime_error("No display to open a window on");
            }
            auto window = std::make_unique<platform::HeadlessWindow>(options);
            if (options.className == "OruStreamNativeHostWindow") {
                window_ = window.get();
            } else {
                std::lock_guard lock(windowsMutex_);
                secondary_.push_back(window.get());
            }
            return window;
        };
        environment_.resources = [this](std::string_view name) {
            return name == missingResource_ ? std::nullopt : resources::Find(name);
        };
        environment_.createTrayIcon =
            [this](platform::TrayIconOptions options,
                   platform::TrayIconEvents events) -> std::unique_ptr<platform::TrayIcon> {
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
        environment_.listAudioDevices = [] {
            return std::vector<AudioDevice>{{"sink.1", "Speakers"}};
        };
        // Decisions run on the application's thread: the test reads the screen through them.
        environment_.decideStreamRequest = [this](StreamRequest& request) -> std::int64_t {
            if (request.receiverName == kProbe) {
                probe_();
                return 1;
            }
            return application_->DecideStreamRequest(request);
        };
        environment_.executableDirectory = appDir_.path();
        environment_.engineDataDirectory = folders_.data() / "engine";
        environment_.watchSessionEnd = false;
    }

    ~HostApplicationTest() override {
        if (result_.valid() && result_.wait_for(0ms) != std::future_status::ready) {
            Command(kTrayCommandExit);
            result_.wait();
        }
        application_.reset();
        ExchangeUiLanguage(kUiLanguageEnglish);
    }

    void Start(int show, platform::InstanceLock* instance = nullptr) {
        application_ = std::make_unique<HostApplication>(settings_, instance, environment_);
        result_ = std::async(std::launch::async, [this, show] { return application_->Run(show); });
        ASSERT_TRUE(Eventually([&] { return window_.load() != nullptr; }));
        if (trayAvailable_) {
            ASSERT_TRUE(Eventually([&] { return tray_->alive.load(); }));
        }
    }

    // The application's own loop, after it has ended: its state is ours to read.
    int Finish() {
        EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
        return result_.get();
    }
    bool Finished() { return result_.wait_for(0ms) == std::future_status::ready; }

    void Command(int id, int code = 0) {
        application_->Post(kCommandMessage, std::make_unique<CommandPayload>(id, code));
    }
    void TrayActivate() { Events().activated(); }
    void TrayMenuItem(std::int32_t id) { Events().menuItem(id); }
    platform::TrayIconEvents Events() {
        std::lock_guard lock(tray_->mutex);
        return tray_->events;
    }
    std::vector<platform::TrayMenuItem> TrayMenu() {
        std::lock_guard lock(tray_->mutex);
        return tray_->menu;
    }
    bool Visible() { return window_.load()->IsVisible(); }

    // Runs `read` on the application's thread while its loop runs.
    template <typename Read>
    auto OnMainThread(Read read) {
        decltype(read()) value{};
        probe_ = [&] { value = read(); };
        StreamRequest probe;
        probe.receiverName = kProbe;
        EXPECT_TRUE(application_->SendStreamRequest(probe, 4000ms).has_value());
        probe_ = nullptr;
        return value;
    }
    std::string ControlText(int id) {
        return OnMainThread([this, id] {
            auto* ui = application_->hostUi();
            return application_->runtime()->scene().At(ui->NodeOf(id)).text;
        });
    }

    // The caption and text of the message sheet the main window shows; empty when none.
    std::pair<std::string, std::string> MessageShown() {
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
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    HostEnvironment environment_;
    std::shared_ptr<FakeTrayIcon::Shared> tray_ = std::make_shared<FakeTrayIcon::Shared>();
    std::atomic<platform::HeadlessWindow*> window_{nullptr};
    std::mutex windowsMutex_;
    // The secondary windows made so far; valid while the application keeps them open.
    std::vector<platform::HeadlessWindow*> secondary_;
    bool windowAvailable_ = true;
    bool trayAvailable_ = true;
    std::string missingResource_;
    std::function<void()> probe_;
    // Outlives the application, whose listener reads it.
    platform::InstanceLock::Claim claim_;
    std::unique_ptr<HostApplication> application_;
    std::future<int> result_;
};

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

TEST_F(HostApplicationTest, CloseHidesWhileMinimizeToTrayIsMissingAndExitStillEnds) {
    Start(kShowNormal);
    ASSERT_TRUE(Eventually([&] { return Visible(); }));
    application_->Post(kCloseMessage, nullptr);
    ASSERT_TRUE(Eventually([&] { return !Visible(); }));
    EXPECT_FALSE(Finished());
    TrayMenuItem(kTrayCommandExit);
    EXPECT_EQ(Finish(), 0);
}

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
        EXPECT_EQ(application_->audioDevices(), expected);
        application_.reset();
    }
}

TEST_F(HostApplicationTest, WorkerFinishingAfterTheWindowIsGoneFreesItsResultAndTheEndWaits) {
    Start(kShowNormal);
    std::latch release(1);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(Eventually([&] { return application_->pendingWorkers() == 0; }));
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
    EXPECT_FALSE(
        application_->Post(kTaskResultMessage, std::make_unique<CountedPayload>(destroyed)));
    EXPECT_EQ(destroyed.load(), 1) << "an undeliverable payload is destroyed by its sender";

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
    EXPECT_EQ(application_->SendStreamRequest(request, 4000ms, &answered), 2);
    EXPECT_EQ(answered.captureOutput, "HDMI-1");

    // The main thread is held by a slow decision: the next asker gives up, and the main
    // thread later drops its request instead of deciding it.
    StreamRequest slow;
    slow.receiverName = "slow";
    auto first = std::async(std::launch::async,
                            [&] { return application_->SendStreamRequest(slow, 4000ms); });
    ASSERT_TRUE(Eventually([&] { return decided.load() == 2; }));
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
        EXPECT_EQ(application_->SendStreamRequest(c.request, 4000ms), c.decision);
        if (c.status != nullptr) {
            EXPECT_EQ(ControlText(1009), c.status);
        }
    }
    // An accepted code is remembered for the receiver and shown in the window.
    EXPECT_EQ(ReadPairedCode(settings_, "dev-1"), "K7M2");
    EXPECT_EQ(OnMainThread([this] { return application_->hostUi()->AccessCode(); }), "B8SY");
    const auto rows = OnMainThread([this] { return application_->hostUi()->receivers().rows(); });
    EXPECT_EQ(rows, (std::vector<std::string>{"TV  \xC2\xB7  10.0.0.2"}))
        << "both requests came from one address: the entry follows the newest device";

    StreamRequest query;
    query.capabilityQuery = true;
    StreamRequest answered;
    EXPECT_EQ(application_->SendStreamRequest(query, 4000ms, &answered), 1);
    EXPECT_EQ(answered.captureOutput, "DP-1");

    // A stream already running on the engine: busy.
    std::filesystem::create_directories(environment_.engineDataDirectory);
    test::WriteFileText(environment_.engineDataDirectory / "status.json",
                        R"({"state":"streaming","message":""})");
    EXPECT_EQ(application_->SendStreamRequest(request("K7M2", "dev-1"), 4000ms), 3);
}

TEST_F(HostApplicationTest, IdentityReviewTrustsOrRefusesAndShowsThePinnedCode) {
    Start(kShowHide);
    const auto& dataDirectory = environment_.engineDataDirectory;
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
    answer(true);
    EXPECT_EQ(ControlText(1009), "TV identity saved. Continuing connection.");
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
    const Case cases[] = {
        {"empty epoch file", [&] { test::WriteFileText(epoch, ""); }},
        {"epoch that is a folder", [&] { std::filesystem::create_directories(epoch); }},
    };
    Start(kShowHide);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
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
    Command(1005, 5);  // the receiver field's hint replaces the status line
    ASSERT_EQ(ControlText(1009), "Manual receiver IP address");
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

    test::WriteFileText(environment_.engineDataDirectory / "status.json",
                        R"({"state":"error","message":"Capture lost"})");
    EXPECT_TRUE(Eventually([&] { return ControlText(1009) == "Capture lost"; }));
    EXPECT_GT(OnMainThread([this] { return window_.load()->framesPresented(); }), frames);
}

TEST_F(HostApplicationTest, TheEncoderProbeShowsTheVendorOfTheEncoder) {
    std::filesystem::copy_file(ORU_FAKE_ENGINE, appDir_.path() / "oru-engine-host");
    Start(kShowHide);
    // The stand-in engine reports an NVENC encoder.
    EXPECT_TRUE(Eventually([&] {
        return OnMainThread([this] { return application_->hostUi()->encoderVendor(); }) ==
               screens::EncoderVendor::Nvidia;
    }));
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
    static std::string ValueAfter(const std::vector<std::string>& run, std::string_view name) {
        const auto found = std::find(run.begin(), run.end(), name);
        return found == run.end() || found + 1 == run.end() ? "(absent)" : *(found + 1);
    }
    static bool Has(const std::vector<std::string>& run, std::string_view name) {
        return std::find(run.begin(), run.end(), name) != run.end();
    }
    std::filesystem::path recordFile() const { return appDir_.path() / "record.txt"; }

    test::ScopedEnv record_{"ORU_FAKE_ENGINE_RECORD", recordFile().string()};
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
    ASSERT_TRUE(engine.LaunchEngine(stream, false, "desktop")) << engine.LastEngineError();
    ASSERT_EQ(StreamRuns().size(), 2U);
    EXPECT_FALSE(Has(StreamRuns().back(), "--show-cursor"));
    EXPECT_TRUE(Has(StreamRuns().back(), "--audio-muted"));
}

// The encoder probe, a receiver's capability query and the stream all capture the monitor
// chosen as the source, or the area's monitor while an area is set.
TEST_F(HostEngineTest, TheChosenMonitorIsCapturedUnlessAnAreaIsSet) {
    struct Case {
        const char* name;
        const char* monitor;
        const char* areaMonitor;
        std::uint32_t areaWidth;
        const char* captured;
    };
    const Case cases[] = {
        {"monitor chosen, area cleared", "HDMI-2", "DP-1", 0, "HDMI-2"},
        {"area on another monitor", "HDMI-2", "DP-1", 1280, "DP-1"},
        {"nothing chosen", "", "", 0, ""},
    };
    settings_.WriteString("AccessCode", "K7M2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        const auto source = std::find(run.begin(), run.end(), "--session-token") + 2;
        std::vector<std::string> expected = display;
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
    settings_.WriteString("SavedReceivers", "Test TV\t10.0.0.9\t");
    settings_.WriteString("TvAddress", "10.0.0.9");
    StorePairedCode(settings_, "address:10.0.0.9", "K7M2");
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
    EXPECT_TRUE(Eventually([&] { return ControlText(1009) == "Streaming dihentikan."; }));
    EXPECT_FALSE(engine.IsEngineRunning());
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
    EXPECT_NE(ask({"record", "--kind", "3", "--receiver", "Attic,10.0.0.9,"}).find("result 1"),
              std::string::npos);
    EXPECT_TRUE(Eventually([&] {
        return ControlText(1009) ==
               "Destination changed. Refresh the receiver list in ORU Padlink.";
    }));
    // A saved one: it becomes the destination and the window comes up.
    EXPECT_NE(
        ask({"record", "--kind", "3", "--receiver", "Den TV,10.0.0.5,dev-9"}).find("result 1"),
        std::string::npos);
    EXPECT_TRUE(Eventually([&] {
        return OnMainThread([this] { return application_->hostUi()->receivers().selected(); }) == 0;
    }));
    EXPECT_TRUE(Visible());
    EXPECT_EQ(settings_.ReadString("TvAddress", ""), "10.0.0.5");
    EXPECT_NE(ask({"status"}).find("reply destination=Den TV\n"), std::string::npos);
}

// The diagnostics window's tests, run by the Host against the receiver simulator.
class HostDiagnosticsTest : public HostApplicationTest {
  protected:
    static void SetUpTestSuite() { platform::IgnoreBrokenPipes(); }

    // A simulator with the default receiver, its upload slowed to `uploadRate` bytes a
    // second, trusted as after the user's review; the Host is pointed at it.
    void StartReceiver(int uploadRate) {
        const char* source = std::getenv("ORU_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        std::string scenario = test::ReadFileText(std::filesystem::path(source) / "tools" /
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
        const ControlResponse pinned = SendControlRequest(
            context, ControlRequest{.address = "127.0.0.1", .method = "GET", .path = "/v1/trust"});
        if (pinned.hasIdentityChange) {
            AcceptReceiverIdentity(environment_.engineDataDirectory, pinned.identityChange);
        }
    }

    // The one saved receiver, selected, with the code saved for it.
    void SaveReceiver(const std::string& address, const std::string& code) {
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
    SaveReceiver("10.0.0.9", "K7M2");
    Start(kShowHide);
    Command(1017);
    std::filesystem::create_directories(environment_.engineDataDirectory);
    const auto status = environment_.engineDataDirectory / "status.json";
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
}

TEST_F(HostDiagnosticsTest, StabilityTestEndsWhenTheStreamEnds) {
    SaveReceiver("10.0.0.9", "K7M2");
    Start(kShowHide);
    Command(1017);
    Command(1015);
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
    test::WriteFileText(status, R"({"state":"ready"})");
    ASSERT_TRUE(Eventually([&] {
        return Diagnostics(1015).status ==
               "Receiver test failed because the session disconnected before 3 minutes.";
    }));
    EXPECT_TRUE(Diagnostics(1015).enabled);
}

}  // namespace
}  // namespace oru
