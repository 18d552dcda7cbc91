/*
 * Drives the advanced settings window, AdvancedSettingsUi, with fields built by
 * BuildAdvancedFields from fixed sources. Its save action runs SaveAdvancedSettings into a
 * temporary engine directory and the fixture's settings store. The tests cover the rows shown per
 * page in both languages, drop-down choices, and the rules that show, hide or enable rows. They
 * also cover validation while typing that holds Save and Enter back, refused or failed saves that
 * leave stored values untouched, Tab order and Escape, and revoking trusted devices behind a
 * confirmation. Open rebuilds runtime and window each time, and the helpers find a field's nodes
 * by key through the model's index.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/Text.h"
#include "app/UiLanguage.h"
#include "desktop/Accessibility.h"
#include "screens/AdvancedSettingsUi.h"
#include "session/AdvancedSettingsRows.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class AdvancedSettingsUiTest : public ScreenTest {
  protected:
    // The window, built on *runtime_, is released first, and both go before the base fixture's
    // members are destroyed.
    ~AdvancedSettingsUiTest() override {
        window_.reset();
        runtime_.reset();
    }

    // Every source is fixed except two. The language is read when Fields runs, and encoderOptions_
    // may be changed by a test before Open.
    std::vector<AdvancedSettingsField> Fields() {
        AdvancedFieldSources sources{.text = [](std::string_view key) { return Text(key); },
                                     .settings = settings_};
        sources.language = LoadUiLanguage();
        sources.audioDevices = {{"sink.1", "Speakers"}};
        sources.gamepadStatus = "Gamepad support is not installed.";
        sources.hostAddress = "192.168.1.20";
        sources.encoderStatus = "nvenc";
        sources.encoderOptions = encoderOptions_;
        return BuildAdvancedFields(sources);
    }

    // The window as the Host opens it, saving into `engine_` and the private registry.
    void Open(int page = 0) {
        window_.reset();
        runtime_ = desktop::ShellRuntime::Create(platform::ShowCommand::Normal,
                                                 AdvancedSettingsWindowOptions());
        AdvancedSettingsActions actions;
        // A thrown error becomes the returned message, which the window shows as its status with
        // Save reporting false. A nullopt result lets the window close, which the tests see
        // through closed_.
        actions.save = [this](const AdvancedSettingsValues& values) -> std::optional<std::string> {
            AdvancedSaveActions save;
            save.text = [](std::string_view key) { return std::string(Text(key)); };
            save.steamSpeakersPresent = [] { return true; };
            save.installSteamSpeakers = [] {};
            // Encoder settings are written to encoder-settings.ini in the temporary directory,
            // where the tests read them back.
            save.saveEncoderSettings = [this](const EncoderOptions& options) {
                SaveEncoderSettings(options, engine_.path());
            };
            save.writeString = [this](std::string_view name, std::string_view value) {
                settings_.WriteString(name, value);
            };
            save.writeNumber = [this](std::string_view name, std::uint32_t value) {
                settings_.WriteDword(name, value);
            };
            save.applyLanguage = [](int language) {
                ExchangeUiLanguage(static_cast<std::uint32_t>(language));
            };
            // Nothing inside SaveAdvancedSettings is caught here, so the first failing write step
            // ends the save and later steps never run.
            try {
                SaveAdvancedSettings(values, save);
            } catch (const std::exception& error) {
                return error.what();
            }
            return std::nullopt;
        };
        actions.trustedDevices = [this] { return trusted_; };
        // Revoking empties the list that trustedDevices hands the window and counts the calls. The
        // returned text becomes the status.
        actions.revokeAll = [this] {
            trusted_.clear();
            ++revoked_;
            return std::string(Text("device_trust_revoked"));
        };
        window_ = std::make_unique<AdvancedSettingsUi>(*runtime_, Fields(), page, actions);
        // The lambda reads window_ at call time, so events always reach the window from the latest
        // Open.
        runtime_->SetMessageHook(
            [this](const platform::WindowEvent& event) { return window_->PreviewEvent(event); });
        runtime_->SetCloseHandler([this] { closed_ = true; });
    }

    // A key missing from the model fails the test but still yields index 0, so the helpers index a
    // real field instead of crashing.
    std::size_t Index(std::string_view key) const {
        const auto index = window_->model().Find(key);
        EXPECT_TRUE(index.has_value()) << key;
        return index.value_or(0);
    }
    const desktop::SceneNode& Control(std::string_view key) {
        return scene().At(window_->fieldNodes()[Index(key)].control);
    }
    const desktop::SceneNode& Error(std::string_view key) {
        return scene().At(window_->fieldNodes()[Index(key)].error);
    }
    // Picks by stored value rather than display label. The value's position in the field's choices
    // is what Choose takes.
    void Choose(std::string_view key, std::string_view value) {
        const auto& choices = window_->model().fields()[Index(key)].choices;
        const auto found = std::find_if(choices.begin(), choices.end(),
                                        [&](const auto& choice) { return choice.value == value; });
        ASSERT_NE(found, choices.end()) << value;
        window_->Choose(Index(key), static_cast<std::size_t>(found - choices.begin()));
    }
    // Types into a field as the user does: focus, select all, type.
    void TypeInto(std::string_view key, std::string_view text) {
        ASSERT_TRUE(scene().SetFocus(window_->fieldNodes()[Index(key)].control));
        // Ctrl+A selects the existing text, so the typed text replaces it instead of being added
        // to it.
        Press(platform::Key::A, platform::modifier::kLeftCtrl);
        Type(text);
    }
    std::string Status() { return scene().At(window_->status()).text; }
    // Save's enabled flag must reflect both whether anything changed and whether every value is
    // valid.
    bool SaveEnabled() { return scene().At(window_->saveButton()).enabled; }

    // The labels of the rows shown, top to bottom.
    std::vector<std::string> ShownLabels() {
        // Only rows whose label is active count, and they are sorted by vertical position.
        // stable_sort keeps field order for labels at the same height.
        std::vector<std::pair<float, std::string>> shown;
        for (const auto& nodes : window_->fieldNodes()) {
            if (scene().IsActive(nodes.label, false)) {
                shown.emplace_back(scene().At(nodes.label).bounds.y, scene().At(nodes.label).text);
            }
        }
        std::stable_sort(shown.begin(), shown.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> labels;
        for (auto& [y, text] : shown) {
            labels.push_back(std::move(text));
        }
        return labels;
    }

    oru::test::TempDir engine_;
    EncoderOptions encoderOptions_ = DefaultEncoderOptions();
    std::vector<TrustedDeviceRow> trusted_;
    int revoked_ = 0;
    bool closed_ = false;
    std::unique_ptr<AdvancedSettingsUi> window_;
};

TEST_F(AdvancedSettingsUiTest, EveryPageShowsItsRowsInOrderInBothLanguages) {
    struct Page {
        int page;
        std::vector<std::string> english;
        std::vector<std::string> indonesian;
    };
    const std::vector<std::string> videoOptions = {"HEVC support",
                                                   "AV1 support",
                                                   "Capture method",
                                                   "Chroma sampling",
                                                   "Display configuration",
                                                   "Resolution",
                                                   "Refresh rate",
                                                   "HDR",
                                                   "Restore display after streaming"};
    // Appends tail to a copy of head. The video and encoder pages share such a tail in both
    // languages.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<std::string> nvenc = {"Preset",
                                            "Split encoding",
                                            "Two-pass encoding",
                                            "Spatial AQ",
                                            "VBV increase (%)",
                                            "Realtime priority with HAGS",
                                            "Latency over power",
                                            "OpenGL/Vulkan on DXGI",
                                            "H.264 CAVLC",
                                            "Minimum QP",
                                            "H.264 minimum QP",
                                            "HEVC minimum QP",
                                            "AV1 minimum QP",
                                            "Weighted prediction",
                                            "Filler data"};
    const std::vector<std::string> application = {
        "Application profile", "Working directory",        "Prep command", "Undo command",
        "Detached command",    "Wait for child processes", "Auto detach",  "Exit timeout"};
    // Some labels appear twice on one page, so the full ordered list is compared, repeats
    // included.
    const Page pages[] = {
        {0,
         {"Language", "Close/minimize to system tray"},
         {"Bahasa", "Tutup/minimalkan ke area notifikasi"}},
        {1,
         {"PC audio device", "Streaming", "Steam Streaming Speakers", "Steam Streaming Speakers",
          "Mute audio stream to receiver"},
         {"Perangkat audio PC", "Streaming", "Steam Streaming Speakers", "Steam Streaming Speakers",
          "Mute audio stream ke receiver"}},
        {2, with({"Show cursor on receiver", "Streaming"}, videoOptions),
         with({"Tampilkan kursor di receiver", "Streaming"}, videoOptions)},
        {3,
         {"Gamepad driver", "Controller profile", "Virtual HID Broker", "Gamepad driver",
          "Streaming"},
         {"Driver gamepad", "Profil kontroler", "Virtual HID Broker", "Driver gamepad",
          "Streaming"}},
        {4,
         {"Host IP", "Video FEC (%)", "LAN encryption", "Internet encryption"},
         {"Host IP", "Video FEC (%)", "LAN encryption", "Internet encryption"}},
        {5, with({"GPU / Encoder", "Streaming encoder", "Fallback QP"}, nvenc),
         with({"GPU / Encoder", "Encoder streaming", "Fallback QP"}, nvenc)},
        {6, application, application},
    };
    const std::vector<std::string> englishTabs = {"General",      "Audio",          "Video",
                                                  "Input",        "Network",        "Encoders",
                                                  "Applications", "Trusted devices"};
    const std::vector<std::string> indonesianTabs = {
        "General",  "Audio",   "Video",        "Input",
        "Jaringan", "Encoder", "Applications", "Perangkat tepercaya"};
    // The language is set before Open, so the window builds all its texts in it. The values
    // checked below besides the language and the tray switch read the same in both.
    for (const bool indonesian : {false, true}) {
        SCOPED_TRACE(indonesian ? "Indonesian" : "English");
        ExchangeUiLanguage(indonesian ? kUiLanguageIndonesian : kUiLanguageEnglish);
        Open();
        EXPECT_EQ(runtime_->window().title(),
                  indonesian ? "Pengaturan Lanjutan" : "Advanced Settings");
        std::vector<std::string> tabs;
        // Comparing with the eight listed labels requires kAdvancedPageCount to be eight.
        for (int page = 0; page < kAdvancedPageCount; ++page) {
            tabs.push_back(scene().At(window_->TabNode(page)).text);
        }
        EXPECT_EQ(tabs, indonesian ? indonesianTabs : englishTabs);
        for (const Page& page : pages) {
            SCOPED_TRACE(page.page);
            // ShowPage on the same window changes which rows are active, and the shown page's tab
            // takes the selected role.
            window_->ShowPage(page.page);
            EXPECT_EQ(ShownLabels(), indonesian ? page.indonesian : page.english);
            EXPECT_EQ(scene().At(window_->TabNode(page.page)).style.role,
                      desktop::kSelectedButtonRole);
        }
        // Choices read as their display labels; the language names stay in their own words.
        EXPECT_EQ(Control("Language").text, indonesian ? "Bahasa Indonesia" : "English");
        EXPECT_EQ(Control("chroma").text, "4:2:0");
        EXPECT_EQ(Control("MinimizeToTray").text, indonesian ? "Aktif" : "On");
        EXPECT_EQ(Control("ip").text, "192.168.1.20");
        EXPECT_EQ(Status(), indonesian ? "Perubahan berlaku pada sesi berikutnya."
                                       : "Changes apply to the next session.");
    }
}

TEST_F(AdvancedSettingsUiTest, ChoicesDropDownAndTheRulesFollowTheValues) {
    Open(static_cast<int>(AdvancedPage::Encoders));
    // The encoder is automatic: the help and the selector show, the selector's vendor follows.
    EXPECT_TRUE(scene().IsActive(window_->encoderHelp(), false));
    EXPECT_EQ(scene().At(window_->encoderParameters()).text, "NVIDIA NVENC");
    // With the encoder on automatic, the help line shows, the parameters line names the vendor
    // chosen for it, and that vendor's rows appear.
    EXPECT_TRUE(scene().IsActive(Control("nvenc_preset").id, false));

    ASSERT_TRUE(scene().Activate(Control("encoder").id));
    ASSERT_TRUE(window_->choicesOpen());
    std::vector<std::string> listed;
    for (const NodeId row : window_->openChoices()) {
        listed.push_back(scene().At(row).text);
    }
    EXPECT_THAT(listed, ElementsAre("Auto", "NVIDIA NVENC", "AMD AMF", "Intel Quick Sync",
                                    "Media Foundation", "Software (x264)"));
    // Opening the list focuses the entry of the current value, here the first one.
    EXPECT_EQ(scene().focus(), window_->openChoices().front()) << "the current value";
    // While the list is open, other controls cannot be reached, so keys stay inside it.
    EXPECT_FALSE(scene().IsReachable(Control("qp").id)) << "the list holds the input";
    // From the first entry, two Down presses reach the third, which Enter chooses. The list then
    // closes and focus returns to the control.
    Press(platform::Key::Down);
    Press(platform::Key::Down);
    Press(platform::Key::Enter);
    EXPECT_FALSE(window_->choicesOpen());
    EXPECT_EQ(window_->model().fields()[Index("encoder")].value, "amf");
    EXPECT_EQ(Control("encoder").text, "AMD AMF");
    EXPECT_EQ(scene().focus(), Control("encoder").id);
    // A fixed encoder hides the parameters line and shows only its own vendor rows.
    EXPECT_FALSE(scene().IsActive(window_->encoderParameters(), false));
    EXPECT_FALSE(scene().IsActive(Control("nvenc_preset").id, false));
    EXPECT_TRUE(scene().IsActive(Control("amd_usage").id, false));
    // Save becomes enabled after a change; at Open nothing differs from the stored values.
    EXPECT_TRUE(SaveEnabled());

    // Escape, or a press beside the list, closes it without choosing.
    window_->OpenChoices(Index("encoder"));
    Press(platform::Key::Down);
    Press(platform::Key::Escape);
    EXPECT_FALSE(window_->choicesOpen());
    EXPECT_FALSE(closed_);
    window_->OpenChoices(Index("encoder"));
    // A down and an up press at (5, 5), beside the list, dismiss it and keep the value.
    Send(platform::ButtonEvent{.x = 5, .y = 5});
    Send(platform::ButtonEvent{.down = false, .x = 5, .y = 5});
    EXPECT_FALSE(window_->choicesOpen());
    EXPECT_EQ(window_->model().fields()[Index("encoder")].value, "amf");
    // A click on an entry chooses it.
    window_->OpenChoices(Index("encoder"));
    // Entry 5 is the last one, whose value is software, and the press lands at the centre of its
    // bounds.
    const desktop::SceneRect entry = scene().At(window_->openChoices()[5]).bounds;
    const float x = entry.x + entry.width / 2;
    const float y = entry.y + entry.height / 2;
    Send(platform::ButtonEvent{.x = x, .y = y});
    Send(platform::ButtonEvent{.down = false, .x = x, .y = y});
    EXPECT_FALSE(window_->choicesOpen());
    EXPECT_EQ(window_->model().fields()[Index("encoder")].value, "software");
    Choose("encoder", "amf");

    // Enabling: the display fields follow the display configuration, the minimum QPs their
    // switch.
    window_->ShowPage(static_cast<int>(AdvancedPage::Video));
    // The restore row is disabled until the display configuration is set to activate.
    EXPECT_FALSE(Control("display_restore").enabled);
    Choose("display_configuration", "activate");
    EXPECT_TRUE(Control("display_restore").enabled);
    EXPECT_TRUE(Control("display_configuration").enabled);
    Choose("encoder", "nvenc");
    window_->ShowPage(static_cast<int>(AdvancedPage::Encoders));
    // The HEVC minimum QP stays disabled until the minimum-QP switch is enabled.
    EXPECT_FALSE(Control("nvenc_min_qp_hevc").enabled);
    Choose("nvenc_enable_min_qp", "enabled");
    EXPECT_TRUE(Control("nvenc_min_qp_hevc").enabled);

    // Applications: only the chosen profile's rows.
    window_->ShowPage(static_cast<int>(AdvancedPage::Applications));
    EXPECT_TRUE(scene().IsActive(Control("App_desktop_prep_command").id, false));
    // Each profile has its own rows, keyed App_ plus the profile value, and only the chosen
    // profile's rows are active.
    Choose("application_profile", "steam_game");
    EXPECT_FALSE(scene().IsActive(Control("App_desktop_prep_command").id, false));
    EXPECT_TRUE(scene().IsActive(Control("App_steam_game_prep_command").id, false));
}

TEST_F(AdvancedSettingsUiTest, InvalidValuesAreMarkedWhileTypedAndHoldSaveBack) {
    Open(static_cast<int>(AdvancedPage::Applications));
    EXPECT_FALSE(SaveEnabled()) << "nothing changed yet";
    // 61 is one past the allowed 0 to 60. The model still holds the typed value, but the row is
    // marked and Save is disabled.
    TypeInto("App_desktop_exit_timeout", "61");
    EXPECT_EQ(window_->model().fields()[Index("App_desktop_exit_timeout")].value, "61");
    EXPECT_TRUE(scene().IsActive(Error("App_desktop_exit_timeout").id, false));
    EXPECT_EQ(Error("App_desktop_exit_timeout").text, "Exit timeout must be 0 to 60 seconds");
    EXPECT_EQ(Status(), "Invalid settings value.");
    EXPECT_FALSE(SaveEnabled());
    // Enter in a text input normally saves, but not while a value is invalid.
    Press(platform::Key::Enter);
    EXPECT_FALSE(closed_) << "Enter does not save what Save may not";

    TypeInto("App_desktop_exit_timeout", "60");
    EXPECT_FALSE(scene().IsActive(Error("App_desktop_exit_timeout").id, false));
    EXPECT_EQ(Status(), "Changes apply to the next session.");
    EXPECT_TRUE(SaveEnabled());

    // An encoder number out of its range, on another page.
    window_->ShowPage(static_cast<int>(AdvancedPage::Network));
    // 256 is rejected and 255 accepted, and the error text comes from the encoder option check.
    TypeInto("fec_percentage", "256");
    EXPECT_EQ(Error("fec_percentage").text, "Invalid encoder option: fec_percentage");
    EXPECT_FALSE(SaveEnabled());
    TypeInto("fec_percentage", "255");
    EXPECT_TRUE(SaveEnabled());

    // Enter in a text input saves.
    Press(platform::Key::Enter);
    // With every value valid, Enter saves and closes. The exit timeout goes to the settings store
    // as a string and the FEC value goes into the encoder settings file.
    EXPECT_TRUE(closed_);
    EXPECT_EQ(settings_.ReadString("App_desktop_exit_timeout", ""), "60");
    // The search includes the line breaks on both sides, so only a whole fec_percentage line
    // matches.
    EXPECT_NE(oru::test::ReadFileText(engine_.path() / "encoder-settings.ini")
                  .value_or("")
                  .find("\nfec_percentage=255\n"),
              std::string::npos);
}

TEST_F(AdvancedSettingsUiTest, ABrokerOnlyProfileWithViGEmIsRefusedAndNothingWritten) {
    Open(static_cast<int>(AdvancedPage::Input));
    // This backend cannot serve the chosen profile, so Save refuses before any write. Neither the
    // store nor the encoder file changes, and the tray switch change is not written either.
    Choose("GamepadBackend", "vigem");
    Choose("GamepadProfile", "ds5");
    Choose("MinimizeToTray", "0");
    ASSERT_TRUE(SaveEnabled());
    EXPECT_FALSE(window_->Save());
    EXPECT_EQ(Status(),
              "This controller profile requires Virtual HID Broker. Choose Auto or Virtual HID "
              "Broker.");
    EXPECT_FALSE(closed_);
    EXPECT_FALSE(fs::exists(engine_.path() / "encoder-settings.ini"));
    EXPECT_EQ(settings_.ReadString("GamepadBackend", "(unset)"), "(unset)");
    // 7 is only the default for reading, and getting it back shows nothing was written.
    EXPECT_EQ(settings_.ReadDword("MinimizeToTray", 7), 7U);

    // The next change clears the failure; an allowed profile saves.
    Choose("GamepadProfile", "ds4");
    // Any change replaces the refusal message with the usual status.
    EXPECT_EQ(Status(), "Changes apply to the next session.");
    EXPECT_TRUE(window_->Save());
    EXPECT_TRUE(closed_);
    EXPECT_EQ(settings_.ReadString("GamepadProfile", ""), "ds4");
    EXPECT_EQ(settings_.ReadDword("MinimizeToTray", 7), 0U);
    EXPECT_TRUE(fs::exists(engine_.path() / "encoder-settings.ini"));
}

// Makes `file` a mount point of itself in a mount namespace of this thread alone: a rename
// onto it then fails while its bytes stay where they are. False where that is not allowed.
bool PinInPlace(const fs::path& file) {
    // Making / recursively private keeps the bind mount out of other namespaces. The chain stops
    // at the first failing call, which needs privileges the test may lack.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(AdvancedSettingsUiTest, AFailedReplaceKeepsTheOldFileAndSaysSo) {
    const fs::path file = engine_.path() / "encoder-settings.ini";
    // The old file is written with a different encoder value, so the later comparison tells it
    // apart from what the window would save.
    encoderOptions_["encoder"] = "qsv";
    const std::string old = SerializeEncoderSettings(encoderOptions_);
    oru::test::WriteFileText(file, old);
    if (!PinInPlace(file)) {
        GTEST_SKIP() << "no mount namespace for this thread";
    }
    Open(static_cast<int>(AdvancedPage::Encoders));
    Choose("encoder", "nvenc");
    // The gamepad backend is written after the encoder file, so it must stay unset once the
    // replace fails.
    Choose("GamepadBackend", "virtualhid");
    EXPECT_FALSE(window_->Save());
    ::umount2(file.c_str(), MNT_DETACH);
    EXPECT_EQ(Status(), "Cannot replace encoder settings");
    EXPECT_FALSE(closed_);
    EXPECT_EQ(oru::test::ReadFileText(file), old);
    EXPECT_EQ(settings_.ReadString("GamepadBackend", "(unset)"), "(unset)")
        << "nothing after the failed step runs";
}

TEST_F(AdvancedSettingsUiTest, TabFollowsThePageAndEscapeCancels) {
    Open(static_cast<int>(AdvancedPage::Video));
    // Focus starts on the last tab, so the following Tab presses walk the page's fields.
    ASSERT_TRUE(scene().SetFocus(window_->TabNode(kTrustedDevicesPage)));
    std::vector<std::string> reached;
    for (int i = 0; i < 12; ++i) {
        Press(platform::Key::Tab);
        // Only field controls and Cancel are recorded, so focus stops on other nodes do not appear
        // in the list.
        for (std::size_t f = 0; f < window_->fieldNodes().size(); ++f) {
            if (window_->fieldNodes()[f].control == scene().focus()) {
                reached.push_back(window_->model().fields()[f].key);
            }
        }
        if (scene().focus() == window_->cancelButton()) {
            reached.push_back("(cancel)");
        }
    }
    // The display fields after the configuration are disabled while it is; Save has nothing
    // to save.
    EXPECT_THAT(reached, ElementsAreArray({"ShowCursor", "hevc_mode", "av1_mode", "capture",
                                           "chroma", "display_configuration", "(cancel)"}));
    // Escape closes without saving, and no encoder settings file appears.
    Press(platform::Key::Escape);
    EXPECT_TRUE(closed_);
    EXPECT_FALSE(fs::exists(engine_.path() / "encoder-settings.ini"));
}

TEST_F(AdvancedSettingsUiTest, TrustedDevicesAreListedAndRevokedAfterConfirmation) {
    // The second device has neither id nor name, so its row holds only the heading and the code.
    trusted_ = {{"tv-1", "Den TV", "aaaaaaaa bbbbbbbb"}, {"", "", "cccccccc dddddddd"}};
    Open(kTrustedDevicesPage);
    std::vector<std::string> lines;
    for (const NodeId row : window_->trustedRows()) {
        lines.push_back(scene().At(row).text);
    }
    // A row lists name, id, the identity code heading and the code on separate lines, and leaves
    // out an empty name or id.
    EXPECT_THAT(lines,
                ElementsAre("Den TV\ntv-1\nDevice identity code (SHA-256)\naaaaaaaa bbbbbbbb",
                            "Device identity code (SHA-256)\ncccccccc dddddddd"));
    EXPECT_FALSE(scene().IsActive(window_->noTrustedDevices(), false));

    // Cancelled: nothing happens.
    ASSERT_TRUE(scene().Activate(window_->revokeButton()));
    const auto& sheet = window_->dialogs().message();
    EXPECT_EQ(scene().At(sheet.caption).text, "Revoke all device access?");
    EXPECT_EQ(scene().At(sheet.text).text,
              "All previously approved devices must request approval again. Active connections "
              "will be disconnected. Other settings will not change.");
    EXPECT_EQ(scene().At(sheet.accept).text, "Revoke all access");
    // Escape closes only the confirmation sheet and revokeAll is not called.
    Press(platform::Key::Escape);
    EXPECT_EQ(revoked_, 0);
    EXPECT_FALSE(closed_) << "Escape closed the sheet, not the window";

    ASSERT_TRUE(scene().Activate(window_->revokeButton()));
    // Accepting calls revokeAll once and shows its text as the status. The list read again is
    // empty, so the no-devices note becomes active.
    ASSERT_TRUE(scene().Activate(sheet.accept));
    EXPECT_EQ(revoked_, 1);
    EXPECT_EQ(Status(), "All device access has been revoked.");
    EXPECT_TRUE(window_->trustedRows().empty());
    EXPECT_TRUE(scene().IsActive(window_->noTrustedDevices(), false));
}

}  // namespace
}  // namespace oru::screens::test
