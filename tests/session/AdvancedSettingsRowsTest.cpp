/*
 * Tests BuildAdvancedFields, which assembles every row of the advanced settings window from an
 * AdvancedFieldSources bundle. The bundle holds a text lookup, a settings store, and facts the
 * application gathered, such as language, audio devices, engine status, host address and encoder
 * options. The fixture gives each test its own settings store and an English interface, so values
 * and labels can be compared as literal strings. The tests check row order, choice lists and
 * values, then wrap the rows in AdvancedSettingsModel to check visibility, enabling and validation
 * on the real rows. Finally they save through SaveAdvancedSettings into the same store and
 * rebuild, to show that saved values read back unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/SettingsStore.h"
#include "app/Text.h"
#include "app/UiLanguage.h"
#include "platform/Registry.h"
#include "session/AdvancedSettingsRows.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

// A private settings store and English texts, as the application fills the sources.
class AdvancedSettingsRowsTest : public ::testing::Test {
  protected:
    // ExchangeUiLanguage returns the language it replaces. The fixture keeps it so the destructor
    // can restore it for the next test.
    AdvancedSettingsRowsTest() : previousLanguage_(ExchangeUiLanguage(kUiLanguageEnglish)) {}
    ~AdvancedSettingsRowsTest() override { ExchangeUiLanguage(previousLanguage_); }

    // Returns fresh sources on each call, so a test can change one field without affecting later
    // calls. Values written to store_ before a build show up in its rows, as the value test
    // checks.
    AdvancedFieldSources Sources() {
        return AdvancedFieldSources{
            .text = [](std::string_view key) { return std::string(Text(key)); },
            .settings = store_,
            .language = 2,
            .audioDevices = {{"{0.0.0.00000000}.{speakers}", "Speakers (Realtek)"},
                             {"{0.0.0.00000000}.{hdmi}", "LG TV (HDMI)"}},
            .capturedAudioDevice = "{0.0.0.00000000}.{hdmi}",
            // The engine encodes at 120 fps for a receiver that asked for 60.
            .engineStatus = R"({"state":"streaming","width":2560,"height":1440,"fps":120,)"
                            R"("receiverTargetFps":60,"targetBitrateMbps":45,"codec":"hevc"})",
            .gamepadStatus = "ViGEmBus ready",
            .hostAddress = "192.168.1.23",
            .encoderStatus = "NVIDIA GeForce RTX 4070: H.264, HEVC, AV1",
            .encoderOptions = DefaultEncoderOptions(),
        };
    }

    // Declared first, so it is constructed before registry_ opens the default database path and
    // destroyed after store_ and registry_.
    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    // Built on registry_, so it must be declared after it.
    SettingsStore store_{registry_};

  private:
    std::uint32_t previousLanguage_;
};

// Returns the first row with the key. A missing key records a failure and returns the first row,
// which needs a non-empty list.
const AdvancedSettingsField& FieldOf(const std::vector<AdvancedSettingsField>& fields,
                                     std::string_view key) {
    for (const AdvancedSettingsField& field : fields) {
        if (field.key == key) {
            return field;
        }
    }
    ADD_FAILURE() << "no field " << key;
    return fields.front();
}

// Joins choices as value=label pairs separated by commas, in the row's order. A row without
// choices gives an empty string.
std::string ChoicesText(const AdvancedSettingsField& field) {
    std::string text;
    for (const AdvancedSettingsChoice& choice : field.choices) {
        text += (text.empty() ? "" : ", ") + choice.value + "=" + choice.label;
    }
    return text;
}

TEST_F(AdvancedSettingsRowsTest, RowsComeInWindowOrder) {
    struct Row {
        AdvancedPage page;
        std::string_view section, key, label;
        bool informational;
    };
    constexpr AdvancedPage kApps = AdvancedPage::Applications;
    // The 38 fixed rows: General 2, Audio 5, Video 2, Input 5, Network 1, Applications 22 (the
    // profile choice plus three sections of seven), and Encoders 1. Informational rows sit among
    // the editable ones on their page.
    const Row rows[] = {
        {AdvancedPage::General, "", "Language", "Language", false},
        {AdvancedPage::General, "", "MinimizeToTray", "Close/minimize to system tray", false},
        {AdvancedPage::Audio, "", "AudioDeviceId", "PC audio device", false},
        {AdvancedPage::Audio, "", "receiver_audio", "Streaming", true},
        {AdvancedPage::Audio, "", "SteamAudio", "Steam Streaming Speakers", false},
        {AdvancedPage::Audio, "", "steam_audio_help", "Steam Streaming Speakers", true},
        {AdvancedPage::Audio, "", "AudioMuted", "Mute audio stream to receiver", false},
        {AdvancedPage::Video, "", "ShowCursor", "Show cursor on receiver", false},
        {AdvancedPage::Video, "", "session", "Streaming", true},
        {AdvancedPage::Input, "", "GamepadBackend", "Gamepad driver", false},
        {AdvancedPage::Input, "", "GamepadProfile", "Controller profile", false},
        {AdvancedPage::Input, "", "broker_help", "Virtual HID Broker", true},
        {AdvancedPage::Input, "", "gamepad_state", "Gamepad driver", true},
        {AdvancedPage::Input, "", "receiver_input", "Streaming", true},
        {AdvancedPage::Network, "", "ip", "Host IP", true},
        {kApps, "", "application_profile", "Application profile", false},
        {kApps, "desktop", "App_desktop_working_directory", "Working directory", false},
        {kApps, "desktop", "App_desktop_prep_command", "Prep command", false},
        {kApps, "desktop", "App_desktop_undo_command", "Undo command", false},
        {kApps, "desktop", "App_desktop_detached_command", "Detached command", false},
        {kApps, "desktop", "App_desktop_wait_all", "Wait for child processes", false},
        {kApps, "desktop", "App_desktop_auto_detach", "Auto detach", false},
        {kApps, "desktop", "App_desktop_exit_timeout", "Exit timeout", false},
        {kApps, "steam_big_picture", "App_steam_big_picture_working_directory", "Working directory",
         false},
        {kApps, "steam_big_picture", "App_steam_big_picture_prep_command", "Prep command", false},
        {kApps, "steam_big_picture", "App_steam_big_picture_undo_command", "Undo command", false},
        {kApps, "steam_big_picture", "App_steam_big_picture_detached_command", "Detached command",
         false},
        {kApps, "steam_big_picture", "App_steam_big_picture_wait_all", "Wait for child processes",
         false},
        {kApps, "steam_big_picture", "App_steam_big_picture_auto_detach", "Auto detach", false},
        {kApps, "steam_big_picture", "App_steam_big_picture_exit_timeout", "Exit timeout", false},
        {kApps, "steam_game", "App_steam_game_working_directory", "Working directory", false},
        {kApps, "steam_game", "App_steam_game_prep_command", "Prep command", false},
        {kApps, "steam_game", "App_steam_game_undo_command", "Undo command", false},
        {kApps, "steam_game", "App_steam_game_detached_command", "Detached command", false},
        {kApps, "steam_game", "App_steam_game_wait_all", "Wait for child processes", false},
        {kApps, "steam_game", "App_steam_game_auto_detach", "Auto detach", false},
        {kApps, "steam_game", "App_steam_game_exit_timeout", "Exit timeout", false},
        {AdvancedPage::Encoders, "", "encoder_status", "GPU / Encoder", true},
    };
    const std::size_t fixedRows = std::size(rows);

    EncoderOptions current = DefaultEncoderOptions();
    // A non-default capture value shows that the encoder rows come from sources.encoderOptions,
    // not from the defaults.
    current["capture"] = "wgc";
    AdvancedFieldSources sources = Sources();
    sources.encoderOptions = current;
    const std::vector<AdvancedSettingsField> fields = BuildAdvancedFields(sources);

    // Nothing else is added: exactly the fixed rows plus one row per encoder option.
    ASSERT_EQ(fields.size(), fixedRows + EncoderOptionTable().size());
    for (std::size_t index = 0; index < fixedRows; ++index) {
        const Row& row = rows[index];
        const AdvancedSettingsField& field = fields[index];
        SCOPED_TRACE(row.key);
        EXPECT_EQ(field.page, row.page);
        EXPECT_EQ(field.section, row.section);
        EXPECT_EQ(field.key, row.key);
        EXPECT_EQ(field.label, row.label);
        EXPECT_EQ(field.informational, row.informational);
    }

    // The encoder rows close the list, built from the loaded file, "encoder" in the text.
    const std::vector<AdvancedSettingsField> encoderRows =
        BuildEncoderFields(current, "Streaming encoder");
    for (std::size_t index = 0; index < encoderRows.size(); ++index) {
        const AdvancedSettingsField& field = fields[fixedRows + index];
        SCOPED_TRACE(field.key);
        EXPECT_EQ(field.key, encoderRows[index].key);
        EXPECT_EQ(field.label, encoderRows[index].label);
        EXPECT_EQ(field.page, encoderRows[index].page);
        EXPECT_EQ(field.value, encoderRows[index].value);
        EXPECT_EQ(field.choices, encoderRows[index].choices);
    }
    EXPECT_EQ(FieldOf(fields, "capture").value, "wgc");
    // The encoder row's label comes from the text lookup, English here.
    EXPECT_EQ(FieldOf(fields, "encoder").label, "Streaming encoder");
}

TEST_F(AdvancedSettingsRowsTest, ChoicesOfTheFixedPages) {
    struct Case {
        std::string_view key, choices;
    };
    // Toggles offer 0 and 1, and the application toggles use their own pair of labels. The device
    // list opens with default, then lists the sources' devices in their order. Timeouts and
    // commands are free text, and informational rows have no choices.
    const Case cases[] = {
        {"Language", "0=Automatic, 1=Bahasa Indonesia, 2=English"},
        {"MinimizeToTray", "0=Off, 1=On"},
        {"SteamAudio", "0=Off, 1=On"},
        {"AudioMuted", "0=Off, 1=On"},
        {"ShowCursor", "0=Off, 1=On"},
        {"AudioDeviceId",
         "default=Windows default (automatic), {0.0.0.00000000}.{speakers}=Speakers (Realtek), "
         "{0.0.0.00000000}.{hdmi}=LG TV (HDMI)"},
        {"GamepadBackend",
         "all=Auto (Virtual HID / ViGEmBus), vigem=ViGEmBus, "
         "virtualhid=Virtual HID Broker"},
        {"GamepadProfile",
         "auto=Auto, x360=Xbox 360, ds4=DualShock 4, ds5=DualSense (Virtual HID), "
         "switch=Switch Pro (Virtual HID), generic=Generic (Virtual HID), "
         "xone=Xbox One (Virtual HID), xseries=Xbox Series (Virtual HID)"},
        {"application_profile",
         "desktop=Desktop, steam_big_picture=Steam Big Picture, steam_game=Steam game"},
        {"App_desktop_wait_all", "0=Disabled, 1=Enabled"},
        {"App_steam_game_auto_detach", "0=Disabled, 1=Enabled"},
        {"App_steam_game_exit_timeout", ""},
        {"App_desktop_prep_command", ""},
        {"session", ""},
    };
    const std::vector<AdvancedSettingsField> fields = BuildAdvancedFields(Sources());
    for (const Case& c : cases) {
        EXPECT_EQ(ChoicesText(FieldOf(fields, c.key)), c.choices) << c.key;
    }

    // Without outputs from the engine only the Windows default is offered.
    AdvancedFieldSources sources = Sources();
    sources.audioDevices.clear();
    EXPECT_EQ(ChoicesText(FieldOf(BuildAdvancedFields(sources), "AudioDeviceId")),
              "default=Windows default (automatic)");
}

TEST_F(AdvancedSettingsRowsTest, ValuesComeFromTheStoreAndTheSources) {
    struct Case {
        std::string_view key, unset, stored;
    };
    // Each row read with nothing stored, then with the stored value written below.
    const Case cases[] = {
        {"MinimizeToTray", "1", "0"},
        {"SteamAudio", "0", "1"},
        {"AudioMuted", "0", "1"},
        {"ShowCursor", "0", "1"},
        {"GamepadBackend", "all", "virtualhid"},
        {"GamepadProfile", "auto", "xseries"},
        {"App_desktop_working_directory", "", "/srv/games"},
        {"App_desktop_prep_command", "", "xrandr --output HDMI-1 --auto"},
        {"App_steam_big_picture_wait_all", "1", "0"},
        {"App_steam_game_auto_detach", "1", "0"},
        {"App_steam_game_exit_timeout", "5", "42"},
        {"App_steam_game_undo_command", "", "echo done"},
        {"application_profile", "desktop", "desktop"},
    };
    // Built before anything is written, so every row shows its default: e.g. MinimizeToTray 1 but
    // ShowCursor 0, exit timeout 5, and wait all and auto detach 1.
    const std::vector<AdvancedSettingsField> unset = BuildAdvancedFields(Sources());
    for (const Case& c : cases) {
        EXPECT_EQ(FieldOf(unset, c.key).value, c.unset) << c.key;
    }

    // Every value written differs from its default, so a row that ignored the store would fail.
    // The profile choice is the one exception, since it reads desktop either way.
    store_.WriteDword("MinimizeToTray", 0);
    store_.WriteDword("SteamAudio", 7);  // any non-zero number is on
    store_.WriteDword("AudioMuted", 1);
    store_.WriteDword("ShowCursor", 1);
    store_.WriteString("GamepadBackend", "virtualhid");
    store_.WriteString("GamepadProfile", "xseries");
    store_.WriteString("App_desktop_working_directory", "/srv/games");
    store_.WriteString("App_desktop_prep_command", "xrandr --output HDMI-1 --auto");
    store_.WriteString("App_steam_big_picture_wait_all", "0");
    store_.WriteString("App_steam_game_auto_detach", "0");
    store_.WriteString("App_steam_game_exit_timeout", "42");
    store_.WriteString("App_steam_game_undo_command", "echo done");
    store_.WriteString(kApplicationProfileKey, "steam_game");  // never stored, never read
    const std::vector<AdvancedSettingsField> stored = BuildAdvancedFields(Sources());
    for (const Case& c : cases) {
        EXPECT_EQ(FieldOf(stored, c.key).value, c.stored) << c.key;
    }

    // The rest comes from what the application found out.
    struct Source {
        std::string_view key, value;
    };
    // These rows do not come from the store. Language comes from sources.language, and
    // AudioDeviceId from the captured device rather than the first listed. The session line takes
    // width, height, the receiver's target of 60 rather than the encoding rate of 120, the bitrate
    // and the codec from the engine status. The help rows come from texts.
    const Source sourced[] = {
        {"Language", "2"},
        {"AudioDeviceId", "{0.0.0.00000000}.{hdmi}"},
        {"receiver_audio", Text("stream_managed_tv")},
        {"steam_audio_help", Text("steam_audio_help")},
        {"session", "2560x1440 / 60 FPS / 45 Mbps / hevc"},
        {"broker_help", Text("virtualhid_help")},
        {"gamepad_state", "ViGEmBus ready"},
        {"receiver_input", Text("stream_managed_tv")},
        {"ip", "192.168.1.23"},
        {"encoder_status", "NVIDIA GeForce RTX 4070: H.264, HEVC, AV1"},
    };
    for (const Source& s : sourced) {
        EXPECT_EQ(FieldOf(stored, s.key).value, s.value) << s.key;
    }
    // Guards the comparisons above, since an empty help text would let an empty row pass.
    EXPECT_FALSE(std::string_view(Text("virtualhid_help")).empty());

    AdvancedFieldSources sources = Sources();
    sources.language = 0;
    sources.hostAddress.reset();
    sources.engineStatus.clear();
    const std::vector<AdvancedSettingsField> fallback = BuildAdvancedFields(sources);
    EXPECT_EQ(FieldOf(fallback, "Language").value, "0");
    EXPECT_EQ(FieldOf(fallback, "ip").value, "127.0.0.1");
    EXPECT_EQ(FieldOf(fallback, "session").value, "") << "no status, no session";
}

TEST_F(AdvancedSettingsRowsTest, LabelsFollowTheLanguage) {
    // The language changes inside the test; the fixture's destructor still restores the language
    // that was in place before the test.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    const std::vector<AdvancedSettingsField> fields = BuildAdvancedFields(Sources());
    EXPECT_EQ(FieldOf(fields, "Language").label, "Bahasa");
    // Language names keep their own spelling in every interface language, while the automatic
    // option and the toggle labels are translated.
    EXPECT_EQ(ChoicesText(FieldOf(fields, "Language")),
              "0=Otomatis, 1=Bahasa Indonesia, 2=English");
    EXPECT_EQ(ChoicesText(FieldOf(fields, "ShowCursor")), "0=Nonaktif, 1=Aktif");
    EXPECT_EQ(FieldOf(fields, "encoder").label, "Encoder streaming");
    // Fixed English labels stay as they are.
    EXPECT_EQ(FieldOf(fields, "ip").label, "Host IP");
    EXPECT_EQ(ChoicesText(FieldOf(fields, "App_desktop_wait_all")), "0=Disabled, 1=Enabled");
}

TEST_F(AdvancedSettingsRowsTest, ModelRulesOnTheBuiltRows) {
    AdvancedSettingsModel model(BuildAdvancedFields(Sources()));
    // Looks a key up in the model, recording a failure and using index 0 when it is missing.
    const auto index = [&model](std::string_view key) {
        const std::optional<std::size_t> found = model.Find(key);
        EXPECT_TRUE(found.has_value()) << key;
        return found.value_or(0);
    };

    // Only the chosen profile's seven fields are in view; the choice itself always is.
    struct Visible {
        std::string_view profile;
        std::string_view shown, hidden;
    };
    // Each profile shows one of its own rows and hides one of another section's.
    const Visible profiles[] = {
        {"desktop", "App_desktop_exit_timeout", "App_steam_game_exit_timeout"},
        {"steam_big_picture", "App_steam_big_picture_prep_command", "App_desktop_prep_command"},
        {"steam_game", "App_steam_game_wait_all", "App_steam_big_picture_wait_all"},
    };
    for (const Visible& v : profiles) {
        SCOPED_TRACE(v.profile);
        model.SetValue(index(kApplicationProfileKey), std::string(v.profile));
        EXPECT_TRUE(model.IsVisible(index(kApplicationProfileKey)));
        EXPECT_TRUE(model.IsVisible(index(v.shown)));
        EXPECT_FALSE(model.IsVisible(index(v.hidden)));
    }

    // The fixed pages are always in view and enabled, and never run through the encoder
    // checks: their values are checked by the save. Application fields are checked while
    // typed, by the save's own rules.
    for (const std::string_view key : {"Language", "AudioDeviceId", "ShowCursor", "session",
                                       "GamepadProfile", "ip", "encoder_status"}) {
        EXPECT_TRUE(model.IsVisible(index(key))) << key;
        EXPECT_TRUE(model.IsEnabled(index(key))) << key;
    }
    // A bad value on a fixed page passes the model's check; such values are left to the save.
    model.SetValue(index("ShowCursor"), "maybe");
    EXPECT_FALSE(model.Validate().invalidField);
    model.SetValue(index("App_desktop_exit_timeout"), "61");
    // The same message the save uses, so the window and the save refuse the same values in the
    // same words.
    EXPECT_EQ(model.Validate().invalidField, index("App_desktop_exit_timeout"));
    EXPECT_EQ(model.Validate().error, "Exit timeout must be 0 to 60 seconds");
    model.SetValue(index("App_desktop_exit_timeout"), "60");
    EXPECT_FALSE(model.Validate().invalidField);

    // The encoder rows keep their switches among the other pages' rows.
    EXPECT_FALSE(model.IsEnabled(index("display_restore")));
    // With the default options both switches keep their dependent rows disabled; primary and
    // enabled turn them on.
    EXPECT_FALSE(model.IsEnabled(index("nvenc_min_qp_hevc")));
    model.SetValue(index("display_configuration"), "primary");
    model.SetValue(index("nvenc_enable_min_qp"), "enabled");
    EXPECT_TRUE(model.IsEnabled(index("display_restore")));
    EXPECT_TRUE(model.IsEnabled(index("nvenc_min_qp_hevc")));

    // bogus is not an accepted display_configuration choice, so the option table rejects it and
    // the error names that key.
    model.SetValue(index("display_configuration"), "bogus");
    const FieldValidation refused = model.Validate();
    ASSERT_TRUE(refused.invalidField);
    EXPECT_EQ(*refused.invalidField, index("display_configuration"));
    EXPECT_EQ(refused.error, "Invalid encoder option: display_configuration");
}

TEST_F(AdvancedSettingsRowsTest, SavedRowsReadBackUnchanged) {
    // Written before the build, so the model opens with this prep command and the save must write
    // it back as it was.
    store_.WriteString("App_steam_game_prep_command", "steam-prep --fast");
    AdvancedSettingsModel model(BuildAdvancedFields(Sources()));
    const auto set = [&model](std::string_view key, std::string value) {
        const std::optional<std::size_t> found = model.Find(key);
        ASSERT_TRUE(found.has_value()) << key;
        model.SetValue(*found, std::move(value));
    };
    set("MinimizeToTray", "0");
    set("ShowCursor", "1");
    set("GamepadBackend", "vigem");
    set("GamepadProfile", "ds4");
    set("App_desktop_exit_timeout", "60");
    set("App_steam_big_picture_auto_detach", "0");
    // Every edit is a valid value, so the model allows the save.
    ASSERT_TRUE(model.CanSave());

    // Informational rows are left out, so the save only sees values it can store.
    const AdvancedSettingsValues submitted = model.Submitted();
    for (const std::string_view key : {"session", "ip", "receiver_audio", "encoder_status"}) {
        EXPECT_FALSE(submitted.contains(key)) << key;
    }
    // Actions that write into the fixture's store, so the rebuild below reads exactly what the
    // save wrote.
    AdvancedSaveActions actions;
    actions.text = [](std::string_view key) { return std::string(Text(key)); };
    actions.steamSpeakersPresent = [] { return true; };
    // Speakers are reported present, so any install call fails the test.
    actions.installSteamSpeakers = [] { FAIL() << "speakers are present"; };
    // Encoder options are not saved. The rebuild uses the same default encoder options, so the
    // encoder rows still match.
    actions.saveEncoderSettings = [](const EncoderOptions&) {};
    actions.writeString = [this](std::string_view name, std::string_view value) {
        store_.WriteString(name, value);
    };
    actions.writeNumber = [this](std::string_view name, std::uint32_t value) {
        store_.WriteDword(name, value);
    };
    actions.applyLanguage = [](int) {};
    SaveAdvancedSettings(submitted, actions);

    // What the save stored reads back into the same rows; the profile choice starts over.
    const std::vector<AdvancedSettingsField> reopened = BuildAdvancedFields(Sources());
    // Every editable row read back equals the model's value. The profile choice matches because it
    // was left at desktop, the value every build starts with.
    for (const AdvancedSettingsField& field : reopened) {
        // Informational rows, AudioDeviceId and Language are skipped.
        if (field.informational || field.key == "AudioDeviceId" || field.key == "Language") {
            continue;  // these come from the application, not from the store
        }
        const std::size_t index = model.Find(field.key).value_or(0);
        EXPECT_EQ(field.value, model.fields()[index].value) << field.key;
    }
    // An untouched stored value survives the round trip as well as the edited ones.
    EXPECT_EQ(FieldOf(reopened, "App_steam_game_prep_command").value, "steam-prep --fast");
    // The backend edited to vigem was stored and read back.
    EXPECT_EQ(FieldOf(reopened, "GamepadBackend").value, "vigem");
}

}  // namespace
}  // namespace oru
