#include "screens/ScreenParts.h"

#include <algorithm>
#include <cmath>

#include "desktop/SceneRenderer.h"

namespace oru::screens {
namespace {

constexpr std::int32_t kRegular = 400;
constexpr std::int32_t kSemiBold = 600;
constexpr float kButtonFont = 14.0f;
// The renderer draws a button's label inset by 4 px on each side; an icon sits 10 px in, is
// 20 px wide and keeps 8 px to the text, which ends 10 px before the right edge.
constexpr float kLabelInset = 4.0f;
constexpr float kIconLead = 10.0f + 20.0f + 8.0f;
constexpr float kIconTrail = 10.0f;
// Room around a plain label, and the extra space an icon button gets after its text.
constexpr float kPlainPadding = 16.0f;
constexpr float kIconPadding = 6.0f;
// Pango's rounding differs by a pixel between sizes; a label never ends up ellipsized by it.
constexpr float kRoundingSlack = 2.0f;
// A button showing only its glyph.
constexpr float kIconOnlyWidth = 40.0f;
// Between buttons of a row, and between rows when a row's buttons do not fit side by side.
constexpr float kButtonGap = 10.0f;
constexpr float kStackedGap = 6.0f;

struct RoleStyle {
    TextRole role;
    std::int32_t weight;
    float size;
    std::int32_t alignment;
};

constexpr RoleStyle kRoleStyles[] = {
    {TextRole::Title, kSemiBold, 22.0f, kAlignLeft},
    {TextRole::Tagline, kRegular, 14.0f, kAlignLeft},
    {TextRole::Heading, kSemiBold, 16.0f, kAlignTopLeft},
    {TextRole::Emphasis, kSemiBold, 14.0f, kAlignTopLeft},
    {TextRole::Body, kRegular, 14.0f, kAlignTopLeft},
    {TextRole::Note, kRegular, 13.0f, kAlignTopLeft},
};

}  // namespace

desktop::SceneStyle TextStyle(TextRole role) {
    const auto* found = std::find_if(std::begin(kRoleStyles), std::end(kRoleStyles),
                                     [role](const RoleStyle& s) { return s.role == role; });
    desktop::SceneStyle style;
    style.fontWeight = found->weight;
    style.fontSize = found->size;
    style.alignment = found->alignment;
    return style;
}

desktop::SceneStyle ButtonStyle(std::int32_t look, bool withIcon) {
    desktop::SceneStyle style;
    style.fontWeight = kSemiBold;
    style.fontSize = kButtonFont;
    style.alignment = withIcon ? kAlignLeft : desktop::kAlignCenter;
    style.secondaryStyle = look;
    return style;
}

NodeId AddText(desktop::Scene& scene, NodeId parent, TextRole role) {
    const NodeId node = scene.AddNode(desktop::NodeKind::Text, {}, {}, parent);
    scene.SetStyle(node, TextStyle(role));
    return node;
}

NodeId AddButton(desktop::Scene& scene, NodeId parent, std::int32_t look, std::string_view icon) {
    const NodeId node = scene.AddNode(desktop::NodeKind::Button, {}, {}, parent);
    scene.SetStyle(node, ButtonStyle(look, !icon.empty()));
    if (!icon.empty()) {
        scene.SetIcon(node, std::string(icon));
    }
    return node;
}

NodeId AddCard(desktop::Scene& scene, NodeId parent) {
    const NodeId node = scene.AddNode(desktop::NodeKind::Panel, {}, {}, parent);
    desktop::SceneStyle style;
    style.cornerRadius = kCardRadius;
    style.borderWidth = 1.0f;
    scene.SetStyle(node, style);
    return node;
}

NodeId AddRule(desktop::Scene& scene, NodeId parent) {
    const NodeId node = scene.AddNode(desktop::NodeKind::Panel, {}, {}, parent);
    desktop::SceneStyle style;
    style.borderWidth = 1.0f;
    scene.SetStyle(node, style);
    return node;
}

NodeId AddGlyph(desktop::Scene& scene, NodeId parent, std::string_view icon) {
    const NodeId node = scene.AddNode(desktop::NodeKind::Panel, {}, {}, parent);
    scene.SetIcon(node, std::string(icon));
    return node;
}

float ButtonWidth(const desktop::SceneNode& button) {
    desktop::SceneStyle style = button.style;
    // The renderer draws every button label at least semi-bold.
    style.fontWeight = std::max(style.fontWeight, kSemiBold);
    const float text = std::ceil(desktop::MeasureText(button.text, style).width) + kRoundingSlack;
    if (button.icon.empty()) {
        return text + 2 * kLabelInset + 2 * kPlainPadding;
    }
    if (button.text.empty()) {
        return kIconOnlyWidth;
    }
    return kIconLead + text + kIconTrail + kIconPadding;
}

float TextHeight(const desktop::SceneNode& text, float width) {
    return std::ceil(desktop::MeasureText(text.text, text.style, width).height);
}

float TextWidth(const desktop::SceneNode& text) {
    return std::ceil(desktop::MeasureText(text.text, text.style).width) + kRoundingSlack;
}

void ScrollWithin(desktop::Scene& scene, NodeId view, NodeId node, float margin) {
    const SceneRect target = scene.At(node).bounds;
    const desktop::SceneNode& scroller = scene.At(view);
    // Children's bounds are unscrolled: the view shows those between its top plus the offset
    // and its bottom plus the offset.
    const float highest = target.y - margin - scroller.bounds.y;
    const float lowest =
        target.y + target.height + margin - (scroller.bounds.y + scroller.bounds.height);
    const float offset = std::max(std::min(scroller.scrollY, highest), lowest);
    if (offset != scroller.scrollY) {
        scene.ScrollBy(view, 0, offset - scroller.scrollY);
    }
}

NodeId MoveFocus(desktop::Scene& scene, bool forward) {
    const NodeId start = scene.focus();
    NodeId next = scene.NextFocus(forward);
    // Each view is passed once at most; a scene of nothing but views ends where it began.
    for (std::size_t hops = 0; next != desktop::kNoNode && hops < scene.nodes().size(); ++hops) {
        if (scene.At(next).kind != desktop::NodeKind::ScrollView || next == start) {
            break;
        }
        next = scene.NextFocus(forward);
    }
    return next;
}

float PlaceButtonRow(desktop::Scene& scene, std::span<const NodeId> buttons, float x, float y,
                     float width, float height, float minimumWidth) {
    auto natural = [&](NodeId button) {
        return std::min(width, std::max(minimumWidth, ButtonWidth(scene.At(button))));
    };
    float needed = -kButtonGap;
    for (const NodeId button : buttons) {
        needed += natural(button) + kButtonGap;
    }
    if (needed <= width) {
        for (const NodeId button : buttons) {
            const float w = natural(button);
            Place(scene, button, {x, y, w, height});
            x += w + kButtonGap;
        }
        return height;
    }
    float at = y;
    for (const NodeId button : buttons) {
        Place(scene, button, {x, at, std::max(0.0f, width), height});
        at += height + kStackedGap;
    }
    return at - kStackedGap - y;
}

bool IsTab(const platform::KeyEvent& key) {
    return key.down && key.key == platform::Key::Tab &&
           (key.modifiers & (platform::modifier::kCtrl | platform::modifier::kAlt)) == 0;
}

void Place(desktop::Scene& scene, NodeId node, SceneRect bounds) {
    if (scene.At(node).bounds != bounds) {
        scene.SetBounds(node, bounds);
    }
}

}  // namespace oru::screens
