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

TEST_F(DiagnosticsUiTest, TestsAreLabelledDisabledAndReportOnceEnabled) {
    EXPECT_EQ(runtime_->window().title(), "Diagnostics");
    EXPECT_EQ(scene().At(diagnostics_->title()).text, "Diagnostics");
    EXPECT_EQ(scene().At(diagnostics_->intro()).text,
              "Tools for checking the network, receiver, audio and gamepad.");
    struct Case {
        int id;
        std::string text;
    };
    const Case cases[] = {
        {command::kNetworkTest, "Test network speed"},
        {command::kStabilityTest, "3-minute receiver test"},
        {command::kAudioAnalysis, "Analyze receiver audio"},
        {command::kSpeakerTest, "Test each speaker"},
        {command::kGamepadTest, "Gamepad setup / test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(diagnostics_->NodeOf(c.id), desktop::kNoNode);
        EXPECT_EQ(At(c.id).kind, desktop::NodeKind::Button);
        EXPECT_EQ(At(c.id).text, c.text);
        EXPECT_FALSE(scene().Activate(diagnostics_->NodeOf(c.id)));
    }
    EXPECT_THAT(reported_, IsEmpty());

    for (const Case& c : cases) {
        diagnostics_->SetCommandEnabled(c.id, true);
        EXPECT_TRUE(scene().Activate(diagnostics_->NodeOf(c.id)));
    }
    EXPECT_THAT(reported_, ElementsAre(Reported{1014, 0}, Reported{1015, 0}, Reported{1012, 0},
                                       Reported{1013, 0}, Reported{1011, 0}));
}

TEST_F(DiagnosticsUiTest, HintsSayWhatEachTestFindsOut) {
    std::vector<std::string> hints;
    for (const DiagnosticsUi::Section& section : diagnostics_->sections()) {
        if (section.hint != desktop::kNoNode) {
            hints.push_back(scene().At(section.hint).text);
        }
    }
    EXPECT_THAT(hints,
                ElementsAre("Measure RTT and speed between the PC and the receiver.",
                            "Streams the desktop for 3 minutes to check that the receiver can "
                            "handle the current profile.",
                            "Read the receiver's audio path and test each speaker."));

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
