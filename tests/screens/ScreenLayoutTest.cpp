// The screens' layout at the window sizes that matter, in both languages: nothing overlaps,
// nothing leaves the window (or the scrolled body), every text has the room it measures.
// To look at the screens, have them drawn as PNG files:
//   ORU_SCREENS_RENDER_DIR=/some/folder build/dev/tests/screens/oru_screens_tests \
//       --gtest_filter='ScreenLayout*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Text.h"
#include "app/UiLanguage.h"
#include "desktop/SceneRenderer.h"
#include "desktop/SvgIcon.h"
#include "screens/AboutUi.h"
#include "screens/DiagnosticsUi.h"
#include "screens/Icons.h"
#include "tests/screens/ScreenFixture.h"

namespace oru::screens::test {
namespace {

using desktop::NodeKind;

struct Size {
    int width;
    int height;
};
// Screens must fit at the first size, which is the Host's own window, without scrolling. The
// second size is small enough that the body has to scroll.
constexpr Size kMainSizes[] = {{1000, 760}, {760, 560}};
constexpr Size kDiagnosticsSizes[] = {{600, 640}, {480, 420}};
constexpr std::uint32_t kLanguages[] = {kUiLanguageEnglish, kUiLanguageIndonesian};

// These are the main window's commanded controls. The four code boxes are kCodeBox plus offsets 0
// to 3.
constexpr int kControlIds[] = {
    command::kTagline,       command::kAdvancedSettings, command::kDestinationHeading,
    command::kReceiver,      command::kFindReceivers,    command::kManualAddress,
    command::kSourceHeading, command::kSource,           command::kRefreshSources,
    command::kSelectArea,    command::kQualityNote,      command::kStart,
    command::kStop,          command::kStatus,           command::kReadinessHeading,
    command::kHostState,     command::kGamepadSetup,     command::kAudioHeading,
    command::kAudioSettings, command::kHelpTitle,        command::kHelpHint,
    command::kDiagnostics,   command::kPadlink,          command::kAbout,
    command::kHelp,          command::kCamera,           command::kCodeBox + 0,
    command::kCodeBox + 1,   command::kCodeBox + 2,      command::kCodeBox + 3,
};
constexpr HostUiPart kParts[] = {HostUiPart::Logo,        HostUiPart::Title,
                                 HostUiPart::EmptyList,   HostUiPart::CodeLabel,
                                 HostUiPart::EncoderLogo, HostUiPart::GamepadState,
                                 HostUiPart::AudioDevice, HostUiPart::Language};
constexpr Size kAboutSizes[] = {{680, 620}, {520, 460}};

// For example, {760, 560} in English gives "760x560-en". Any language other than English gets
// "-id".
std::string Name(Size size, std::uint32_t language) {
    return std::to_string(size.width) + "x" + std::to_string(size.height) +
           (language == kUiLanguageEnglish ? "-en" : "-id");
}

// Rectangles overlap only when their shared part is wider and taller than 0.01. Rectangles that
// merely touch do not count: x ranges 0..10 and 10..20 give min 10 minus max 10, which is 0.
bool Overlap(const SceneRect& a, const SceneRect& b) {
    constexpr float kTouch = 0.01f;
    return std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x) > kTouch &&
           std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y) > kTouch;
}

// Each edge gets 0.01 of slack so that float rounding in the layout does not fail the check.
bool Inside(const SceneRect& inner, const SceneRect& outer) {
    constexpr float kRounding = 0.01f;
    return inner.x >= outer.x - kRounding && inner.y >= outer.y - kRounding &&
           inner.x + inner.width <= outer.x + outer.width + kRounding &&
           inner.y + inner.height <= outer.y + outer.height + kRounding;
}

// Walks parent links up to kNoNode. A node counts as part of its own subtree.
bool InSubtree(const desktop::Scene& scene, NodeId node, NodeId ancestor) {
    for (NodeId at = node; at != desktop::kNoNode; at = scene.At(at).parent) {
        if (at == ancestor) {
            return true;
        }
    }
    return false;
}

class ScreenLayoutTest : public ScreenTest {
  protected:
    // Every control: shown with an area, inside the window, its text shown whole, clear of
    // every other. A control in the scrolling `body` lies inside the body's scrolled extent and
    // is clipped to the body; the others (pass 0 when there is no body) stay off the body.
    void CheckControls(const std::vector<NodeId>& controls, NodeId body, Size size) {
        const desktop::Scene& s = scene();
        const SceneRect window{0, 0, static_cast<float>(size.width),
                               static_cast<float>(size.height)};
        const SceneRect bodyRect = body != desktop::kNoNode ? s.At(body).bounds : SceneRect{};
        // This is always false when no body is given, so every control is then checked against the
        // whole window.
        auto inBody = [&](NodeId n) { return body != desktop::kNoNode && InSubtree(s, n, body); };
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const desktop::SceneNode& node = s.At(controls[i]);
            SCOPED_TRACE("node " + std::to_string(node.id) + " \"" + node.text + "\"");
            EXPECT_GT(node.bounds.width, 0.0f);
            EXPECT_GT(node.bounds.height, 0.0f);
            EXPECT_GE(node.bounds.x, 0.0f);
            EXPECT_LE(node.bounds.x + node.bounds.width, window.width);
            // Body content scrolls, so its top is checked only against the body's top. Its bottom
            // is checked against the full scrolled extent rather than the visible window.
            if (inBody(node.id)) {
                EXPECT_GE(node.bounds.y, bodyRect.y);
                EXPECT_TRUE(Inside(node.bounds, Extent(body)));
            } else {
                EXPECT_TRUE(Inside(node.bounds, window));
                EXPECT_FALSE(Overlap(node.bounds, bodyRect)) << "fixed parts stay off the body";
            }
            if (node.kind == NodeKind::Text && !node.text.empty()) {
                EXPECT_LE(TextHeight(node, node.bounds.width), node.bounds.height)
                    << "the whole text shows";
            }
            if (node.kind == NodeKind::Button && !node.text.empty()) {
                // A button's label may exceed the button's width by up to half a unit.
                EXPECT_LE(ButtonWidth(node), node.bounds.width + 0.5f) << "the label is not cut";
            }
            // Each pair is compared once, and only when both controls are on the same side of the
            // body. Scrolled content passes under the fixed parts, so pairs across that border are
            // not compared.
            for (std::size_t j = i + 1; j < controls.size(); ++j) {
                if (inBody(controls[j]) == inBody(node.id)) {
                    EXPECT_FALSE(Overlap(node.bounds, s.At(controls[j]).bounds))
                        << "overlaps node " << controls[j] << " \"" << s.At(controls[j]).text
                        << "\"";
                }
            }
        }
    }

    // The body's content as it can be scrolled through.
    SceneRect Extent(NodeId body) {
        // Finds the largest scroll by scrolling far down, then scrolls back by offset minus most,
        // which leaves the scene as it was. Starting at 0 with a largest scroll of 300, it scrolls
        // back by −300 and returns the body's bounds made 300 taller.
        desktop::Scene& s = scene();
        const float offset = s.At(body).scrollY;
        s.ScrollBy(body, 0, 1e6f);
        const float most = s.At(body).scrollY;
        s.ScrollBy(body, 0, offset - most);
        SceneRect extent = s.At(body).bounds;
        extent.height += most;
        return extent;
    }

    // `repaint` paints what takes its colours from the palette in use (the main window's sheets
    // and language list when it is not given).
    void Render(const std::string& name, const std::function<void()>& repaint = {}) {
        // Without ORU_SCREENS_RENDER_DIR set, nothing is drawn and the tests only check the
        // layout.
        const char* folder = std::getenv("ORU_SCREENS_RENDER_DIR");
        if (folder == nullptr) {
            return;
        }
        // The picture's size is the root node's bounds.
        const SceneRect area = scene().At(runtime_->root()).bounds;
        const desktop::SceneRenderer renderer;
        for (const bool dark : {false, true}) {
            // The theme is switched before repainting, because the repaint takes its colours from
            // the palette in use.
            runtime_->SetTheme(dark ? desktop::kDarkPalette : desktop::kLightPalette);
            if (repaint) {
                repaint();
            } else if (ui_) {
                ui_->PreviewEvent(platform::UserMessage{.id = kSheetRepaintMessage, .payload = {}});
            }
            renderer.RenderToPng(
                scene(),
                std::filesystem::path(folder) / (name + (dark ? "-dark.png" : "-light.png")),
                static_cast<int>(area.width), static_cast<int>(area.height),
                {.scale = 1.0f,
                 .palette = dark ? desktop::kDarkPalette : desktop::kLightPalette,
                 .composition = {}});
        }
    }
};

// Each size and language gets a fresh runtime and screen, built after the language is switched so
// that the texts are measured in that language.
TEST_F(ScreenLayoutTest, MainWindowFitsAtItsSizesInBothLanguages) {
    for (const Size size : kMainSizes) {
        for (const std::uint32_t language : kLanguages) {
            SCOPED_TRACE(Name(size, language));
            ExchangeUiLanguage(language);
            // The old screen is dropped before its runtime is replaced.
            ui_.reset();
            runtime_ = MakeRuntime(size.width, size.height);
            ui_ = MakeHostUi(*runtime_);
            // Sets an encoder vendor and a status text before the controls are measured.
            ui_->SetEncoderVendor(EncoderVendor::Nvidia);
            ui_->SetStatus(oru::Text("host_message_113"));

            std::vector<NodeId> controls;
            for (const int id : kControlIds) {
                controls.push_back(ui_->NodeOf(id));
            }
            for (const HostUiPart part : kParts) {
                controls.push_back(ui_->NodeOf(part));
            }
            for (const NodeId button :
                 {ui_->caption().minimizeButton(), ui_->caption().maximizeButton(),
                  ui_->caption().closeButton()}) {
                controls.push_back(button);
            }
            CheckControls(controls, ui_->body(), size);
            const SceneRect card = scene().At(ui_->NodeOf(command::kPadlink)).bounds;
            // The wordmark must lie inside the padlink card.
            EXPECT_TRUE(Inside(scene().At(ui_->NodeOf(HostUiPart::Wordmark)).bounds, card));

            const bool full = size.width == kMainSizes[0].width;
            // ScrollBy's result tells whether the body moved. Only the width decides which size
            // this is: at the full width the body must not move, and at the small width it must.
            EXPECT_EQ(scene().ScrollBy(ui_->body(), 0, 1), !full)
                << (full ? "everything fits the Host's window" : "the small window scrolls");
            Render("host-" + Name(size, language));

            // The language list above its button, whole and inside the window.
            const NodeId languageButton = ui_->NodeOf(HostUiPart::Language);
            // Activating the button opens the language list. If that fails, ASSERT_TRUE ends the
            // whole test, not just this size.
            ASSERT_TRUE(scene().Activate(languageButton));
            std::vector<NodeId> entries;
            for (const int id : {command::kLanguageAuto, command::kLanguageIndonesian,
                                 command::kLanguageEnglish}) {
                entries.push_back(ui_->NodeOf(id));
                EXPECT_TRUE(Inside(scene().At(entries.back()).bounds,
                                   scene().At(ui_->languageList()).bounds));
            }
            // The list entries get no body, so they are checked only against each other and the
            // window.
            CheckControls(entries, desktop::kNoNode, size);
            const SceneRect list = scene().At(ui_->languageList()).bounds;
            EXPECT_TRUE(Inside(
                list, {0, 0, static_cast<float>(size.width), static_cast<float>(size.height)}));
            // The list's bottom must be at or above the top of its button.
            EXPECT_LE(list.y + list.height, scene().At(languageButton).bounds.y)
                << "above its button";
            Render("host-" + Name(size, language) + "-languages");
        }
    }
}

TEST_F(ScreenLayoutTest, SavedReceiversStayInsideTheirList) {
    OpenMainWindow();
    ui_->SetReceivers({"Living room TV", "Bedroom", "192.168.1.50", "Office", "Kitchen"}, 2);
    const NodeId list = ui_->receivers().list();
    std::vector<NodeId> rows;
    for (int i = 0; i < 5; ++i) {
        rows.push_back(ui_->receivers().RowNode(i));
        // Every row must be a direct child of the list and start no further left than the list.
        EXPECT_EQ(scene().At(rows.back()).parent, list);
        EXPECT_GE(scene().At(rows.back()).bounds.x, scene().At(list).bounds.x);
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_FALSE(Overlap(scene().At(rows[i - 1]).bounds, scene().At(rows[i]).bounds));
    }
    EXPECT_TRUE(scene().ScrollBy(list, 0, 1)) << "five rows scroll in a list of three";
    Render("host-receivers");
}

// At the small size, focusing controls placed further down must scroll the body so that each one
// is drawn inside the visible body.
TEST_F(ScreenLayoutTest, FocusMovedBelowTheFoldScrollsIntoView) {
    runtime_ = MakeRuntime(760, 560);
    ui_ = MakeHostUi(*runtime_);
    const NodeId body = ui_->body();
    const SceneRect view = scene().At(body).bounds;
    for (const int id : {command::kPadlink, command::kCodeBox + 0, command::kDiagnostics}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(scene().SetFocus(ui_->NodeOf(id)));
        // The draw list is checked rather than node bounds because it holds where each control
        // lands after scrolling.
        for (const desktop::DrawItem& item : scene().DrawList()) {
            if (item.id == ui_->NodeOf(id)) {
                EXPECT_TRUE(Inside(item.rect, view));
            }
        }
    }
    // The body must have scrolled at least once during the loop.
    EXPECT_GT(scene().At(body).scrollY, 0.0f);
}

TEST_F(ScreenLayoutTest, DiagnosticsWindowFitsInBothLanguages) {
    for (const Size size : kDiagnosticsSizes) {
        for (const std::uint32_t language : kLanguages) {
            SCOPED_TRACE(Name(size, language));
            ExchangeUiLanguage(language);
            desktop::SceneWindowOptions options = DiagnosticsWindowOptions();
            options.width = size.width;
            options.height = size.height;
            runtime_ = desktop::ShellRuntime::Create(platform::ShowCommand::Normal, options);
            // Commands from the diagnostics screen are ignored here.
            DiagnosticsUi diagnostics(*runtime_, [](int, int) {});
            std::vector<NodeId> controls{diagnostics.title(), diagnostics.intro()};
            for (const DiagnosticsUi::Section& section : diagnostics.sections()) {
                controls.push_back(section.heading);
                // Sections whose hint is kNoNode have no hint to check.
                if (section.hint != desktop::kNoNode) {
                    controls.push_back(section.hint);
                }
            }
            for (const int id :
                 {command::kNetworkTest, command::kStabilityTest, command::kAudioAnalysis,
                  command::kSpeakerTest, command::kGamepadTest}) {
                controls.push_back(diagnostics.NodeOf(id));
            }
            CheckControls(controls, diagnostics.body(), size);
            Render("diagnostics-" + Name(size, language));
        }
    }
}

TEST_F(ScreenLayoutTest, AboutWindowFitsInBothLanguages) {
    for (const Size size : kAboutSizes) {
        for (const std::uint32_t language : kLanguages) {
            SCOPED_TRACE(Name(size, language));
            ExchangeUiLanguage(language);
            desktop::SceneWindowOptions options = AboutWindowOptions();
            options.width = size.width;
            options.height = size.height;
            runtime_ = desktop::ShellRuntime::Create(platform::ShowCommand::Normal, options);
            AboutUi about(*runtime_, Pictures());
            const AboutUi::Nodes& n = about.nodes();
            const std::vector<NodeId> controls{n.logo,
                                               n.name,
                                               n.tagline,
                                               n.changelog,
                                               n.privacy,
                                               n.terms,
                                               n.software,
                                               n.back,
                                               n.text,
                                               about.caption().minimizeButton(),
                                               about.caption().closeButton()};
            // The About window's scrolling part is n.area.
            CheckControls(controls, n.area, size);
            // The About window repaints its own dialog sheets instead of sending the main window's
            // repaint message.
            const auto repaint = [&] { about.dialogs().RepaintSheets(); };
            Render("about-" + Name(size, language), repaint);

            // The same controls must still fit on the acknowledgments page, and that page's area
            // must scroll.
            about.ShowPage(AboutPage::ThirdPartySoftware);
            CheckControls(controls, n.area, size);
            EXPECT_TRUE(scene().ScrollBy(n.area, 0, 1)) << "the acknowledgments scroll";
            about.ShowPrivacyPolicy();
            const Dialogs::TextDialogNodes& d = about.dialogs().textDialog();
            // The privacy text sits in the text dialog, whose scroll region is treated as the
            // body.
            CheckControls({d.title, d.text, d.close}, d.scroll, size);
            Render("about-" + Name(size, language) + "-privacy", repaint);
        }
    }
}

TEST_F(ScreenLayoutTest, DialogsOverTheSmallestWindow) {
    runtime_ = MakeRuntime(760, 560);
    ui_ = MakeHostUi(*runtime_);
    ui_->ShowTextDialog(ShownText::Literal("ORU Stream Host — Help"),
                        ShownText::Key("host_ui_help"));
    const Dialogs::TextDialogNodes& d = ui_->dialogs().textDialog();
    // Only the title and the close button are checked, against the dialog's scroll region.
    CheckControls({d.title, d.close}, d.scroll, {760, 560});
    // The whole dialog sheet must lie inside the 760 by 560 window.
    EXPECT_TRUE(Inside(scene().At(d.sheet).bounds, {0, 0, 760, 560}));
    Render("dialog-help");
    ui_->ShowMessage(ShownText::Key("stream_settings"), ShownText::Key("stream_managed_tv"));
    const Dialogs::MessageNodes& m = ui_->dialogs().message();
    // The message dialog has no scrolling part, so its nodes are checked only against each other
    // and the window.
    CheckControls({m.caption, m.text, m.accept}, desktop::kNoNode, {760, 560});
    Render("dialog-message");
}

TEST_F(ScreenLayoutTest, EveryGlyphParses) {
    // Every icon in icons::kAll must parse without throwing. A failure prints the icon's source.
    for (const std::string_view icon : icons::kAll) {
        EXPECT_NO_THROW(desktop::ParseSvgIcon(icon)) << icon;
    }
}

}  // namespace
}  // namespace oru::screens::test
