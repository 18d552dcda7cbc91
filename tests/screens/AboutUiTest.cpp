/*
 * Drives the About window, AboutUi, on a fresh ShellRuntime. Its resources come either from the
 * fixture's Pictures lookup or from in-memory maps wrapped by Documents. The tests check the
 * header texts and a logo shown only when its bytes are exactly the right size. They also check
 * the changelog and notices pages in the scroll area and the privacy and terms texts parsed from
 * one policies document into a text dialog. Further checks cover language changes applied through
 * ApplyTexts, Back reaching the close handler, empty views for missing or malformed documents, and
 * keyboard scrolling. Each Open rebuilds runtime and window, so a test can open several times.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/UiLanguage.h"
#include "desktop/Accessibility.h"
#include "resources/Resources.h"
#include "screens/AboutUi.h"
#include "screens/PolicyText.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

using desktop::NodeKind;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Documents of the test's own, so each page shows a text that says where it came from.
ResourceLookup Documents(std::map<std::string, std::string> texts) {
    // The map lives in a shared_ptr captured by the lambda, so the spans it returns point into
    // strings that live as long as any copy of the lookup.
    auto held = std::make_shared<const std::map<std::string, std::string>>(std::move(texts));
    return [held](std::string_view name) -> std::optional<std::span<const std::uint8_t>> {
        const auto found = held->find(std::string(name));
        if (found == held->end()) {
            return std::nullopt;
        }
        const std::string& text = found->second;
        // The span views the stored string's bytes in place. An unknown name gives nullopt, which
        // the window must treat as a missing document.
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
}

// The policies document holds each text as a triple-quoted block whose lines are indented by four
// blanks, and the terms block follows the privacy block.
const std::map<std::string, std::string> kDocuments = {
    {"HOST_CHANGELOG_EN", "English notes"},
    {"HOST_CHANGELOG_ID", "Catatan Indonesia"},
    {"4582", "Acknowledgments"},
    {"4590",
     "aboutPrivacyPolicy = \"\"\"\n    We keep nothing.\n      Really.\n\"\"\"\n"
     "aboutTermsStatement = \"\"\"\n    Use it kindly.\n\"\"\"\n"},
};

std::string ResourceText(std::string_view name) {
    const auto found = resources::Find(name);
    // A resource that is absent reads as an empty string.
    return found ? std::string(found->begin(), found->end()) : std::string();
}

class AboutUiTest : public ScreenTest {
  protected:
    void Open(ResourceLookup resources) {
        // The old window is destroyed before runtime_ is replaced, since it was built on the
        // runtime that the assignment below would destroy.
        about_.reset();
        runtime_ =
            desktop::ShellRuntime::Create(platform::ShowCommand::Normal, AboutWindowOptions());
        about_ = std::make_unique<AboutUi>(*runtime_, std::move(resources));
        // Each window event is first offered to PreviewEvent. The lambda reads about_ when called,
        // so it always reaches the window that the latest Open created.
        runtime_->SetMessageHook(
            [this](const platform::WindowEvent& event) { return about_->PreviewEvent(event); });
    }
    // TearDown runs before the fixture is destroyed, so the window goes before the runtime it was
    // built on.
    void TearDown() override { about_.reset(); }

    const desktop::SceneNode& Node(NodeId node) { return scene().At(node); }
    const std::string& PageText() { return Node(about_->nodes().text).text; }
    std::int32_t Role(NodeId node) { return Node(node).style.role; }

    std::unique_ptr<AboutUi> about_;
};

TEST_F(AboutUiTest, ShowsTheProductAndOpensOnTheChangelog) {
    Open(Pictures());
    EXPECT_EQ(runtime_->window().title(), "About ORU Stream Host");
    EXPECT_EQ(AboutWindowOptions().className, "OruHostAbout");
    const AboutUi::Nodes& n = about_->nodes();
    struct Case {
        NodeId node;
        NodeKind kind;
        std::string text;
    };
    const Case cases[] = {
        {n.name, NodeKind::Text, "ORU Stream Host"},
        {n.tagline, NodeKind::Text, "Stream. Control. Connect."},
        {n.changelog, NodeKind::Button, "Changelog"},
        {n.privacy, NodeKind::Button, "Privacy Policy"},
        {n.terms, NodeKind::Button, "Terms"},
        {n.software, NodeKind::Button, "Third-Party Software"},
        {n.back, NodeKind::Button, "Back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Node(c.node).kind, c.kind);
        EXPECT_EQ(Node(c.node).text, c.text);
    }
    EXPECT_EQ(Node(n.area).kind, NodeKind::ScrollView);
    EXPECT_EQ(Node(n.text).parent, n.area);
    EXPECT_EQ(about_->page(), AboutPage::Changelog);
    EXPECT_EQ(PageText(), ResourceText("HOST_CHANGELOG_EN"));
    EXPECT_THAT(PageText(), StartsWith("ORU Stream Host 0.1.0\n")) << "newest release first";
    // The open page's button carries kSelectedButtonRole and the others role 0.
    EXPECT_EQ(Role(n.changelog), desktop::kSelectedButtonRole);
    EXPECT_EQ(Role(n.software), 0);
}

TEST_F(AboutUiTest, LogoIsShownOnlyAtItsExactSize) {
    const std::string logo = ResourceText("HOST_LOGO");
    struct Case {
        const char* what;
        std::optional<std::string> bytes;
        bool shown;
    };
    // One byte short or one byte over hides the logo just as a missing one does, so the size must
    // match exactly.
    const Case cases[] = {
        {"the logo", logo, true},
        {"one byte short", logo.substr(1), false},
        {"one byte over", logo + '\0', false},
        {"missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> documents = kDocuments;
        if (c.bytes) {
            documents["HOST_LOGO"] = *c.bytes;
        }
        Open(Documents(documents));
        // Besides visibility and image, the name's left edge is compared with the logo box's right
        // edge. A hidden logo lets the name start inside that box, while a shown one keeps the
        // name at or past its edge.
        const desktop::SceneNode& shown = Node(about_->nodes().logo);
        EXPECT_EQ(shown.visible, c.shown);
        EXPECT_EQ(shown.image != nullptr, c.shown);
        if (c.shown) {
            EXPECT_EQ(shown.image->width(), 128);
        }
        // Without a logo the name takes its place.
        EXPECT_EQ(Node(about_->nodes().name).bounds.x < shown.bounds.x + shown.bounds.width,
                  !c.shown);
    }
}

TEST_F(AboutUiTest, EachButtonShowsItsDocument) {
    Open(Documents(kDocuments));
    const AboutUi::Nodes& n = about_->nodes();
    EXPECT_EQ(PageText(), "English notes");

    // The notices page replaces the text in the scroll area, while privacy and terms open a dialog
    // above the page.
    EXPECT_TRUE(scene().Activate(n.software));
    EXPECT_EQ(about_->page(), AboutPage::ThirdPartySoftware);
    EXPECT_EQ(PageText(), "Acknowledgments");
    EXPECT_EQ(Role(n.software), desktop::kSelectedButtonRole);
    EXPECT_EQ(Role(n.changelog), 0);
    EXPECT_FALSE(about_->dialogs().textDialogOpen());

    // The dialog's node ids are read once and reused for every later opening.
    const Dialogs::TextDialogNodes& dialog = about_->dialogs().textDialog();
    EXPECT_TRUE(scene().Activate(n.privacy));
    ASSERT_TRUE(about_->dialogs().textDialogOpen());
    EXPECT_EQ(Node(dialog.title).text, "Privacy Policy");
    // From the block "    We keep nothing.\n      Really.\n" the common four blanks are removed
    // and the extra two kept. The line breaks after the opening and before the closing quotes are
    // dropped.
    EXPECT_EQ(Node(dialog.text).text, "We keep nothing.\n  Really.");
    about_->dialogs().CloseTop();

    EXPECT_TRUE(scene().Activate(n.terms));
    EXPECT_EQ(Node(dialog.title).text, "Terms Statement");
    EXPECT_EQ(Node(dialog.text).text, "Use it kindly.");
    about_->dialogs().CloseTop();
    EXPECT_EQ(PageText(), "Acknowledgments") << "the page stays under the dialog";

    // The changelog and the way back follow the language; the dialog's title does not.
    EXPECT_TRUE(scene().Activate(n.changelog));
    // The language changes and the privacy dialog then opens. ApplyTexts afterwards updates the
    // page, Back and the dialog's close button, but the title keeps the text the dialog opened
    // with.
    ExchangeUiLanguage(kUiLanguageIndonesian);
    EXPECT_TRUE(scene().Activate(n.privacy));
    about_->ApplyTexts();
    EXPECT_EQ(PageText(), "Catatan Indonesia");
    EXPECT_EQ(Node(n.back).text, "Kembali");
    EXPECT_EQ(Node(dialog.title).text, "Privacy Policy");
    EXPECT_EQ(Node(dialog.close).text, "Tutup");
    ExchangeUiLanguage(kUiLanguageEnglish);
    about_->ApplyTexts();
    EXPECT_EQ(PageText(), "English notes");
    EXPECT_EQ(Node(n.back).text, "Back");
}

TEST_F(AboutUiTest, BackAsksTheWindowToClose) {
    Open(Documents(kDocuments));
    int closes = 0;
    runtime_->SetCloseHandler([&] { ++closes; });
    EXPECT_TRUE(scene().Activate(about_->nodes().back));
    EXPECT_EQ(closes, 1);
}

TEST_F(AboutUiTest, MissingOrBrokenDocumentsShowEmptyViews) {
    // Each document fails differently. The changelog ends in an incomplete two-byte UTF-8
    // sequence, the notices start with a byte never valid in UTF-8, and the privacy block is never
    // closed while the terms value is not a quoted block.
    const std::map<std::string, std::string> broken = {
        {"HOST_CHANGELOG_EN", "caf\xC3"},
        {"4582", "\xFF\xFE notes"},
        {"4590", "aboutPrivacyPolicy = \"\"\"never closed\naboutTermsStatement = 1"},
    };
    // A lookup that finds nothing and one with malformed documents must give the same empty views
    // and a hidden logo.
    for (const auto& resources : {ResourceLookup([](std::string_view) {
                                      return std::optional<std::span<const std::uint8_t>>();
                                  }),
                                  Documents(broken)}) {
        Open(resources);
        const AboutUi::Nodes& n = about_->nodes();
        EXPECT_FALSE(Node(n.logo).visible);
        EXPECT_EQ(PageText(), "");
        scene().Activate(n.software);
        EXPECT_EQ(PageText(), "");
        for (const NodeId button : {n.privacy, n.terms}) {
            EXPECT_TRUE(scene().Activate(button));
            EXPECT_TRUE(about_->dialogs().textDialogOpen());
            EXPECT_EQ(Node(about_->dialogs().textDialog().text).text, "");
            about_->dialogs().CloseTop();
        }
    }
}

// The product's own documents, in the form the window reads them.
TEST_F(AboutUiTest, ShippedDocumentsReadAsTheWindowExpects) {
    Open(Pictures());
    const AboutUi::Nodes& n = about_->nodes();
    const std::string policies = ResourceText("4590");
    // Each constant is extracted from the shipped policies document the way the window reads it.
    // It must be longer than 200 bytes, with the indentation and the triple quotes gone.
    for (const std::string_view name : {kPrivacyPolicyConstant, kTermsStatementConstant}) {
        SCOPED_TRACE(name);
        const std::string text = ExtractPolicyText(policies, name);
        EXPECT_GT(text.size(), 200u);
        EXPECT_THAT(text, Not(HasSubstr("\n "))) << "every line was indented by four blanks";
        EXPECT_THAT(text, Not(HasSubstr("\"\"\"")));
    }
    scene().Activate(n.privacy);
    EXPECT_THAT(Node(about_->dialogs().textDialog().text).text,
                StartsWith("ORU Stream Host works on your local network only."));
    about_->dialogs().CloseTop();

    ExchangeUiLanguage(kUiLanguageIndonesian);
    about_->ApplyTexts();
    // In Indonesian the changelog page shows that language's resource. It begins with the same
    // release heading as the English one yet differs from it.
    EXPECT_EQ(PageText(), ResourceText("HOST_CHANGELOG_ID"));
    EXPECT_THAT(PageText(), StartsWith("ORU Stream Host 0.1.0\n"));
    EXPECT_NE(PageText(), ResourceText("HOST_CHANGELOG_EN"));
    scene().Activate(n.software);
    EXPECT_EQ(PageText(), ResourceText("4582"));
}

TEST_F(AboutUiTest, KeysScrollTheLongPages) {
    Open(Pictures());
    scene().Activate(about_->nodes().software);
    const NodeId area = about_->nodes().area;
    // Two Down presses must move the view, and End moves it further.
    Press(platform::Key::Down);
    Press(platform::Key::Down);
    const float twoSteps = Node(area).scrollY;
    EXPECT_GT(twoSteps, 0.0f);
    Press(platform::Key::End);
    EXPECT_GT(Node(area).scrollY, twoSteps);
    // ScrollBy returns false when the view cannot move at all. After Up there is room to move down
    // again.
    EXPECT_FALSE(scene().ScrollBy(area, 0, 1)) << "End is the end";
    Press(platform::Key::Up);
    EXPECT_TRUE(scene().ScrollBy(area, 0, 1));
    Press(platform::Key::Home);
    EXPECT_EQ(Node(area).scrollY, 0.0f);

    // Another page starts at its top; under a dialog the keys are the dialog's.
    Press(platform::Key::End);
    // Switching page puts the new page at its top even though End had just scrolled the old one.
    scene().Activate(about_->nodes().changelog);
    EXPECT_EQ(Node(area).scrollY, 0.0f);
    // With the terms dialog open, Down goes to the dialog and the page underneath stays where it
    // was.
    scene().Activate(about_->nodes().terms);
    Press(platform::Key::Down);
    EXPECT_EQ(Node(area).scrollY, 0.0f);
}

}  // namespace
}  // namespace oru::screens::test
