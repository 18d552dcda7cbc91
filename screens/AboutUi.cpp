#include "screens/AboutUi.h"

#include <algorithm>
#include <span>
#include <utility>

#include "app/UiLanguage.h"
#include "base/Utf.h"
#include "desktop/Accessibility.h"
#include "screens/HostLogo.h"
#include "screens/PolicyText.h"

namespace oru::screens {
namespace {

constexpr float kMargin = 24.0f;
constexpr float kHeaderTop = 20.0f;
constexpr float kLogoSize = 56.0f;
constexpr float kLogoGap = 14.0f;
constexpr float kNameTop = 24.0f;
constexpr float kNameHeight = 30.0f;
constexpr float kTaglineHeight = 20.0f;
constexpr float kSectionGap = 16.0f;
constexpr float kButtonHeight = 36.0f;
constexpr float kButtonGap = 8.0f;
constexpr float kMinimumButtonWidth = 96.0f;
constexpr float kAreaGap = 12.0f;
constexpr float kAreaRadius = 10.0f;
constexpr float kAreaPad = 14.0f;
// The text keeps clear of the view's right edge, where it scrolls.
constexpr float kScrollGutter = 12.0f;
// Up and Down scroll the area by this much; Home and End go to its ends.
constexpr float kScrollStep = 48.0f;
constexpr float kScrollToEnd = 1e9f;
constexpr float kSelectedBorder = 1.5f;

// The documents are named the same in both languages, like the acknowledgments entry of the
// notification area's menu; only the way back follows the language.
constexpr const char* kProductName = "ORU Stream Host";
constexpr const char* kTagline = "Stream. Control. Connect.";
constexpr const char* kChangelogLabel = "Changelog";
constexpr const char* kPrivacyLabel = "Privacy Policy";
constexpr const char* kTermsLabel = "Terms";
constexpr const char* kSoftwareLabel = "Third-Party Software";
constexpr const char* kPrivacyTitle = "Privacy Policy";
constexpr const char* kTermsTitle = "Terms Statement";

constexpr std::string_view kChangelogIndonesian = "HOST_CHANGELOG_ID";
constexpr std::string_view kChangelogEnglish = "HOST_CHANGELOG_EN";
constexpr std::string_view kPolicies = "4590";
constexpr std::string_view kAcknowledgments = "4582";

// The quotes around a policy sit on lines of their own in its source: the line feeds they
// leave at the ends of the text are no part of what is shown.
std::string TrimLineFeeds(std::string text) {
    const std::size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
        return {};
    }
    text.erase(text.find_last_not_of('\n') + 1);
    text.erase(0, first);
    return text;
}

// Buttons at their own widths from left to right, on as many rows as `width` needs. Returns the
// height taken.
float PlaceButtonFlow(desktop::Scene& scene, std::span<const NodeId> buttons, float x, float y,
                      float width) {
    float at = x;
    float row = y;
    for (const NodeId button : buttons) {
        const float w =
            std::min(width, std::max(kMinimumButtonWidth, ButtonWidth(scene.At(button))));
        if (at > x && at + w > x + width) {
            at = x;
            row += kButtonHeight + kButtonGap;
        }
        Place(scene, button, {at, row, w, kButtonHeight});
        at += w + kButtonGap;
    }
    return row + kButtonHeight - y;
}

}  // namespace

desktop::SceneWindowOptions AboutWindowOptions() {
    return desktop::SceneWindowOptions{.className = "OruHostAbout",
                                       .title = "About ORU Stream Host",
                                       .width = 680,
                                       .height = 620,
                                       .minimumWidth = 520,
                                       .minimumHeight = 460,
                                       .flags = 0};
}

AboutUi::AboutUi(desktop::ShellRuntime& runtime, ResourceLookup resources)
    : runtime_(runtime), scene_(runtime.scene()), resources_(std::move(resources)) {
    Build();
    caption_ = std::make_unique<WindowCaption>(runtime_, CaptionOptions{.maximize = false});
    dialogs_ = std::make_unique<Dialogs>(runtime_);
    ShowPage(AboutPage::Changelog);
    auto& callbacks = scene_.callbacks();
    activated_.emplace(callbacks.activated, [this](NodeId node) { return OnActivated(node); });
    clientAreaChanged_.emplace(callbacks.clientAreaChanged, [this](SceneRect area) {
        Place(area);
        return false;
    });
}

AboutUi::~AboutUi() = default;

void AboutUi::Build() {
    const NodeId content = runtime_.content();
    nodes_.logo = scene_.AddNode(desktop::NodeKind::Panel, {}, {}, content);
    const std::optional<std::span<const std::uint8_t>> logo = resources_("HOST_LOGO");
    const std::shared_ptr<const desktop::SceneImage> image = logo ? HostLogoImage(*logo) : nullptr;
    scene_.SetImage(nodes_.logo, image);
    scene_.SetVisible(nodes_.logo, image != nullptr);
    nodes_.name = AddText(scene_, content, TextRole::Title);
    scene_.SetText(nodes_.name, kProductName);
    nodes_.tagline = AddText(scene_, content, TextRole::Tagline);
    scene_.SetText(nodes_.tagline, kTagline);

    const std::pair<NodeId*, const char*> buttons[] = {{&nodes_.changelog, kChangelogLabel},
                                                       {&nodes_.privacy, kPrivacyLabel},
                                                       {&nodes_.terms, kTermsLabel},
                                                       {&nodes_.software, kSoftwareLabel}};
    for (const auto& [node, label] : buttons) {
        *node = AddButton(scene_, content, kSecondaryLook);
        scene_.SetText(*node, label);
    }

    nodes_.area = scene_.AddNode(desktop::NodeKind::ScrollView, {}, {}, content);
    desktop::SceneStyle areaStyle;
    areaStyle.borderWidth = 1.0f;
    areaStyle.cornerRadius = kAreaRadius;
    scene_.SetStyle(nodes_.area, areaStyle);
    nodes_.text = AddText(scene_, nodes_.area, TextRole::Body);
    areaEnd_ = scene_.AddNode(desktop::NodeKind::Panel, {}, {}, nodes_.area);

    nodes_.back = AddButton(scene_, content, kPrimaryLook);
    texts_.Bind(scene_, nodes_.back, ShownText::Key("back"));
}

void AboutUi::ApplyTexts() {
    texts_.ApplyAll(scene_);
    if (page_ == AboutPage::Changelog) {
        // The same page in the other language: the reader stays where they were, as far as
        // the new text reaches.
        scene_.SetText(nodes_.text,
                       Document(IsIndonesianUi() ? kChangelogIndonesian : kChangelogEnglish));
    }
    dialogs_->ApplyTexts();
    Place(scene_.At(runtime_.root()).bounds);
}

std::optional<std::int64_t> AboutUi::PreviewEvent(const platform::WindowEvent& event) {
    const bool dialogOpen = dialogs_->messageOpen() || dialogs_->textDialogOpen();
    if (const auto* key = std::get_if<platform::KeyEvent>(&event)) {
        if (IsTab(*key)) {
            MoveFocus(scene_, (key->modifiers & platform::modifier::kShift) == 0);
            return 0;
        }
        if (!dialogOpen && ScrollArea(*key)) {
            return 0;
        }
    }
    return dialogs_->PreviewEvent(event);
}

// The area takes no focus, so the keys that read a page on are the window's own.
bool AboutUi::ScrollArea(const platform::KeyEvent& key) {
    if (!key.down || key.modifiers != 0) {
        return false;
    }
    const float scrolled = scene_.At(nodes_.area).scrollY;
    switch (key.key) {
        case platform::Key::Up:
            scene_.ScrollBy(nodes_.area, 0, -kScrollStep);
            return true;
        case platform::Key::Down:
            scene_.ScrollBy(nodes_.area, 0, kScrollStep);
            return true;
        case platform::Key::Home:
            scene_.ScrollBy(nodes_.area, 0, -scrolled);
            return true;
        case platform::Key::End:
            scene_.ScrollBy(nodes_.area, 0, kScrollToEnd);
            return true;
        default:
            return false;
    }
}

void AboutUi::ShowPage(AboutPage page) {
    page_ = page;
    const bool changelog = page == AboutPage::Changelog;
    scene_.SetText(nodes_.text, Document(changelog ? (IsIndonesianUi() ? kChangelogIndonesian
                                                                       : kChangelogEnglish)
                                                   : kAcknowledgments));
    // The page's button is marked, for the eye and for assistive technology.
    for (const NodeId button : {nodes_.changelog, nodes_.software}) {
        const bool shown = (button == nodes_.changelog) == changelog;
        desktop::SceneStyle style = ButtonStyle(kSecondaryLook, false);
        if (shown) {
            style.role = desktop::kSelectedButtonRole;
            style.borderWidth = kSelectedBorder;
            style.borderColor = kAccentColor;
        }
        scene_.SetStyle(button, style);
    }
    Place(scene_.At(runtime_.root()).bounds);
    // Another page starts at its top.
    scene_.ScrollBy(nodes_.area, 0, -scene_.At(nodes_.area).scrollY);
}

void AboutUi::ShowPrivacyPolicy() {
    dialogs_->ShowTextDialog(ShownText::Literal(kPrivacyTitle),
                             ShownText::Literal(TrimLineFeeds(
                                 ExtractPolicyText(Document(kPolicies), kPrivacyPolicyConstant))));
}

void AboutUi::ShowTermsStatement() {
    dialogs_->ShowTextDialog(ShownText::Literal(kTermsTitle),
                             ShownText::Literal(TrimLineFeeds(
                                 ExtractPolicyText(Document(kPolicies), kTermsStatementConstant))));
}

std::string AboutUi::Document(std::string_view name) const {
    const std::optional<std::span<const std::uint8_t>> found = resources_(name);
    if (!found) {
        return {};
    }
    std::string text(found->begin(), found->end());
    return IsValidUtf8(text) ? text : std::string();
}

bool AboutUi::OnActivated(NodeId node) {
    if (node == nodes_.changelog) {
        ShowPage(AboutPage::Changelog);
    } else if (node == nodes_.software) {
        ShowPage(AboutPage::ThirdPartySoftware);
    } else if (node == nodes_.privacy) {
        ShowPrivacyPolicy();
    } else if (node == nodes_.terms) {
        ShowTermsStatement();
    } else if (node == nodes_.back) {
        runtime_.RequestClose();
    } else {
        return false;
    }
    return true;
}

void AboutUi::Place(SceneRect area) {
    auto place = [this](NodeId n, SceneRect r) {
        screens::Place(scene_, n, {r.x, r.y, std::max(0.0f, r.width), std::max(0.0f, r.height)});
    };
    const float inner = std::max(0.0f, area.width - 2 * kMargin);

    // Header: the logo, and beside it (or in its place) the name over the tagline, clear of
    // the caption buttons.
    const bool logo = scene_.At(nodes_.logo).visible;
    place(nodes_.logo, {kMargin, kHeaderTop, kLogoSize, kLogoSize});
    const float nameX = logo ? kMargin + kLogoSize + kLogoGap : kMargin;
    const float nameWidth = area.width - nameX - kMargin - caption_->width();
    place(nodes_.name, {nameX, kNameTop, nameWidth, kNameHeight});
    place(nodes_.tagline, {nameX, kNameTop + kNameHeight, nameWidth, kTaglineHeight});

    const float buttonsY = kHeaderTop + kLogoSize + kSectionGap;
    const NodeId buttons[] = {nodes_.changelog, nodes_.privacy, nodes_.terms, nodes_.software};
    const float buttonsHeight = PlaceButtonFlow(scene_, buttons, kMargin, buttonsY, inner);

    // The way back in the bottom right corner; the area takes what is left between.
    const float backWidth =
        std::min(inner, std::max(kMinimumButtonWidth, ButtonWidth(scene_.At(nodes_.back))));
    const float backY = area.height - kMargin - kButtonHeight;
    place(nodes_.back, {area.width - kMargin - backWidth, backY, backWidth, kButtonHeight});

    const float areaY = buttonsY + buttonsHeight + kAreaGap;
    const SceneRect view{kMargin, areaY, inner, std::max(0.0f, backY - kSectionGap - areaY)};
    place(nodes_.area, view);
    const float textWidth = std::max(1.0f, inner - 2 * kAreaPad - kScrollGutter);
    const float textHeight = TextHeight(scene_.At(nodes_.text), textWidth);
    place(nodes_.text, {kMargin + kAreaPad, areaY + kAreaPad, textWidth, textHeight});
    place(areaEnd_, {kMargin, areaY + kAreaPad + textHeight + kAreaPad, 0, 0});
    // A wider window leaves less to scroll; the offset stays within the new extent.
    scene_.ScrollBy(nodes_.area, 0, 0);
}

}  // namespace oru::screens
