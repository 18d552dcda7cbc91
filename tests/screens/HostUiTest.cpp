/*
 * Exercises the host's main screen through the test fixture. Each test opens the window, or builds
 * the UI on its own runtime, then drives the scene by activating nodes, typing, pressing keys or
 * sending pointer events. It checks node texts, kinds, visibility, focus, saved settings and the
 * commands recorded in reported_. The helpers resolve a command id or a HostUiPart to the scene
 * node the UI registered for it through ui_->NodeOf. Language tests swap the preference with
 * ExchangeUiLanguage and must call ApplyTexts before any text changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/UiLanguage.h"
#include "desktop/Accessibility.h"
#include "desktop/SceneRenderer.h"
#include "platform/HeadlessWindow.h"
#include "resources/Resources.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

using desktop::NodeKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for the host screen; every helper goes through ui_->NodeOf, so a check reads the node
// the UI itself registered for an id or part rather than one found by position.
class HostUiTest : public ScreenTest {
  protected:
    // Looks up the node registered for a command id; if the id has no node, scene().At receives
    // kNoNode, so callers assert NodeOf first where that can happen.
    const desktop::SceneNode& At(int id) { return scene().At(ui_->NodeOf(id)); }
    // Same lookup for the screen's parts that carry no command id, such as the title, logo or
    // language button.
    const desktop::SceneNode& At(HostUiPart part) { return scene().At(ui_->NodeOf(part)); }
    // The four code boxes have consecutive ids starting at kCodeBox, so index 0 to 3 picks a box;
    // for example, BoxText(2) reads command::kCodeBox + 2.
    std::string BoxText(int index) { return At(command::kCodeBox + index).text; }

    // Reads a stored number, returning kAbsentDword when the setting was never written, so a test
    // can tell a stored zero from a missing value.
    std::uint32_t DwordSetting(std::string_view name) {
        return settings_.ReadDword(name, kAbsentDword);
    }
};

// Checks the kind and initial English text of each command control, then the labelled parts that
// have no command id.
TEST_F(HostUiTest, EveryControlHasItsIdKindAndEnglishText) {
    OpenMainWindow();
    struct Case {
        int id;
        NodeKind kind;
        std::string text;
    };
    const Case cases[] = {
        {command::kTagline, NodeKind::Text, "Your PC, on your screen."},
        {command::kAdvancedSettings, NodeKind::Button, "Advanced Settings"},
        {command::kDestinationHeading, NodeKind::Text, "Destination device"},
        {command::kReceiver, NodeKind::TextInput, ""},
        {command::kFindReceivers, NodeKind::Button, "Find devices"},
        {command::kManualAddress, NodeKind::Button, "Enter IP"},
        {command::kSourceHeading, NodeKind::Text, "Stream source"},
        {command::kSource, NodeKind::Button, "Primary monitor (automatic)"},
        {command::kRefreshSources, NodeKind::Button, "Refresh sources"},
        {command::kSelectArea, NodeKind::Button, "Select area"},
        {command::kQualityNote, NodeKind::Text,
         "Resolution, bitrate, FPS, and surround sound follow Android TV Settings."},
        {command::kStart, NodeKind::Button, "Start streaming"},
        {command::kStop, NodeKind::Button, "Stop streaming"},
        {command::kStatus, NodeKind::Text, "Ready to connect to a receiver."},
        {command::kReadinessHeading, NodeKind::Text, "PC readiness"},
        {command::kHostState, NodeKind::Text, "Host ready"},
        {command::kGamepadSetup, NodeKind::Button, "Gamepad setup / test"},
        {command::kAudioHeading, NodeKind::Text, "Audio"},
        {command::kAudioSettings, NodeKind::Button, "Audio settings"},
        {command::kHelpTitle, NodeKind::Text, "Need to check your connection?"},
        {command::kHelpHint, NodeKind::Text, "Test the network, device, audio, or gamepad."},
        {command::kDiagnostics, NodeKind::Button, "Diagnostics"},
        {command::kPadlink, NodeKind::Button, "ORU Padlink"},
        {command::kAbout, NodeKind::Button, "About"},
        {command::kHelp, NodeKind::Button, "Help"},
        {command::kCamera, NodeKind::Button, "Camera"},
        {command::kCodeBox + 0, NodeKind::TextInput, ""},
        {command::kCodeBox + 3, NodeKind::TextInput, ""},
    };
    // SCOPED_TRACE tags each failure with the case's id, and the ASSERT stops that case before At
    // is used on a missing node.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(ui_->NodeOf(c.id), desktop::kNoNode);
        EXPECT_EQ(At(c.id).kind, c.kind);
        EXPECT_EQ(At(c.id).text, c.text);
    }
    // An id that no control uses maps to kNoNode instead of to some other node.
    EXPECT_EQ(ui_->NodeOf(1001), desktop::kNoNode);

    EXPECT_EQ(At(HostUiPart::Title).text, "ORU Stream Host");
    EXPECT_EQ(At(HostUiPart::EmptyList).text, "No devices found");
    EXPECT_TRUE(At(HostUiPart::EmptyList).visible);
    EXPECT_EQ(At(HostUiPart::CodeLabel).text, "Connection code");
    EXPECT_EQ(At(HostUiPart::GamepadState).text, "Gamepad support is not installed.");
    EXPECT_EQ(At(HostUiPart::AudioDevice).text, "Windows default (automatic)");
    // The image pointer is asserted before its width is read, so a missing logo fails here instead
    // of dereferencing null.
    ASSERT_TRUE(At(HostUiPart::Logo).image);
    EXPECT_EQ(At(HostUiPart::Logo).image->width(), 128);
    EXPECT_EQ(At(HostUiPart::Logo).kind, NodeKind::Panel);
    ASSERT_TRUE(At(HostUiPart::Wordmark).image);
    // The wordmark is placed inside the Padlink button, so its parent is that button's node.
    EXPECT_EQ(At(HostUiPart::Wordmark).parent, ui_->NodeOf(command::kPadlink));
    // With no vendor set yet, the encoder badge is hidden; EncoderBadgeFollowsTheVendor shows when
    // it appears.
    EXPECT_FALSE(At(HostUiPart::EncoderLogo).visible) << "no encoder is known yet";
    // The receiver input has no visible text of its own, so its accessible label is taken from the
    // heading above it.
    EXPECT_EQ(At(command::kReceiver).accessibleLabel, "Destination device");
}

// Checks the names screen readers get for the four code boxes, built from the label text and the
// box's position.
TEST_F(HostUiTest, CodeBoxesAreNamedByLabelAndNumber) {
    OpenMainWindow();
    for (int i = 0; i < 4; ++i) {
        const desktop::AccessibleElement element = desktop::DescribeNode(
            scene(), ui_->NodeOf(command::kCodeBox + i), desktop::AccessibleWindow{});
        // The number is one-based: box i = 0 is named "Connection code 1 / 4" and box 3 is
        // "Connection code 4 / 4".
        EXPECT_EQ(element.name, "Connection code " + std::to_string(i + 1) + " / 4");
        EXPECT_EQ(element.controlType, desktop::ControlType::Edit);
    }
}

// Controls that wait on the application start disabled and report nothing when activated; the
// others report once per activation.
TEST_F(HostUiTest, WaitingControlsAreDisabledAndTheOthersReportWhenPressed) {
    OpenMainWindow();
    const int waiting[] = {command::kSource,        command::kRefreshSources, command::kSelectArea,
                           command::kFindReceivers, command::kStart,          command::kStop,
                           command::kGamepadSetup};
    for (const int id : waiting) {
        SCOPED_TRACE(id);
        // A disabled control is neither active nor activatable, and Activate returns false without
        // reporting.
        EXPECT_FALSE(scene().IsActive(ui_->NodeOf(id), true));
        EXPECT_FALSE(scene().Activate(ui_->NodeOf(id)));
    }
    EXPECT_THAT(reported_, IsEmpty());

    const int working[] = {command::kManualAddress,
                           command::kDiagnostics,
                           command::kPadlink,
                           command::kAbout,
                           command::kHelp,
                           command::kCamera,
                           command::kAdvancedSettings,
                           command::kAudioSettings};
    for (const int id : working) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(scene().Activate(ui_->NodeOf(id)));
    }
    // The reports come in the same order as the working array, one per activation, so
    // kManualAddress yields the first entry and kAudioSettings the last.
    EXPECT_THAT(reported_, ElementsAre(Reported{1023, 0}, Reported{1017, 0}, Reported{1018, 0},
                                       Reported{1025, 0}, Reported{1026, 0}, Reported{1027, 0},
                                       Reported{1016, 0}, Reported{1024, 0}));
    // The code boxes and the receiver field are editable from the start, unlike the waiting
    // buttons.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(scene().IsActive(ui_->NodeOf(command::kCodeBox + i), true));
    }
    EXPECT_TRUE(scene().IsActive(ui_->NodeOf(command::kReceiver), true));

    // Enabled later by the application, the source choice reports its opening.
    reported_.clear();
    ui_->SetCommandEnabled(command::kSource, true);
    ui_->SetCommandEnabled(command::kStart, true);
    // Once enabled, the source button reports its opening and the start button reports its press,
    // each as one entry.
    scene().Activate(ui_->NodeOf(command::kSource));
    scene().Activate(ui_->NodeOf(command::kStart));
    EXPECT_THAT(reported_, ElementsAre(Reported{1002, 7}, Reported{1007, 0}));
}

// Each missing or malformed picture must make MakeHostUi fail with its message and leave the
// scene's node count as it was before the call.
TEST_F(HostUiTest, AMissingPictureStopsTheScreenBeforeItAddsAnything) {
    struct Case {
        std::set<std::string> missing;
        // When set, the logo is supplied with this many bytes instead of being left out; 65535 is
        // one byte short of 128 × 128 × 4 = 65536, and it fails as a missing logo.
        std::optional<std::size_t> logoBytes;
        std::string failure;
    };
    const Case cases[] = {
        {{"HOST_LOGO"}, std::nullopt, "Missing Host logo"},
        {{}, 65535, "Missing Host logo"},
        {{"INTEL_ENCODER"}, std::nullopt, "Missing encoder logo"},
        {{"NVIDIA_ENCODER"}, std::nullopt, "Missing encoder logo"},
        {{"AMD_ENCODER"}, std::nullopt, "Missing encoder logo"},
        {{"ANDROID_WORDMARK"}, std::nullopt, "Missing Android wordmark"},
        {{"HOST_LOGO", "ANDROID_WORDMARK"}, std::nullopt, "Missing Host logo"},
    };
    runtime_ = MakeRuntime();
    // Node count of the bare runtime before any host UI is built; every failing case is compared
    // against it.
    const std::size_t shell = scene().nodes().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(
            oru::test::FailureOf([&] { MakeHostUi(*runtime_, Pictures(c.missing, c.logoBytes)); }),
            c.failure);
        EXPECT_EQ(scene().nodes().size(), shell);
    }
}

// Values in the settings store appear on the screen at open, and SaveSelections writes the
// screen's current values back.
TEST_F(HostUiTest, SavedSelectionsAreShownAndWrittenBack) {
    settings_.WriteString("TvAddress", "192.168.1.40");
    settings_.WriteString("AccessCode", "k7qx");
    settings_.WriteString("CaptureRegionOutput", "DP-1");
    settings_.WriteDword("CaptureRegionX", 10);
    settings_.WriteDword("CaptureRegionY", 20);
    settings_.WriteDword("CaptureRegionWidth", 1280);
    settings_.WriteDword("CaptureRegionHeight", 720);
    OpenMainWindow();
    EXPECT_EQ(ui_->ReceiverText(), "192.168.1.40");
    // The code was stored as "k7qx" but is read back upper-cased.
    EXPECT_EQ(ui_->AccessCode(), "K7QX");
    EXPECT_EQ(ui_->captureRegion(), (CaptureRegion{"DP-1", 10, 20, 1280, 720}));
    // An active capture area changes the area button's label.
    EXPECT_EQ(At(command::kSelectArea).text, "Area active");
    EXPECT_THAT(reported_, IsEmpty()) << "loading is not the user's doing";

    ui_->SetAccessCode("ab2c");
    // An empty region clears the area; the save below still writes its fields, as an empty output
    // and a zero width, rather than leaving the old ones.
    ui_->SetCaptureRegion({});
    // The receiver text is set on the node directly, as typing would, and SaveSelections reads it
    // from there.
    scene().SetText(ui_->NodeOf(command::kReceiver), "10.0.0.7");
    ui_->SaveSelections();
    EXPECT_EQ(settings_.ReadString("TvAddress", "-"), "10.0.0.7");
    EXPECT_EQ(settings_.ReadString("AccessCode", "-"), "AB2C");
    EXPECT_EQ(settings_.ReadString("CaptureRegionOutput", "-"), "");
    // DwordSetting would return kAbsentDword if the width had been removed, so expecting 0 proves
    // the zero was written.
    EXPECT_EQ(DwordSetting("CaptureRegionWidth"), 0u) << "a cleared area stays cleared";
    EXPECT_EQ(At(command::kSelectArea).text, "Select area");

    // An incomplete code is no code.
    ui_->SetAccessCode("");
    // Saving an empty code stores an empty string, replacing the "AB2C" written above.
    ui_->SaveSelections();
    EXPECT_EQ(settings_.ReadString("AccessCode", "-"), "");
}

// A JSON file in the config folder's "ORU Stream Host" directory is read when the settings store
// has no values, and its values are copied into the store.
TEST_F(HostUiTest, SelectionsAnOlderHostKeptInItsFileAreTakenOver) {
    oru::test::WriteFileText(folders_.config() / "ORU Stream Host" / "config.json",
                             R"({"tv_address":"192.168.1.41","access_code":"WXYZ",)"
                             R"("capture_region_width":640,"capture_region_height":480})");
    OpenMainWindow();
    EXPECT_EQ(ui_->ReceiverText(), "192.168.1.41");
    EXPECT_EQ(ui_->AccessCode(), "WXYZ");
    // Only the width and height are given, yet that is enough for the region to count as active.
    EXPECT_TRUE(ui_->captureRegion().active());
    // The receiver address read from the file now sits in the settings store too, not only on the
    // screen.
    EXPECT_EQ(settings_.ReadString("TvAddress", "-"), "192.168.1.41");
}

// Switching the language re-labels the screen's own texts and an open text dialog, but leaves
// texts the application set untouched.
TEST_F(HostUiTest, LanguageSwitchRelabelsTheScreenAndItsOpenDialog) {
    OpenMainWindow();
    // Text set by the application, which ApplyTexts must not replace with a table entry.
    ui_->SetHostState("ENGINE INACTIVE");
    // As the application shows its help: a title of its own over the table's help text.
    ui_->ShowTextDialog(std::string("ORU Stream Host — Help"), ShownText::Key("host_ui_help"));
    // Reference to the dialog's node ids, reused after each language change to read the same
    // nodes.
    const Dialogs::TextDialogNodes& dialog = ui_->dialogs().textDialog();

    // Changing the preference alone relabels nothing; ApplyTexts must follow it.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    ui_->ApplyTexts();
    EXPECT_EQ(At(command::kStart).text, "Mulai streaming");
    EXPECT_EQ(At(command::kStatus).text, "Siap tersambung ke receiver.");
    EXPECT_EQ(At(command::kAbout).text, "Tentang");
    EXPECT_EQ(At(HostUiPart::EmptyList).text, "Tidak ada perangkat ditemukan");
    // Accessible labels of the code boxes are rebuilt in the new language too, with the same "n /
    // 4" numbering.
    EXPECT_EQ(At(command::kCodeBox + 1).accessibleLabel, "Kode koneksi 2 / 4");
    EXPECT_EQ(At(command::kHostState).text, "ENGINE INACTIVE") << "the application's own text";
    // The dialog title was given as plain text, not a key, so it stays as given in every language.
    EXPECT_EQ(scene().At(dialog.title).text, "ORU Stream Host — Help");
    EXPECT_EQ(scene().At(dialog.close).text, "Tutup");
    // The body was given as a key, so it is looked up again in the new language's table.
    EXPECT_THAT(scene().At(dialog.text).text, ::testing::StartsWith("1. Buka ORU Stream"));

    ExchangeUiLanguage(kUiLanguageEnglish);
    ui_->ApplyTexts();
    EXPECT_EQ(At(command::kStart).text, "Start streaming");
    EXPECT_EQ(scene().At(dialog.close).text, "Close");
    EXPECT_THAT(scene().At(dialog.text).text, ::testing::StartsWith("1. Open ORU Stream"));
}

// The language button names the preference in the language that preference resolves to; Automatic
// resolves through the desktop's LANGUAGE variable.
TEST_F(HostUiTest, LanguageButtonReadsThePreference) {
    OpenMainWindow();
    struct Case {
        std::uint32_t preference;
        const char* desktopLanguage;
        std::string text;
    };
    const Case cases[] = {
        {kUiLanguageEnglish, "id_ID.UTF-8", "Language: English"},
        {kUiLanguageIndonesian, "en_US.UTF-8", "Bahasa: Bahasa Indonesia"},
        {kUiLanguageAuto, "en_US.UTF-8", "Language: Automatic"},
        {kUiLanguageAuto, "id_ID.UTF-8", "Bahasa: Otomatis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // ScopedEnv sets LANGUAGE only for this iteration; an explicit preference ignores it,
        // while Automatic follows it.
        oru::test::ScopedEnv desktop("LANGUAGE", c.desktopLanguage);
        ExchangeUiLanguage(c.preference);
        ui_->ApplyTexts();
        EXPECT_EQ(At(HostUiPart::Language).text, c.text);
        EXPECT_EQ(At(HostUiPart::Language).kind, NodeKind::Button);
    }
    // The language button shares the About button's parent, which places it in the footer.
    EXPECT_EQ(At(HostUiPart::Language).parent, At(command::kAbout).parent) << "in the footer";
}

// The language list is built on opening, marks and focuses the language in use, and reports only
// the entry that gets chosen.
TEST_F(HostUiTest, LanguageListMarksThePreferenceAndReportsTheChoice) {
    OpenMainWindow();
    const NodeId button = ui_->NodeOf(HostUiPart::Language);
    // 1020, 1021 and 1022 are the reports the Automatic, Indonesian and English entries give
    // below, and none of them has a node while the list is closed.
    for (const int id : {1020, 1021, 1022}) {
        EXPECT_EQ(ui_->NodeOf(id), desktop::kNoNode) << "closed, the list has no entries";
    }
    EXPECT_TRUE(scene().Activate(button));
    ASSERT_TRUE(ui_->languageListOpen());
    EXPECT_THAT(reported_, IsEmpty()) << "opening the list is no command";
    // The list is a layer owned by the language button, which is how the scene knows where it
    // belongs.
    EXPECT_TRUE(scene().At(ui_->languageList()).layer);
    EXPECT_EQ(scene().At(ui_->languageList()).owner, button);

    struct Entry {
        int id;
        std::string text;
        bool selected;
    };
    const Entry entries[] = {{command::kLanguageAuto, "Automatic", false},
                             {command::kLanguageIndonesian, "Bahasa Indonesia", false},
                             {command::kLanguageEnglish, "English", true}};
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.text);
        ASSERT_NE(ui_->NodeOf(e.id), desktop::kNoNode);
        EXPECT_EQ(At(e.id).parent, ui_->languageList());
        EXPECT_EQ(At(e.id).text, e.text);
        const desktop::AccessibleElement element =
            desktop::DescribeNode(scene(), ui_->NodeOf(e.id), desktop::AccessibleWindow{});
        // Only the entry in use gets a non-empty item status for screen readers.
        EXPECT_EQ(element.itemStatus.empty(), !e.selected);
        EXPECT_TRUE(element.enabled);
    }
    EXPECT_EQ(scene().focus(), ui_->NodeOf(command::kLanguageEnglish)) << "on the language in use";

    // Choosing an entry reports it, closes the list, removes the entries' nodes and returns focus
    // to the button.
    EXPECT_TRUE(scene().Activate(ui_->NodeOf(command::kLanguageIndonesian)));
    EXPECT_THAT(reported_, ElementsAre(Reported{1021, 0}));
    EXPECT_FALSE(ui_->languageListOpen());
    EXPECT_EQ(ui_->NodeOf(command::kLanguageIndonesian), desktop::kNoNode);
    EXPECT_EQ(scene().focus(), button);

    // The application switches and re-labels; the list opens on the new choice, in it.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    ui_->ApplyTexts();
    scene().Activate(button);
    EXPECT_EQ(At(command::kLanguageAuto).text, "Otomatis");
    // The mark follows the new preference: Indonesian takes the selected role and English loses
    // it.
    EXPECT_EQ(At(command::kLanguageIndonesian).style.role, desktop::kSelectedButtonRole);
    EXPECT_EQ(At(command::kLanguageEnglish).style.role, 0);
    EXPECT_EQ(scene().focus(), ui_->NodeOf(command::kLanguageIndonesian));
}

// The language list closes by Escape, by a press outside or on its own button, by Tab, or by a
// dialog, and only a press on an entry reports a choice.
TEST_F(HostUiTest, LanguageListClosesWithEscapeOrAPressOutside) {
    OpenMainWindow();
    const NodeId button = ui_->NodeOf(HostUiPart::Language);
    // Scene bounds are in unscaled units, so click multiplies the node's centre by the window
    // scale to get pointer coordinates.
    const float scale = runtime_->window().Scale();
    auto click = [&](NodeId node) {
        const SceneRect r = scene().At(node).bounds;
        // No scroll offset is subtracted here, unlike the source list's click, because the
        // language button sits in the footer.
        const float x = (r.x + r.width / 2) * scale;
        const float y = (r.y + r.height / 2) * scale;
        Send(platform::ButtonEvent{.down = true, .x = x, .y = y});
        Send(platform::ButtonEvent{.down = false, .x = x, .y = y});
    };

    click(button);
    ASSERT_TRUE(ui_->languageListOpen());
    Press(platform::Key::Down);
    // Focus starts on English, the last entry, and Down wraps to Automatic, the first.
    EXPECT_EQ(scene().focus(), ui_->NodeOf(command::kLanguageAuto)) << "round from the last";
    Press(platform::Key::Up);
    EXPECT_EQ(scene().focus(), ui_->NodeOf(command::kLanguageEnglish));
    // Escape closes without a choice and gives focus back to the button.
    Press(platform::Key::Escape);
    EXPECT_FALSE(ui_->languageListOpen());
    EXPECT_EQ(scene().focus(), button);

    // A press outside only closes the list: the button under it is not pressed.
    click(button);
    click(ui_->NodeOf(command::kHelp));
    EXPECT_FALSE(ui_->languageListOpen());
    click(button);
    // The first click opens the list and the second, on its own button, closes it instead of
    // reopening it.
    click(button);
    EXPECT_FALSE(ui_->languageListOpen()) << "its own button closes it too";
    EXPECT_THAT(reported_, IsEmpty());

    click(button);
    // A click on an entry reports it; with 1020 as the only report so far, none of the earlier
    // presses reported anything.
    click(ui_->NodeOf(command::kLanguageAuto));
    EXPECT_FALSE(ui_->languageListOpen());
    EXPECT_THAT(reported_, ElementsAre(Reported{1020, 0}));

    // The focus going elsewhere closes it: Tab, or a dialog that takes the window.
    click(button);
    // Tab moves focus out of the list, which closes it, and focus lands on some other control.
    Press(platform::Key::Tab);
    EXPECT_FALSE(ui_->languageListOpen());
    EXPECT_NE(scene().focus(), desktop::kNoNode);
    click(button);
    // A message dialog over the list closes it and takes the focus on its accept button.
    ui_->ShowMessage(std::string("ORU Stream Host"), std::string("Over the list"));
    EXPECT_FALSE(ui_->languageListOpen());
    EXPECT_EQ(scene().focus(), ui_->dialogs().message().accept);
    // Escape closes the dialog, and focus returns past the closed list to the language button.
    Press(platform::Key::Escape);
    EXPECT_FALSE(ui_->dialogs().messageOpen());
    EXPECT_EQ(scene().focus(), button) << "where the focus was before the list opened";
    EXPECT_THAT(reported_, ElementsAre(Reported{1020, 0}));
}

// The receiver field reports when focused and when a row of the list is chosen, and the list
// follows the field's state.
TEST_F(HostUiTest, ReceiverFieldReportsFocusAndChosenRows) {
    OpenMainWindow();
    ui_->FocusReceiverField();
    EXPECT_EQ(scene().focus(), ui_->NodeOf(command::kReceiver));
    EXPECT_THAT(reported_, ElementsAre(Reported{1005, 5}));

    reported_.clear();
    // An index of -1 leaves every row unchosen; any row at all hides the "No devices found" text.
    ui_->SetReceivers({"Living room TV", "192.168.1.50"}, -1);
    EXPECT_FALSE(At(HostUiPart::EmptyList).visible);
    const NodeId second = ui_->receivers().RowNode(1);
    ASSERT_NE(second, desktop::kNoNode);
    EXPECT_EQ(scene().At(second).text, "192.168.1.50");
    // Activating a row copies its text into the field, marks that row selected and reports.
    EXPECT_TRUE(scene().Activate(second));
    EXPECT_EQ(ui_->ReceiverText(), "192.168.1.50");
    EXPECT_EQ(ui_->selectedReceiver(), 1);
    EXPECT_EQ(scene().At(second).style.role, desktop::kSelectedButtonRole);
    EXPECT_THAT(reported_, ElementsAre(Reported{1005, 1}));

    // Typing makes the field's text the user's, no longer the chosen row.
    reported_.clear();
    ui_->FocusReceiverField();
    Type("1");
    // The typed character is added to the chosen row's text, and the choice is dropped, so no row
    // stays marked.
    EXPECT_EQ(ui_->ReceiverText(), "192.168.1.501");
    EXPECT_EQ(ui_->selectedReceiver(), -1);
    EXPECT_EQ(scene().At(second).style.role, 0);

    // A shorter list hides the rows it no longer has; a chosen row fills the field.
    ui_->SetReceivers({"Bedroom"}, 0);
    EXPECT_EQ(ui_->ReceiverText(), "Bedroom");
    // The second row has no node in the list any more, while its old node is kept but hidden.
    EXPECT_EQ(ui_->receivers().RowNode(1), desktop::kNoNode);
    EXPECT_FALSE(scene().At(second).visible);

    // During a search the field and its list take nothing.
    ui_->SetCommandEnabled(command::kReceiver, false);
    EXPECT_FALSE(scene().Activate(ui_->receivers().RowNode(0)));
    EXPECT_FALSE(scene().SetFocus(ui_->NodeOf(command::kReceiver)));
    ui_->SetReceivers({}, -1);
    EXPECT_TRUE(At(HostUiPart::EmptyList).visible);
}

// Each edit to a code box reports once, with the box's own id, and characters are upper-cased and
// carried on into the following boxes.
TEST_F(HostUiTest, TypingIntoCodeBoxesReportsEachEditAndSpreadsTheCode) {
    OpenMainWindow();
    ASSERT_TRUE(scene().SetFocus(ui_->NodeOf(command::kCodeBox + 0)));
    Type("k");
    // Typing one character into box 0 reports 1100 and moves focus to box 1; below, 1101 goes with
    // box 1, so the reported id follows the box that was edited.
    EXPECT_THAT(reported_, ElementsAre(Reported{1100, 768}));
    EXPECT_EQ(BoxText(0), "K");
    EXPECT_EQ(scene().focus(), ui_->NodeOf(command::kCodeBox + 1));

    reported_.clear();
    Type("7qx");
    // Three characters typed into box 1 give a single report, and focus ends in box 3, the last
    // box.
    EXPECT_THAT(reported_, ElementsAre(Reported{1101, 768}));
    EXPECT_EQ(ui_->AccessCode(), "K7QX");
    EXPECT_EQ(scene().focus(), ui_->NodeOf(command::kCodeBox + 3));

    // A box takes four characters at most: the rest of a long paste never arrives.
    reported_.clear();
    ASSERT_TRUE(scene().SetFocus(ui_->NodeOf(command::kCodeBox + 0)));
    // Selecting the first character makes the paste replace it instead of being added after it.
    scene().SetSelection(ui_->NodeOf(command::kCodeBox + 0), 0, 1);
    Type("abcdefgh");
    // The whole paste is one edit of box 0, reported once, and the code is cut to "ABCD".
    EXPECT_THAT(reported_, ElementsAre(Reported{1100, 768}));
    EXPECT_EQ(ui_->AccessCode(), "ABCD");
}

// Arrow keys and Backspace at a box's edge move to the neighbouring box; inside a box they act on
// the caret as usual.
TEST_F(HostUiTest, CodeBoxKeysMoveBetweenBoxes) {
    OpenMainWindow();
    // Each box holds one character here, so a caret of 1 is at the end of a box and 0 at its
    // start.
    ui_->SetAccessCode("K7QX");
    const NodeId first = ui_->NodeOf(command::kCodeBox + 0);
    const NodeId second = ui_->NodeOf(command::kCodeBox + 1);
    const NodeId third = ui_->NodeOf(command::kCodeBox + 2);

    // Right at the end of a box goes on to the next; Left at its start goes back.
    ASSERT_TRUE(scene().SetFocus(first));
    Press(platform::Key::Right);
    EXPECT_EQ(scene().focus(), second);
    // Entering a box from the left places the caret at its start.
    EXPECT_EQ(scene().At(second).caret, 0u);
    Press(platform::Key::Right);
    EXPECT_EQ(scene().focus(), second) << "inside the box the caret moves first";
    Press(platform::Key::Right);
    EXPECT_EQ(scene().focus(), third);
    EXPECT_EQ(scene().At(third).caret, 0u);
    Press(platform::Key::Left);
    EXPECT_EQ(scene().focus(), second);
    // Going back with Left places the caret at the end of the previous box, after its one
    // character.
    EXPECT_EQ(scene().At(second).caret, 1u);

    // Backspace empties a box, then goes back and deletes there as the user's edit.
    ASSERT_TRUE(scene().SetFocus(third));
    scene().SetSelection(third, 1, 1);
    // With the caret after the only character, the first Backspace deletes within the box and
    // focus stays.
    Press(platform::Key::Backspace);
    EXPECT_EQ(BoxText(2), "");
    EXPECT_EQ(scene().focus(), third);
    // On an empty box, Backspace moves back and deletes there, so the report for box 1 follows the
    // one for box 2.
    Press(platform::Key::Backspace);
    EXPECT_EQ(scene().focus(), second);
    EXPECT_EQ(BoxText(1), "");
    EXPECT_THAT(reported_, ElementsAre(Reported{1102, 768}, Reported{1101, 768}));
    // Only "K" is left in box 0 and "X" in box 3, yet the code reads empty, so an incomplete code
    // gives no code.
    EXPECT_EQ(ui_->AccessCode(), "");

    // At the first box there is nowhere to go back to.
    ASSERT_TRUE(scene().SetFocus(first));
    scene().SetText(first, "");
    // PreviewEvent returning false leaves the key to the box's usual handling, since there is no
    // box before the first one.
    EXPECT_FALSE(ui_->PreviewEvent(platform::KeyEvent{.key = platform::Key::Backspace}));
    EXPECT_FALSE(ui_->PreviewEvent(platform::KeyEvent{.key = platform::Key::Left}));
}

// Tab moves between controls and skips scroll views; Shift+Tab steps back, and the order wraps at
// the end.
TEST_F(HostUiTest, TabGoesFromControlToControlPastTheScrollingViews) {
    OpenMainWindow();
    ui_->SetReceivers({"Living room TV"}, -1);
    ui_->FocusReceiverField();
    std::vector<NodeId> focused;
    for (int i = 0; i < 3; ++i) {
        Press(platform::Key::Tab);
        focused.push_back(scene().focus());
    }
    Press(platform::Key::Tab, platform::modifier::kLeftShift);
    focused.push_back(scene().focus());
    // From the receiver field the order runs to the manual-address button, the list's only row and
    // the first code box; Shift+Tab then returns to the row.
    EXPECT_THAT(focused,
                ElementsAre(ui_->NodeOf(command::kManualAddress), ui_->receivers().RowNode(0),
                            ui_->NodeOf(command::kCodeBox + 0), ui_->receivers().RowNode(0)))
        << "the list itself is passed over";

    // From the last control round to the first, never resting on the body itself.
    ASSERT_TRUE(scene().SetFocus(ui_->caption().closeButton()));
    Press(platform::Key::Tab);
    // After wrapping, focus rests on a control and not on the scrolling body.
    EXPECT_NE(scene().At(scene().focus()).kind, NodeKind::ScrollView);
    EXPECT_NE(scene().focus(), ui_->caption().closeButton());
}

// Texts the application sets override the table's texts, and nullopt brings the table's text back.
TEST_F(HostUiTest, ApplicationTextsReplaceAndRestoreTheUsualOnes) {
    OpenMainWindow();
    ui_->SetStatus("Connecting ORU Stream to receiver…");
    EXPECT_EQ(ui_->status(), "Connecting ORU Stream to receiver…");
    ui_->SetCommandText(command::kStart, "CONNECTING…");
    EXPECT_EQ(At(command::kStart).text, "CONNECTING…");
    // Passing nullopt hands the start button back to its usual label from the table.
    ui_->SetCommandText(command::kStart, std::nullopt);
    EXPECT_EQ(At(command::kStart).text, "Start streaming");

    ui_->SetGamepadState("ViGEmBus 1.22 installed");
    ui_->SetAudioDevice("Speakers (USB Audio)");
    EXPECT_EQ(At(HostUiPart::GamepadState).text, "ViGEmBus 1.22 installed");
    EXPECT_EQ(At(HostUiPart::AudioDevice).text, "Speakers (USB Audio)");
    ui_->SetAudioDevice(std::nullopt);
    EXPECT_EQ(At(HostUiPart::AudioDevice).text, "Windows default (automatic)");
}

// Each vendor shows its own image on the badge, and None hides it.
TEST_F(HostUiTest, EncoderBadgeFollowsTheVendor) {
    OpenMainWindow();
    const NodeId badge = ui_->NodeOf(HostUiPart::EncoderLogo);
    std::vector<const desktop::SceneImage*> shown;
    for (const EncoderVendor vendor :
         {EncoderVendor::Intel, EncoderVendor::Nvidia, EncoderVendor::Amd}) {
        ui_->SetEncoderVendor(vendor);
        ASSERT_TRUE(scene().At(badge).visible);
        ASSERT_TRUE(scene().At(badge).image);
        // Raw pointers are kept only to compare identity; the EXPECT_NE checks below require three
        // different images.
        shown.push_back(scene().At(badge).image.get());
    }
    EXPECT_NE(shown[0], shown[1]);
    EXPECT_NE(shown[1], shown[2]);
    EXPECT_NE(shown[0], shown[2]);
    ui_->SetEncoderVendor(EncoderVendor::None);
    EXPECT_FALSE(scene().At(badge).visible);
}

// The stream badge takes a line in the readiness section, and the settings lock disables settings
// controls while keeping what the application enabled or disabled.
TEST_F(HostUiTest, StreamBadgeShowsInTheReadinessSectionAndTheLockHoldsTheSettings) {
    OpenMainWindow();
    const desktop::NodeId badge = ui_->NodeOf(HostUiPart::StreamBadge);
    EXPECT_FALSE(scene().At(badge).visible);
    // Position of the gamepad text before the badge shows; the badge must push it down, and hiding
    // the badge must bring it back.
    const float gamepadTop = At(HostUiPart::GamepadState).bounds.y;
    ui_->SetStreamBadge("\xE2\x97\x8F  STREAMING");
    EXPECT_TRUE(scene().At(badge).visible);
    EXPECT_EQ(scene().At(badge).text, "\xE2\x97\x8F  STREAMING");
    EXPECT_EQ(scene().At(badge).parent, scene().At(ui_->NodeOf(command::kHostState)).parent);
    EXPECT_GT(At(HostUiPart::GamepadState).bounds.y, gamepadTop) << "the badge takes its line";

    // The application has enabled the search, the source and the area; the start stays
    // disabled, the diagnostics enabled, whatever the lock does.
    for (const int id : {command::kFindReceivers, command::kSource, command::kSelectArea}) {
        ui_->SetCommandEnabled(id, true);
    }
    const int locked[] = {command::kFindReceivers, command::kSource,        command::kSelectArea,
                          command::kReceiver,      command::kManualAddress, command::kCodeBox,
                          command::kCodeBox + 3};
    auto active = [this](int id) { return scene().IsActive(ui_->NodeOf(id), true); };
    // Locking disables every locked control, including the two code boxes and the receiver field,
    // but not Diagnostics.
    ui_->SetSettingsLocked(true);
    for (const int id : locked) {
        EXPECT_FALSE(active(id)) << id;
    }
    EXPECT_TRUE(active(command::kDiagnostics));
    // Disabled by the application while locked: it stays disabled after the lock.
    ui_->SetCommandEnabled(command::kSelectArea, false);
    ui_->SetSettingsLocked(false);
    for (const int id : locked) {
        EXPECT_EQ(active(id), id != command::kSelectArea) << id;
    }
    // The start button was never enabled in this test, and unlocking does not enable it.
    EXPECT_FALSE(active(command::kStart));

    // An empty text hides the badge and frees its line.
    ui_->SetStreamBadge("");
    EXPECT_FALSE(scene().At(badge).visible);
    EXPECT_EQ(At(HostUiPart::GamepadState).bounds.y, gamepadTop);
}

// The caption buttons act on the window: close goes to the close handler, maximize toggles, and
// minimize minimizes, with nothing reported.
TEST_F(HostUiTest, CaptionButtonsActOnTheWindow) {
    // A window of no window system, which keeps whatever state it is put in.
    const desktop::SceneWindowOptions options = desktop::HostMainWindowOptions();
    // The test builds its own runtime on a headless window with the host's window options instead
    // of using OpenMainWindow.
    runtime_ = desktop::ShellRuntime::Create(std::make_unique<platform::HeadlessWindow>(
        platform::WindowOptions{.className = options.className,
                                .title = options.title,
                                .width = options.width,
                                .height = options.height,
                                .minimumWidth = options.minimumWidth,
                                .minimumHeight = options.minimumHeight,
                                .show = platform::ShowCommand::Normal}));
    ui_ = MakeHostUi(*runtime_);
    const WindowCaption& caption = ui_->caption();
    EXPECT_EQ(scene().At(caption.minimizeButton()).accessibleLabel, "Minimize");
    EXPECT_EQ(scene().At(caption.maximizeButton()).accessibleLabel, "Maximize");
    EXPECT_EQ(scene().At(caption.closeButton()).accessibleLabel, "Close");

    int closes = 0;
    runtime_->SetCloseHandler([&] { ++closes; });
    // Activating close calls the handler once and does not hide the window itself.
    EXPECT_TRUE(scene().Activate(caption.closeButton()));
    EXPECT_EQ(closes, 1) << "the application decides, as for the window manager's close";
    EXPECT_TRUE(runtime_->window().IsVisible());

    scene().Activate(caption.maximizeButton());
    EXPECT_TRUE(runtime_->window().IsMaximized());
    // The maximize label changes only after the scene is told of the new client area, so the test
    // sends that callback by hand.
    scene().callbacks().clientAreaChanged(scene().At(runtime_->root()).bounds);
    EXPECT_EQ(scene().At(caption.maximizeButton()).accessibleLabel, "Restore");
    scene().Activate(caption.maximizeButton());
    EXPECT_FALSE(runtime_->window().IsMaximized());

    scene().Activate(caption.minimizeButton());
    EXPECT_TRUE(runtime_->window().IsMinimized());
    EXPECT_THAT(reported_, IsEmpty()) << "window chrome is no command";
}

// The logo is stored premultiplied; drawn at its own size over the window's background it
// must come out exactly as that premultiplied pixel composited there, its soft edge neither
// darker nor lighter.
TEST_F(HostUiTest, HostLogoDrawsAsStored) {
    OpenMainWindow();
    const auto stored = resources::Find("HOST_LOGO");
    ASSERT_TRUE(stored);
    constexpr int kSide = 128;
    desktop::Scene alone;
    const NodeId panel = alone.AddNode(NodeKind::Panel, {0, 0, kSide, kSide});
    alone.SetImage(panel, At(HostUiPart::Logo).image);
    std::vector<std::uint8_t> drawn(kSide * kSide * 4);
    const desktop::ScenePalette palette = desktop::kLightPalette;
    desktop::SceneRenderer().Render(alone, drawn, kSide, kSide, kSide * 4,
                                    {.scale = 1.0f, .palette = palette, .composition = {}});
    const std::uint32_t background = palette.windowBackground;
    int edges = 0;
    // The stored bytes are read as pixels in the same layout as the drawn buffer, so one index
    // addresses the same pixel and channel in both.
    for (std::size_t at = 0; at < stored->size(); at += 4) {
        const unsigned alpha = (*stored)[at + 3];
        // Fully clear and fully opaque pixels are skipped; only the soft edge can show a wrong
        // blend.
        if (alpha == 0 || alpha == 255) {
            continue;
        }
        ++edges;
        for (std::size_t c = 0; c < 3; ++c) {
            // Channel c is byte c of the packed background colour, counting from the low byte.
            const unsigned under = (background >> (8 * c)) & 0xFF;
            // A premultiplied pixel over the background adds background × (255 − alpha) / 255; for
            // alpha 128, stored 60 and background 240 that is 60 + 30480 / 255 = 60 + 119 = 179,
            // within a tolerance of 3.
            const unsigned expected = (*stored)[at + c] + under * (255 - alpha) / 255;
            ASSERT_NEAR(drawn[at + c], expected, 3u) << "pixel " << at / 4 << " channel " << c;
        }
    }
    // Guards the check above from passing without testing anything.
    EXPECT_GT(edges, 0) << "the logo has soft edges to check";
}

}  // namespace
}  // namespace oru::screens::test

namespace oru::screens::test {
namespace {

// The source list opens under its button with the choice marked and focused; arrows, a click
// and Enter choose, Escape and a press outside close it without a choice.
TEST_F(HostUiTest, TheSourceListIsAPopupUnderItsButton) {
    // Source choices only open once the application enables the button.
    OpenMainWindow();
    ui_->SetCommandEnabled(command::kSource, true);
    std::vector<SourceEntry> entries = {
        {.label = "Primary monitor 1920\xC3\x97"
                  "1080",
         .captureOutput = "LEFT"},
        {.label = "Monitor RIGHT 1280\xC3\x97"
                  "720",
         .captureOutput = "RIGHT"},
        {.label = "Window \xC2\xB7 Notes", .window = 7, .windowTitle = "Notes"},
    };
    // Index 1 chooses the second entry without a report, and its capture output becomes the
    // display.
    ui_->SetSources(entries, 1);
    EXPECT_EQ(At(command::kSource).text,
              "Monitor RIGHT 1280\xC3\x97"
              "720");
    EXPECT_EQ(ui_->captureDisplay(), "RIGHT");
    EXPECT_THAT(reported_, IsEmpty()) << "the application's own choice is not reported";

    const SourcePicker& picker = ui_->sourcePicker();
    const float scale = runtime_->window().Scale();
    auto click = [&](NodeId node) {
        const SceneRect r = scene().At(node).bounds;
        const float x = (r.x + r.width / 2) * scale;
        // The source button sits in the scrolling body, so the body's scroll offset is subtracted
        // before scaling to window coordinates.
        const float y = (r.y - scene().At(ui_->body()).scrollY + r.height / 2) * scale;
        Send(platform::ButtonEvent{.down = true, .x = x, .y = y});
        Send(platform::ButtonEvent{.down = false, .x = x, .y = y});
    };
    const NodeId button = ui_->NodeOf(command::kSource);
    click(button);
    ASSERT_TRUE(picker.open());
    // Opening reports once; a choice made later adds a second report with the same id.
    EXPECT_THAT(reported_, ElementsAre(Reported{1002, 7}));
    const SceneRect below = scene().At(button).bounds;
    // The list's top is at or below the button's bottom, both taken in unscrolled window
    // coordinates.
    EXPECT_GE(scene().At(picker.list()).bounds.y,
              below.y + below.height - scene().At(ui_->body()).scrollY);
    EXPECT_EQ(scene().focus(), picker.RowNode(1));
    EXPECT_EQ(scene().At(picker.RowNode(1)).style.role, desktop::kSelectedButtonRole);

    Press(platform::Key::Down);
    EXPECT_EQ(scene().focus(), picker.RowNode(2));
    Press(platform::Key::Down);
    // Unlike the language list, the source list does not wrap: Down on the last row keeps it.
    EXPECT_EQ(scene().focus(), picker.RowNode(2)) << "the last row stays";
    Press(platform::Key::Escape);
    EXPECT_FALSE(picker.open());
    EXPECT_EQ(scene().focus(), button);
    // Escape leaves the earlier choice in place even though focus had moved to another row.
    EXPECT_EQ(ui_->selectedSource()->captureOutput, "RIGHT");

    click(button);
    click(ui_->NodeOf(command::kHelp));
    EXPECT_FALSE(picker.open()) << "a press outside closes it";

    reported_.clear();
    click(button);
    click(picker.RowNode(2));
    EXPECT_FALSE(picker.open());
    EXPECT_THAT(reported_, ElementsAre(Reported{1002, 7}, Reported{1002, 1}));
    EXPECT_EQ(At(command::kSource).text, "Window \xC2\xB7 Notes");
    EXPECT_EQ(ui_->selectedSource()->window, 7u);
    // A window entry has no capture output, so the display reads empty.
    EXPECT_EQ(ui_->captureDisplay(), "") << "a window is no display";

    reported_.clear();
    click(button);
    // Home moves to the first row and Enter chooses it, which reports like a click and sets the
    // display to "LEFT".
    Press(platform::Key::Home);
    Press(platform::Key::Enter);
    EXPECT_FALSE(picker.open());
    EXPECT_THAT(reported_, ElementsAre(Reported{1002, 7}, Reported{1002, 1}));
    EXPECT_EQ(ui_->captureDisplay(), "LEFT");

    // Locked while streaming: the button neither opens the list nor reports.
    reported_.clear();
    // With the settings locked, the source button neither opens the list nor reports, even though
    // the application enabled it.
    ui_->SetSettingsLocked(true);
    click(button);
    EXPECT_FALSE(picker.open());
    EXPECT_THAT(reported_, IsEmpty());
}

}  // namespace
}  // namespace oru::screens::test
