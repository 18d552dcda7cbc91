/*
 * Checks the diagnostics window. It has one button per test, and each button reports its command
 * id with code 0 when activated and refuses activation once disabled. Report sections change their
 * text, visibility and Copy button as SetReport is called. Reports are looked up by command: some
 * commands share one report node and one has none. After the UI language changes, ApplyTexts
 * re-reads every label, every hint and the window title.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/UiLanguage.h"
#include "screens/DiagnosticsUi.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DiagnosticsUiTest : public ScreenTest {
  protected:
    void SetUp() override {
        runtime_ = desktop::ShellRuntime::Create(platform::ShowCommand::Normal,
                                                 DiagnosticsWindowOptions());
        diagnostics_ = std::make_unique<DiagnosticsUi>(*runtime_, [this](int id, int code) {
            reported_.push_back({id, code});
        });
    }
    void TearDown() override { diagnostics_.reset(); }

    const desktop::SceneNode& At(int id) { return scene().At(diagnostics_->NodeOf(id)); }

    std::unique_ptr<DiagnosticsUi> diagnostics_;
};

TEST_F(DiagnosticsUiTest, TestsAreLabelledAndReportTheirCommands) {
    EXPECT_EQ(runtime_->window().title(), "Diagnostics");
    EXPECT_EQ(scene().At(diagnostics_->title()).text, "Diagnostics");
    EXPECT_EQ(scene().At(diagnostics_->intro()).text,
              "Tools for checking the network, receiver, audio and gamepad.");
    struct Case {
        int id;
        std::string text;
        bool offered;
    };
    // All five are offered by default, so each activation succeeds and is reported in the order of
    // this table.
    const Case cases[] = {
        {command::kNetworkTest, "Test network speed", true},
        {command::kStabilityTest, "3-minute receiver test", true},
        {command::kAudioAnalysis, "Analyze receiver audio", true},
        {command::kSpeakerTest, "Test each speaker", true},
        {command::kGamepadTest, "Gamepad setup / test", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(diagnostics_->NodeOf(c.id), desktop::kNoNode);
        EXPECT_EQ(At(c.id).kind, desktop::NodeKind::Button);
        EXPECT_EQ(At(c.id).text, c.text);
        EXPECT_EQ(scene().Activate(diagnostics_->NodeOf(c.id)), c.offered);
    }
    EXPECT_THAT(reported_, ElementsAre(Reported{1014, 0}, Reported{1015, 0}, Reported{1012, 0},
                                       Reported{1013, 0}, Reported{1011, 0}));
    // A disabled command's button no longer activates, so it cannot report.
    diagnostics_->SetCommandEnabled(command::kNetworkTest, false);
    EXPECT_FALSE(scene().Activate(diagnostics_->NodeOf(command::kNetworkTest)));
}

TEST_F(DiagnosticsUiTest, ReportsShowInTheirSectionAndCopyWhole) {
    const NodeId network = diagnostics_->ReportOf(command::kNetworkTest);
    const NodeId audio = diagnostics_->ReportOf(command::kAudioAnalysis);
    ASSERT_NE(network, desktop::kNoNode);
    // The speaker test writes into the audio analysis report, the stability test has its own
    // report, and the gamepad test has none.
    EXPECT_EQ(diagnostics_->ReportOf(command::kSpeakerTest), audio);
    EXPECT_NE(diagnostics_->ReportOf(command::kStabilityTest), network);
    EXPECT_EQ(diagnostics_->ReportOf(command::kGamepadTest), desktop::kNoNode);
    // Report nodes start hidden, with nothing in them to copy.
    EXPECT_FALSE(scene().At(network).visible);
    EXPECT_FALSE(diagnostics_->CopyReport(command::kNetworkTest)) << "nothing to copy yet";

    const std::string report = "PC: eth0 192.168.1.20/24\r\nPC → Receiver: 94.2 Mbps\r\n";
    // Setting a report shows the network section alone, with its text exactly as given and a
    // height to hold it, while the audio report stays hidden.
    diagnostics_->SetReport(command::kNetworkTest, report);
    EXPECT_TRUE(scene().At(network).visible);
    EXPECT_EQ(scene().At(network).text, report);
    EXPECT_GT(scene().At(network).bounds.height, 0.0f);
    EXPECT_FALSE(scene().At(audio).visible);
    // sections()[0] is the network section, and its Copy button is checked here.
    const NodeId copy = diagnostics_->sections()[0].copy;
    ASSERT_NE(copy, desktop::kNoNode);
    EXPECT_EQ(scene().At(copy).text, "Copy");
    // Copy places the whole report on the window's clipboard without going through the command
    // callback.
    EXPECT_TRUE(scene().Activate(copy));
    EXPECT_EQ(runtime_->window().ClipboardText(), report);
    EXPECT_THAT(reported_, IsEmpty()) << "copying is the window's own";

    // An empty report hides both the report and its Copy button.
    diagnostics_->SetReport(command::kNetworkTest, "");
    EXPECT_FALSE(scene().At(network).visible);
    EXPECT_FALSE(scene().At(copy).visible);

    diagnostics_->SetStatus("Enter a receiver address before testing.");
    EXPECT_EQ(scene().At(diagnostics_->status()).text, "Enter a receiver address before testing.");
    // A literal text overrides the button's label, and nullopt puts the translated label back.
    diagnostics_->SetCommandText(command::kStabilityTest, ShownText::Literal("TEST 2:59"));
    EXPECT_EQ(At(command::kStabilityTest).text, "TEST 2:59");
    diagnostics_->SetCommandText(command::kStabilityTest, std::nullopt);
    EXPECT_EQ(At(command::kStabilityTest).text, "3-minute receiver test");
}

TEST_F(DiagnosticsUiTest, HintsSayWhatEachTestFindsOut) {
    std::vector<std::string> hints;
    for (const DiagnosticsUi::Section& section : diagnostics_->sections()) {
        // Sections without a hint hold kNoNode and are skipped, which leaves three hints in
        // section order.
        if (section.hint != desktop::kNoNode) {
            hints.push_back(scene().At(section.hint).text);
        }
    }
    EXPECT_THAT(hints,
                ElementsAre("Measure RTT and speed between the PC and the receiver.",
                            "Streams the desktop for 3 minutes to check that the receiver can "
                            "handle the current profile.",
                            "Read the receiver's audio path and test each speaker."));

    // After the language changes, ApplyTexts relabels the nodes and also retitles the window.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    diagnostics_->ApplyTexts();
    EXPECT_EQ(scene().At(diagnostics_->title()).text, "Diagnostik");
    EXPECT_EQ(runtime_->window().title(), "Diagnostik");
    EXPECT_EQ(At(command::kSpeakerTest).text, "Uji setiap speaker");
    EXPECT_EQ(scene().At(diagnostics_->sections()[0].hint).text,
              "Ukur RTT dan kecepatan antara PC dan receiver.");
}

}  // namespace
}  // namespace oru::screens::test
