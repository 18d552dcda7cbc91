/*
 * Checks the modal sheets that Dialogs lays over a window: messages, yes/no questions and a
 * scrolling text dialog. The fixture puts two buttons behind them and routes every window event
 * through Dialogs::PreviewEvent first, so Escape and Tab reach an open sheet before the window
 * does. The tests check that an open sheet blocks the window behind it, keeps Tab inside its own
 * buttons, queues messages that arrive while one is open, and gives the focus back when the last
 * sheet closes. They also check that sheets follow resizes, language changes and theme changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/UiLanguage.h"
#include "screens/Dialogs.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

using ::testing::ElementsAre;

class DialogsTest : public ScreenTest {
  protected:
    void SetUp() override {
        runtime_ = MakeRuntime(800, 600);
        // Two ordinary buttons sit under the sheets, and the focus starts on the second so that
        // each test can check that closing a sheet hands it back.
        before_ = scene().AddNode(desktop::NodeKind::Button, {20, 20, 100, 36}, "Before",
                                  runtime_->content());
        after_ = scene().AddNode(desktop::NodeKind::Button, {20, 70, 100, 36}, "After",
                                 runtime_->content());
        dialogs_.emplace(*runtime_);
        // Each event is offered to the dialogs before the runtime handles it.
        runtime_->SetMessageHook(
            [this](const platform::WindowEvent& event) { return dialogs_->PreviewEvent(event); });
        ASSERT_TRUE(scene().SetFocus(after_));
    }
    void TearDown() override {
        // The hook calls through dialogs_, so it is removed before dialogs_ is emptied; otherwise
        // an event arriving in between would reach an empty optional.
        runtime_->SetMessageHook({});
        dialogs_.reset();
    }

    // Tab pressed `times` times; the nodes that had the focus after each press.
    std::vector<NodeId> Tabs(int times, bool backwards = false) {
        std::vector<NodeId> focused;
        for (int i = 0; i < times; ++i) {
            // Shift+Tab is sent as Tab with the left Shift modifier.
            Press(platform::Key::Tab, backwards ? platform::modifier::kLeftShift : 0);
            focused.push_back(scene().focus());
        }
        return focused;
    }

    NodeId before_ = desktop::kNoNode;
    NodeId after_ = desktop::kNoNode;
    std::optional<Dialogs> dialogs_;
};

TEST_F(DialogsTest, MessageTakesTheWindowUntilEscapeAndGivesTheFocusBack) {
    dialogs_->ShowMessage("ORU Stream Host",
                          "Could not update Start with Windows for this account.");
    const Dialogs::MessageNodes& m = dialogs_->message();
    EXPECT_TRUE(dialogs_->messageOpen());
    EXPECT_EQ(scene().At(m.caption).text, "ORU Stream Host");
    EXPECT_EQ(scene().At(m.accept).text, "OK");
    // A message has only an accept button, and its reject button stays hidden.
    EXPECT_FALSE(scene().At(m.reject).visible);
    EXPECT_EQ(scene().focus(), m.accept);
    EXPECT_FALSE(scene().IsReachable(before_));
    EXPECT_FALSE(scene().Activate(before_)) << "the window behind takes no input";
    // With a single button on the sheet, Tab keeps returning to it.
    EXPECT_THAT(Tabs(2), ElementsAre(m.accept, m.accept));

    Press(platform::Key::Escape);
    EXPECT_FALSE(dialogs_->messageOpen());
    EXPECT_EQ(scene().focus(), after_);
    EXPECT_TRUE(scene().IsReachable(before_));
    Press(platform::Key::Escape);
    EXPECT_EQ(scene().focus(), after_) << "Escape with no sheet open changes nothing";
}

TEST_F(DialogsTest, QuestionKeepsTabBetweenItsButtonsAndReportsTheAnswer) {
    struct Case {
        const char* how;
        std::optional<bool> expected;
    };
    // Escape answers a question the same way as No.
    const Case cases[] = {{"accept", true}, {"reject", false}, {"escape", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<bool> answers;
        dialogs_->AskQuestion("Gamepad", "Uninstall gamepad support?",
                              [&](bool accepted) { answers.push_back(accepted); });
        const Dialogs::MessageNodes& m = dialogs_->message();
        EXPECT_EQ(scene().At(m.accept).text, "Yes");
        EXPECT_EQ(scene().At(m.reject).text, "No");
        EXPECT_EQ(scene().focus(), m.accept);
        // Tab wraps between the two buttons, from accept to reject and back. After three presses
        // the focus is on reject, and one Shift+Tab then goes back to accept.
        EXPECT_THAT(Tabs(3), ElementsAre(m.reject, m.accept, m.reject))
            << "the sheet's buttons and nothing else";
        EXPECT_THAT(Tabs(1, true), ElementsAre(m.accept));
        const std::string how = c.how;
        if (how == "escape") {
            Press(platform::Key::Escape);
        } else {
            scene().Activate(how == "accept" ? m.accept : m.reject);
        }
        EXPECT_THAT(answers, ElementsAre(*c.expected));
        EXPECT_FALSE(dialogs_->messageOpen());
        EXPECT_EQ(scene().focus(), after_);
    }
}

TEST_F(DialogsTest, MessagesArrivingTogetherAreShownOneAfterAnother) {
    std::vector<std::string> answered;
    dialogs_->ShowMessage("First", "one");
    // This handler runs when the question is answered, and it queues Fourth behind Third, which
    // was already waiting.
    dialogs_->AskQuestion("Second", "two", [&](bool) {
        answered.push_back("second");
        // A handler may show the next message itself.
        dialogs_->ShowMessage("Fourth", "four");
    });
    dialogs_->ShowMessage("Third", "three");
    const Dialogs::MessageNodes& m = dialogs_->message();
    std::vector<std::string> captions;
    // The same MessageNodes are reused for each queued message, so the one reference reads every
    // caption, and accepting each message opens the next.
    while (dialogs_->messageOpen()) {
        captions.push_back(scene().At(m.caption).text);
        EXPECT_EQ(scene().focus(), m.accept);
        scene().Activate(m.accept);
    }
    EXPECT_THAT(captions, ElementsAre("First", "Second", "Third", "Fourth"));
    EXPECT_THAT(answered, ElementsAre("second"));
    EXPECT_EQ(scene().focus(), after_);
}

TEST_F(DialogsTest, TextDialogScrollsItsTextAndClosesWithItsButtonOrEscape) {
    std::string longText;
    // Eighty lines make the text far taller than the sheet's view.
    for (int line = 1; line <= 80; ++line) {
        longText += "Line " + std::to_string(line) + " of the acknowledgments\n";
    }
    dialogs_->ShowTextDialog("Third-Party Software", longText);
    const Dialogs::TextDialogNodes& d = dialogs_->textDialog();
    EXPECT_TRUE(dialogs_->textDialogOpen());
    EXPECT_EQ(scene().focus(), d.close);
    EXPECT_EQ(scene().At(d.close).text, "Close");
    const SceneRect view = scene().At(d.scroll).bounds;
    const SceneRect text = scene().At(d.text).bounds;
    EXPECT_GT(text.height, view.height) << "a long text is taller than its view";
    const SceneRect sheet = scene().At(d.sheet).bounds;
    EXPECT_LE(sheet.y + sheet.height, 600.0f - 24.0f) << "the sheet fits the window";
    EXPECT_TRUE(scene().ScrollBy(d.scroll, 0, 10000));
    // Scrolling far past the end stops at the largest offset, which is the text's bottom minus the
    // view's bottom.
    EXPECT_FLOAT_EQ(scene().At(d.scroll).scrollY, text.y + text.height - (view.y + view.height));

    EXPECT_TRUE(scene().Activate(d.close));
    EXPECT_FALSE(dialogs_->textDialogOpen());
    EXPECT_EQ(scene().focus(), after_);

    dialogs_->ShowTextDialog("Help", "Short.");
    EXPECT_FLOAT_EQ(scene().At(d.scroll).scrollY, 0.0f) << "a new text starts at its top";
    Press(platform::Key::Escape);
    EXPECT_FALSE(dialogs_->textDialogOpen());
}

TEST_F(DialogsTest, MessageOverTheTextDialogClosesFirstAndHandsTheFocusBack) {
    dialogs_->ShowTextDialog("Help", "Steps");
    dialogs_->ShowMessage("ORU Stream Host", "Unable to open ORU Padlink.");
    const Dialogs::TextDialogNodes& d = dialogs_->textDialog();
    EXPECT_FALSE(scene().IsReachable(d.close)) << "the message is on top";
    Press(platform::Key::Escape);
    EXPECT_FALSE(dialogs_->messageOpen());
    EXPECT_TRUE(dialogs_->textDialogOpen());
    // Closing the message gives the focus to the text dialog beneath it, not to the window; only
    // when the last sheet closes does the focus return to after_.
    EXPECT_EQ(scene().focus(), d.close);
    Press(platform::Key::Escape);
    EXPECT_FALSE(dialogs_->textDialogOpen());
    EXPECT_EQ(scene().focus(), after_);
}

TEST_F(DialogsTest, KeyedTextsFollowTheLanguageWhileOpen) {
    dialogs_->AskQuestion(ShownText::Key("stream_settings"), ShownText::Key("stream_managed_tv"),
                          [](bool) {});
    const Dialogs::MessageNodes& m = dialogs_->message();
    // The texts were given as keys, so ApplyTexts looks them up again in the new language while
    // the question is open, and the Yes and No buttons follow too.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    dialogs_->ApplyTexts();
    EXPECT_EQ(scene().At(m.text).text,
              "Atur streaming di TV melalui Pengaturan & Info > Streaming. PC menggunakan "
              "pengaturan TV saat terhubung.");
    EXPECT_EQ(scene().At(m.accept).text, "Ya");
    EXPECT_EQ(scene().At(m.reject).text, "Tidak");
}

TEST_F(DialogsTest, SheetsStayCentredAsTheWindowChanges) {
    dialogs_->ShowMessage("Caption", "Text");
    const NodeId sheet = dialogs_->message().sheet;
    for (const SceneRect area : {SceneRect{0, 0, 800, 600}, SceneRect{0, 0, 1400, 900}}) {
        // The new area is sent through the scene's own client-area callback, as a resize would
        // send it. The sheet's centre must match the new area's centre, and the scrim must span
        // its full width.
        scene().callbacks().clientAreaChanged(area);
        const SceneRect b = scene().At(sheet).bounds;
        EXPECT_FLOAT_EQ(b.x + b.width / 2, area.width / 2);
        EXPECT_FLOAT_EQ(scene().At(dialogs_->message().scrim).bounds.width, area.width);
    }
}

TEST_F(DialogsTest, OpenSheetsTakeTheNewPaletteAfterTheRuntime) {
    dialogs_->ShowMessage("Caption", "Text");
    const NodeId sheet = dialogs_->message().sheet;
    EXPECT_EQ(scene().At(sheet).style.fillColor, desktop::kLightPalette.windowBackground);

    // The desktop's scheme changed: the hook sees the runtime's message first, the runtime
    // then takes the palette, and the sheets repaint when their own message comes round.
    Send(platform::UserMessage{desktop::kThemeChangedMessage, nullptr});
    runtime_->SetTheme(desktop::kDarkPalette);
    bool repainted = false;
    // The loop waits up to 20 times for 50 ms, about a second in all, for the sheets' own message
    // to be dispatched.
    for (int i = 0; i < 20 && !repainted; ++i) {
        runtime_->WaitAndDispatch(std::chrono::milliseconds(50));
        repainted = scene().At(sheet).style.fillColor == desktop::kDarkPalette.windowBackground;
    }
    EXPECT_TRUE(repainted);
    // The text dialog's sheet takes the new palette too, even though it is closed.
    EXPECT_EQ(scene().At(dialogs_->textDialog().sheet).style.fillColor,
              desktop::kDarkPalette.windowBackground);
}

}  // namespace
}  // namespace oru::screens::test
