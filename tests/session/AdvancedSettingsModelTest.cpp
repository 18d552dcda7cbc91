/*
 * Tests AdvancedSettingsModel, the editable list of rows behind the advanced settings window. It
 * also tests BuildEncoderFields, which turns encoder options into rows, and SaveAdvancedSettings,
 * which checks a submitted set of values and writes it. A model is built from rows and edited with
 * SetValue by index, with Find turning a key into that index. It is then asked which rows are
 * visible or enabled, whether the values are valid, whether anything can be saved, and what
 * Submitted hands to the save. The save reaches outside only through the AdvancedSaveActions
 * callbacks, which SaveRecorder replaces with loggers so the tests can check what is written and
 * in which order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "session/AdvancedSettingsModel.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

using test::FailureOf;
using test::kNoFailure;

// Builds a read-only row. The informational flag keeps it out of validation, out of the change
// count and out of Submitted, as the later tests show for encoder_status, session and ip.
AdvancedSettingsField Informational(AdvancedPage page, std::string key, std::string value) {
    AdvancedSettingsField field;
    field.page = page;
    field.key = std::move(key);
    field.value = std::move(value);
    field.informational = true;
    return field;
}

// Builds an editable row. A non-empty section ties it to one application profile, as with the two
// prep_cmd rows, whose visibility follows application_profile.
AdvancedSettingsField Plain(AdvancedPage page, std::string section, std::string key,
                            std::string value) {
    AdvancedSettingsField field;
    field.page = page;
    field.section = std::move(section);
    field.key = std::move(key);
    field.value = std::move(value);
    return field;
}

// The encoder fields with a few of the window's other rows around them, as the window has.
AdvancedSettingsModel WindowModel(const EncoderOptions& current = DefaultEncoderOptions()) {
    // The profile row starts at desktop while rows exist for both desktop and steam_game, so the
    // profile test can show one section and hide the other.
    std::vector<AdvancedSettingsField> fields = {
        Plain(AdvancedPage::Video, "", "ShowCursor", "1"),
        Informational(AdvancedPage::Video, "session", "1920x1080 / 60 FPS"),
        Informational(AdvancedPage::Network, "ip", "127.0.0.1"),
        Plain(AdvancedPage::Applications, "", "application_profile", "desktop"),
        Plain(AdvancedPage::Applications, "desktop", "App_desktop_prep_cmd", ""),
        Plain(AdvancedPage::Applications, "steam_game", "App_steam_game_prep_cmd", ""),
        Informational(AdvancedPage::Encoders, "encoder_status", "no GPU"),
    };
    // BuildEncoderFields yields 49 rows, so the model holds 56. Of these, 53 are editable, the
    // count Submitted returns later.
    for (AdvancedSettingsField& field : BuildEncoderFields(current, "Streaming encoder")) {
        fields.push_back(std::move(field));
    }
    return AdvancedSettingsModel(std::move(fields));
}

// A missing key is recorded as a non-fatal failure and index 0 is used instead, so a mistyped key
// fails the test without stopping it.
std::size_t IndexOf(const AdvancedSettingsModel& model, std::string_view key) {
    const std::optional<std::size_t> index = model.Find(key);
    EXPECT_TRUE(index.has_value()) << key;
    return index.value_or(0);
}

void Set(AdvancedSettingsModel& model, std::string_view key, std::string value) {
    model.SetValue(IndexOf(model, key), std::move(value));
}

TEST(AdvancedSettingsModelTest, EncoderFieldsFollowTheTable) {
    EncoderOptions current = DefaultEncoderOptions();
    // The current options decide each row's value. Here qp becomes 33 on row 13, while other rows
    // keep their defaults, e.g. chroma 420 and fec_percentage 20.
    current["qp"] = "33";
    const std::vector<AdvancedSettingsField> fields = BuildEncoderFields(current, "Encoder text");
    // The table has 49 rows, opening with encoder and closing with min_threads.
    ASSERT_EQ(fields.size(), 49U);
    EXPECT_EQ(fields.front().key, "encoder");
    EXPECT_EQ(fields.front().label, "Encoder text");
    EXPECT_EQ(fields.back().key, "min_threads");

    struct Row {
        std::size_t index;
        AdvancedPage page;
        std::string_view key, label, value;
        std::vector<AdvancedSettingsChoice> choices;
    };
    // Rows sampled by index show one table spread over the Encoders, Video and Network pages.
    // Choices keep the table's order, each as value then label.
    const Row rows[] = {
        {0,
         AdvancedPage::Encoders,
         "encoder",
         "Encoder text",
         "auto",
         {{"auto", "Auto"},
          {"nvenc", "NVIDIA NVENC"},
          {"amf", "AMD AMF"},
          {"qsv", "Intel Quick Sync"},
          {"mediafoundation", "Media Foundation"},
          {"software", "Software (x264)"}}},
        {4,
         AdvancedPage::Video,
         "chroma",
         "Chroma sampling",
         "420",
         {{"420", "4:2:0"}, {"444", "4:4:4"}}},
        {5, AdvancedPage::Network, "fec_percentage", "Video FEC (%)", "20", {}},
        {13, AdvancedPage::Encoders, "qp", "Fallback QP", "33", {}},
        {14,
         AdvancedPage::Encoders,
         "nvenc_preset",
         "Preset",
         "1",
         {{"1", "P1"},
          {"2", "P2"},
          {"3", "P3"},
          {"4", "P4"},
          {"5", "P5"},
          {"6", "P6"},
          {"7", "P7"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        const AdvancedSettingsField& field = fields[row.index];
        EXPECT_EQ(field.page, row.page);
        EXPECT_EQ(field.key, row.key);
        EXPECT_EQ(field.label, row.label);
        EXPECT_EQ(field.value, row.value);
        EXPECT_EQ(field.choices, row.choices);
        EXPECT_FALSE(field.informational);
    }
}

TEST(AdvancedSettingsModelTest, SwitchesEnableTheirDependentFields) {
    struct Case {
        std::string_view switchKey, switchValue, field;
        bool enabled;
    };
    // All cases run on one model and each sets its switch anew. display_configuration disabled
    // disables its dependent rows but never itself, and activate or exclusive enables them.
    // nvenc_enable_min_qp disabled disables the three per-codec minimum QP rows but leaves qp
    // alone.
    const Case cases[] = {
        {"display_configuration", "disabled", "display_restore", false},
        {"display_configuration", "disabled", "display_resolution", false},
        {"display_configuration", "disabled", "display_configuration", true},
        {"display_configuration", "activate", "display_restore", true},
        {"display_configuration", "exclusive", "display_hdr", true},
        {"nvenc_enable_min_qp", "disabled", "nvenc_min_qp_h264", false},
        {"nvenc_enable_min_qp", "disabled", "nvenc_min_qp_hevc", false},
        {"nvenc_enable_min_qp", "disabled", "nvenc_min_qp_av1", false},
        {"nvenc_enable_min_qp", "disabled", "nvenc_enable_min_qp", true},
        {"nvenc_enable_min_qp", "enabled", "nvenc_min_qp_av1", true},
        {"nvenc_enable_min_qp", "disabled", "qp", true},
    };
    // One model for every case, so the switch left by the previous case stays set while the next
    // one is checked.
    AdvancedSettingsModel model = WindowModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.switchKey) + "=" + std::string(c.switchValue) + " " +
                     std::string(c.field));
        Set(model, c.switchKey, std::string(c.switchValue));
        EXPECT_EQ(model.IsEnabled(IndexOf(model, c.field)), c.enabled);
    }
}

TEST(AdvancedSettingsModelTest, EncoderPageShowsTheViewedBackend) {
    struct Case {
        std::string_view encoder;
        std::size_t selected;
        std::string_view viewed;
        bool selector;
    };
    // With encoder auto, a selector is shown and the selected index picks the viewed backend: 0
    // nvenc, 1 amf, 4 software. With a fixed encoder the selector is hidden and that encoder is
    // viewed whatever index is selected, e.g. amf with index 4.
    const Case cases[] = {
        {"auto", 0, "nvenc", true},    {"auto", 1, "amf", true},
        {"auto", 4, "software", true}, {"qsv", 0, "qsv", false},
        {"amf", 4, "amf", false},      {"mediafoundation", 0, "mediafoundation", false},
    };
    // Each of these rows has its backend as section. With mediafoundation viewed none of them
    // matches, so all four are hidden.
    const std::string_view vendorFields[] = {"nvenc_preset", "qsv_preset", "amd_usage",
                                             "sw_preset"};
    AdvancedSettingsModel model = WindowModel();
    // A new model starts with parameter entry 0 selected.
    EXPECT_EQ(model.selectedEncoderParameters(), 0U);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.selected));
        Set(model, "encoder", std::string(c.encoder));
        // The selection is made after the encoder is set, and it only counts while encoder is
        // auto.
        model.SelectEncoderParameters(c.selected);
        EXPECT_EQ(model.ShowsEncoderSelector(), c.selector);
        EXPECT_EQ(model.ViewedEncoderSection(), c.viewed);
        for (const std::string_view key : vendorFields) {
            const AdvancedSettingsField& field = model.fields()[IndexOf(model, key)];
            EXPECT_EQ(model.IsVisible(IndexOf(model, key)), field.section == c.viewed) << key;
        }
        // General, Video and Network rows stay in view whatever the backend.
        for (const std::string_view key : {"encoder", "qp", "chroma", "fec_percentage"}) {
            EXPECT_TRUE(model.IsVisible(IndexOf(model, key))) << key;
        }
    }
    // An index equal to the entry count is one past the end and is refused with std::out_of_range.
    EXPECT_THROW(model.SelectEncoderParameters(EncoderParameterEntries().size()),
                 std::out_of_range);
}

TEST(AdvancedSettingsModelTest, ApplicationFieldsFollowTheChosenProfile) {
    AdvancedSettingsModel model = WindowModel();
    const std::size_t desktop = IndexOf(model, "App_desktop_prep_cmd");
    const std::size_t game = IndexOf(model, "App_steam_game_prep_cmd");
    EXPECT_TRUE(model.IsVisible(IndexOf(model, "application_profile")));
    EXPECT_TRUE(model.IsVisible(desktop));
    // WindowModel opens on the desktop profile, so only the desktop section is shown. The profile
    // row has no section and stays in view.
    EXPECT_FALSE(model.IsVisible(game));
    // Setting the profile swaps the shown section at once, with no other call.
    Set(model, "application_profile", "steam_game");
    EXPECT_FALSE(model.IsVisible(desktop));
    EXPECT_TRUE(model.IsVisible(game));
}

TEST(AdvancedSettingsModelTest, LiveValidationDecidesStatusAndSave) {
    AdvancedSettingsModel model = WindowModel();
    // With the opening values nothing is invalid and the status text key is the normal one.
    EXPECT_FALSE(model.Validate().invalidField);
    EXPECT_EQ(model.StatusTextKey(), "stream_next_session");
    EXPECT_FALSE(model.CanSave());  // nothing changed yet

    // Both values are refused. qp 52 is one above the accepted 51, and 422 is not among chroma's
    // choices 420 and 444.
    Set(model, "qp", "52");
    Set(model, "chroma", "422");
    const FieldValidation refused = model.Validate();
    ASSERT_TRUE(refused.invalidField);
    EXPECT_EQ(*refused.invalidField, IndexOf(model, "chroma"));  // the first in window order
    // The error is a fixed English message naming the option key.
    EXPECT_EQ(refused.error, "Invalid encoder option: chroma");
    EXPECT_EQ(model.StatusTextKey(), "advanced_invalid");
    EXPECT_FALSE(model.CanSave());

    Set(model, "chroma", "444");
    EXPECT_EQ(model.Validate().error, "Invalid encoder option: qp");
    // Once the last bad value is fixed, the status key returns to normal, and the changed values
    // let CanSave report true.
    Set(model, "qp", "51");
    EXPECT_EQ(model.StatusTextKey(), "stream_next_session");
    EXPECT_TRUE(model.CanSave());

    // Changed back to what the window opened with: nothing to save.
    Set(model, "chroma", "420");
    Set(model, "qp", "28");
    // CanSave compares against the values the model opened with (chroma 420, qp 28 by default),
    // not against the edit history, so undoing every edit leaves nothing to save.
    EXPECT_FALSE(model.CanSave());

    // A setting changed outside the window is the row's new unchanged value.
    model.Rebase(IndexOf(model, "chroma"), "444");
    // Rebase sets the row's value and its unchanged baseline together, so the row reads 444 yet
    // counts as unchanged.
    EXPECT_EQ(model.fields()[IndexOf(model, "chroma")].value, "444");
    EXPECT_FALSE(model.CanSave());
    Set(model, "chroma", "420");
    // 420 now differs from the rebased 444 and counts as a change. Setting 444 again makes chroma
    // unchanged before the next step.
    EXPECT_TRUE(model.CanSave());
    Set(model, "chroma", "444");

    // Rows outside the option table are not its business, and read-only rows never count.
    Set(model, "ShowCursor", "not a number");
    Set(model, "encoder_status", "garbage");
    EXPECT_FALSE(model.Validate().invalidField);
    // CanSave is true because ShowCursor changed from 1 and the model does not check it.
    // encoder_status, being informational, adds neither an error nor a change.
    EXPECT_TRUE(model.CanSave());
}

// The save would refuse them, so they are marked while the user types, like encoder values.
TEST(AdvancedSettingsModelTest, ApplicationFieldsAreCheckedLive) {
    // A model with only the two desktop application rows; the exit timeout opens at 5.
    std::vector<AdvancedSettingsField> fields = {
        Plain(AdvancedPage::Applications, "desktop", "App_desktop_prep_cmd", ""),
        Plain(AdvancedPage::Applications, "desktop", "App_desktop_exit_timeout", "5"),
    };
    AdvancedSettingsModel model(std::move(fields));
    struct Case {
        const char* key;
        std::string value;
        std::string error;
    };
    // The cases run in order on one model, so each value stays in place. After the timeout reaches
    // 60, the prep command cases run with a valid timeout. An empty timeout counts as out of
    // range, like 61.
    const Case cases[] = {
        {"App_desktop_exit_timeout", "61", kExitTimeoutOutOfRange},
        {"App_desktop_exit_timeout", "", kExitTimeoutOutOfRange},
        {"App_desktop_exit_timeout", "60", ""},
        {"App_desktop_prep_cmd", "two\nlines", kApplicationFieldsTooLong},
        {"App_desktop_prep_cmd", std::string(8193, 'x'), kApplicationFieldsTooLong},
        {"App_desktop_prep_cmd", std::string(8192, 'x'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + std::string("=") + c.value.substr(0, 12));
        Set(model, c.key, c.value);
        const FieldValidation validation = model.Validate();
        EXPECT_EQ(validation.error, c.error);
        EXPECT_EQ(validation.invalidField.has_value(), !c.error.empty());
        if (validation.invalidField) {
            EXPECT_EQ(*validation.invalidField, IndexOf(model, c.key));
        }
        // An invalid value blocks saving, and every valid case here has changed a row from its
        // opening value, so CanSave matches the error exactly.
        EXPECT_EQ(model.CanSave(), c.error.empty());
    }
}

TEST(AdvancedSettingsModelTest, SubmitsEveryEditableField) {
    AdvancedSettingsModel model = WindowModel();
    Set(model, "qp", "12");
    const AdvancedSettingsValues submitted = model.Submitted();
    // 49 encoder rows plus the four editable window rows: ShowCursor, application_profile and the
    // two prep commands.
    EXPECT_EQ(submitted.size(), 49U + 4U);
    EXPECT_EQ(submitted.at("qp"), "12");
    EXPECT_EQ(submitted.at("ShowCursor"), "1");
    EXPECT_FALSE(submitted.contains("encoder_status"));
    EXPECT_FALSE(submitted.contains("session"));
    EXPECT_FALSE(submitted.contains("ip"));
}

// Records every outside effect of a save, in order.
class SaveRecorder {
  public:
    // speakersPresent decides what steamSpeakersPresent reports, and so whether a save that wants
    // the speakers logs an install line.
    explicit SaveRecorder(bool speakersPresent = true) {
        // Text keys come back with a text: prefix, so a refusal built from a text key can be told
        // apart from a fixed message.
        actions.text = [](std::string_view key) { return "text:" + std::string(key); };
        actions.steamSpeakersPresent = [speakersPresent] { return speakersPresent; };
        // The logging callbacks capture this, so they write into this recorder's log and must only
        // run while the recorder exists.
        actions.installSteamSpeakers = [this] { log.push_back("install speakers"); };
        // Logs the option count and qp, enough to show the whole table went through with the
        // submitted qp.
        actions.saveEncoderSettings = [this](const EncoderOptions& options) {
            log.push_back("encoder " + std::to_string(options.size()) + " qp=" + options.at("qp"));
        };
        actions.writeString = [this](std::string_view name, std::string_view value) {
            log.push_back(std::string(name) + "=\"" + std::string(value) + "\"");
        };
        actions.writeNumber = [this](std::string_view name, std::uint32_t value) {
            log.push_back(std::string(name) + "=" + std::to_string(value));
        };
        actions.applyLanguage = [this](int language) {
            log.push_back("language " + std::to_string(language));
        };
    }

    AdvancedSaveActions actions;
    std::vector<std::string> log;
};

// The model's 53 values plus the fixed pages' keys, with values chosen so that each write shows
// plainly in the log.
AdvancedSettingsValues Submission() {
    AdvancedSettingsValues values = WindowModel().Submitted();
    values["Language"] = "2";
    values["MinimizeToTray"] = "1";
    values["AudioDeviceId"] = "default";
    values["SteamAudio"] = "1";
    values["AudioMuted"] = "true";  // only "1" is on
    values["GamepadBackend"] = "all";
    values["GamepadProfile"] = "ds5";
    // 60 is the largest accepted exit timeout, so this submission passes the application checks.
    values["App_desktop_exit_timeout"] = "60";
    values["qp"] = "30";
    return values;
}

TEST(AdvancedSettingsModelTest, SaveWritesEverythingInOrder) {
    // Speakers absent while SteamAudio is 1, so the save installs them, and does so first.
    SaveRecorder recorder(false);
    SaveAdvancedSettings(Submission(), recorder.actions);
    // The order is: speaker install, the encoder options in one call, strings, numbers, then the
    // language code and applying the language. Encoder keys never reach writeString and
    // application_profile is never written. AudioMuted true is stored as 0, and language 2 is
    // stored as en.
    const std::vector<std::string> expected = {
        "install speakers",
        "encoder 49 qp=30",
        "AudioDeviceId=\"default\"",
        "GamepadBackend=\"all\"",
        "GamepadProfile=\"ds5\"",
        "App_desktop_exit_timeout=\"60\"",
        "App_desktop_prep_cmd=\"\"",
        "App_steam_game_prep_cmd=\"\"",
        "MinimizeToTray=1",
        "AudioMuted=0",
        "ShowCursor=1",
        "SteamAudio=1",
        "Language=\"en\"",
        "language 2",
    };
    EXPECT_EQ(recorder.log, expected);
}

TEST(AdvancedSettingsModelTest, SaveStopsAtTheFirstRefusal) {
    struct Case {
        std::string_view key;
        std::string value, failure;
    };
    // The save's refusal messages, spelled out so that the exact text is checked.
    const std::string tooLong = "Application fields must be a single line up to 8192 bytes";
    const std::string badTimeout = "Exit timeout must be 0 to 60 seconds";
    // Leading zeros pass (0060). Negative, empty, suffixed and overflowing numbers get the timeout
    // message. A newline or carriage return hits the single-line rule first, even in a timeout.
    // ds5 is refused with vigem through the text callback, hence the text: prefix, while x360 and
    // auto pass.
    const Case cases[] = {
        {"App_desktop_exit_timeout", "60", kNoFailure},
        {"App_desktop_exit_timeout", "0", kNoFailure},
        {"App_steam_game_exit_timeout", "0060", kNoFailure},
        {"App_desktop_exit_timeout", "61", badTimeout},
        {"App_desktop_exit_timeout", "-1", badTimeout},
        {"App_desktop_exit_timeout", "", badTimeout},
        {"App_desktop_exit_timeout", "5s", badTimeout},
        {"App_desktop_exit_timeout", "99999999999999999999999", badTimeout},
        {"App_desktop_exit_timeout", "6\n", tooLong},
        {"App_desktop_prep_cmd", "echo a\recho b", tooLong},
        {"App_desktop_prep_cmd", std::string(8193, 'x'), tooLong},
        {"App_desktop_prep_cmd", std::string(8192, 'x'), kNoFailure},
        {"GamepadProfile", "ds5", "text:gamepad_profile_requires_broker"},
        {"GamepadProfile", "x360", kNoFailure},
        {"GamepadProfile", "auto", kNoFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.substr(0, 20));
        AdvancedSettingsValues values = Submission();
        // Each case starts from a submission with the vigem backend and the ds4 profile, a pair
        // that passes, and then changes one key.
        values["GamepadBackend"] = "vigem";
        values["GamepadProfile"] = "ds4";
        values[std::string(c.key)] = c.value;
        SaveRecorder recorder;
        EXPECT_EQ(FailureOf([&] { SaveAdvancedSettings(values, recorder.actions); }), c.failure);
        if (c.failure != kNoFailure) {
            EXPECT_TRUE(recorder.log.empty());  // checked before anything is written
        }
    }

    // A refused encoder value stops the save after the driver step, before any setting.
    SaveRecorder recorder(false);
    // The real SaveEncoderSettings runs here, so its own option check refuses qp 52.
    recorder.actions.saveEncoderSettings = [](const EncoderOptions& options) {
        SaveEncoderSettings(options, "unused-folder-never-created");
    };
    AdvancedSettingsValues values = Submission();
    values["qp"] = "52";
    EXPECT_EQ(FailureOf([&] { SaveAdvancedSettings(values, recorder.actions); }),
              "Invalid encoder option: qp");
    // Only the speaker install is logged: the encoder step runs after it, and its refusal stops
    // every setting from being written.
    EXPECT_EQ(recorder.log, std::vector<std::string>{"install speakers"});
}

TEST(AdvancedSettingsModelTest, LanguageAndSpeakerSteps) {
    struct Case {
        std::string_view language;
        std::string stored;
        int applied;
    };
    // Codes 1 and 2 are stored as id and en and applied as given. 0, and any other value such as
    // 3, an empty string or non-numeric text, is stored as auto and applied as 0.
    const Case cases[] = {
        {"1", "id", 1},   {"2", "en", 2},  {"0", "auto", 0},
        {"3", "auto", 0}, {"", "auto", 0}, {"x", "auto", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        AdvancedSettingsValues values = Submission();
        values["Language"] = c.language;
        values["SteamAudio"] = "0";
        SaveRecorder recorder(false);  // speakers absent, but not wanted: no install
        SaveAdvancedSettings(values, recorder.actions);
        ASSERT_GE(recorder.log.size(), 2U);
        EXPECT_NE(recorder.log.front(), "install speakers");
        // The stored language is always the next-to-last line, and applying it the last.
        EXPECT_EQ(recorder.log[recorder.log.size() - 2], "Language=\"" + c.stored + "\"");
        EXPECT_EQ(recorder.log.back(), "language " + std::to_string(c.applied));
    }
}

}  // namespace
}  // namespace oru
