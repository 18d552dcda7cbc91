/*
 * Adds minimize, an optional maximize and close buttons to a shell window's content and keeps them
 * in its top-right corner. The constructor creates the buttons, places them once against the
 * root's bounds, then subscribes to the scene's activation, caption double-click and client-area
 * callbacks; each subscription is held in a member, so it lasts as long as the caption. Place lays
 * the buttons out from right to left and keeps the maximize icon and label in step with the
 * window's state.
 */
#include "screens/WindowCaption.h"

#include <string>

#include "desktop/Accessibility.h"
#include "screens/Icons.h"

namespace oru::screens {
namespace {

constexpr float kButtonWidth = 40.0f;
constexpr float kButtonHeight = 30.0f;
constexpr float kButtonGap = 2.0f;
constexpr float kEdge = 6.0f;
constexpr float kButtonRadius = 6.0f;

NodeId AddCaptionButton(desktop::Scene& scene, NodeId parent, std::string_view icon,
                        desktop::CaptionButton name) {
    // The accessible label comes from CaptionButtonName, so assistive technology reads the
    // button's name instead of its icon.
    const NodeId node = AddButton(scene, parent, kQuietLook, icon);
    desktop::SceneStyle style = scene.At(node).style;
    style.cornerRadius = kButtonRadius;
    scene.SetStyle(node, style);
    scene.SetAccessibleLabel(node, std::string(desktop::CaptionButtonName(name)));
    return node;
}

}  // namespace

WindowCaption::WindowCaption(desktop::ShellRuntime& runtime, CaptionOptions options)
    : runtime_(runtime), scene_(runtime.scene()) {
    const NodeId parent = runtime.content();
    minimize_ =
        AddCaptionButton(scene_, parent, icons::kMinimize, desktop::CaptionButton::Minimize);
    if (options.maximize) {
        maximize_ =
            AddCaptionButton(scene_, parent, icons::kMaximize, desktop::CaptionButton::Maximize);
    }
    close_ = AddCaptionButton(scene_, parent, icons::kClose, desktop::CaptionButton::Close);
    Place(scene_.At(runtime.root()).bounds);

    auto& callbacks = scene_.callbacks();
    // OnActivated's result is passed back: false for any node that is not a caption button.
    activated_.emplace(callbacks.activated, [this](NodeId node) { return OnActivated(node); });
    if (options.maximize) {
        // Registered only when the window has a maximize button.
        captionDoubleClicked_.emplace(callbacks.captionDoubleClicked, [this](NodeId) {
            ToggleMaximized();
            return true;
        });
    }
    // Places the buttons again on every change of the client area; the handler always returns
    // false.
    clientAreaChanged_.emplace(callbacks.clientAreaChanged, [this](SceneRect area) {
        Place(area);
        return false;
    });
}

float WindowCaption::width() const {
    // With maximize: 6 + 3 × 40 + 2 × 2 = 130; without: 6 + 2 × 40 + 2 = 88.
    const float buttons = maximize_ != desktop::kNoNode ? 3.0f : 2.0f;
    return kEdge + buttons * kButtonWidth + (buttons - 1) * kButtonGap;
}

void WindowCaption::Place(SceneRect area) {
    float x = area.x + area.width - kEdge - kButtonWidth;
    // Close goes rightmost, then maximize, then minimize; a missing maximize is skipped without
    // leaving a gap.
    for (const NodeId node : {close_, maximize_, minimize_}) {
        if (node == desktop::kNoNode) {
            continue;
        }
        screens::Place(scene_, node, {x, area.y + kEdge, kButtonWidth, kButtonHeight});
        x -= kButtonWidth + kButtonGap;
    }
    if (maximize_ != desktop::kNoNode) {
        const bool maximized = runtime_.window().IsMaximized();
        const std::string_view icon = maximized ? icons::kRestore : icons::kMaximize;
        // Icon and label are set only when the state changed, not on every placement.
        if (scene_.At(maximize_).icon != icon) {
            scene_.SetIcon(maximize_, std::string(icon));
            scene_.SetAccessibleLabel(maximize_,
                                      std::string(desktop::CaptionButtonName(
                                          maximized ? desktop::CaptionButton::Restore
                                                    : desktop::CaptionButton::Maximize)));
        }
    }
}

bool WindowCaption::OnActivated(NodeId node) {
    if (node == minimize_) {
        runtime_.window().Minimize();
    } else if (node == maximize_ && node != desktop::kNoNode) {
        ToggleMaximized();
    } else if (node == close_) {
        // Exactly what the window manager's close does: the application decides (hide to the
        // notification area, or exit). It hears of it inside this press, so it must not
        // destroy the runtime there.
        runtime_.RequestClose();
    } else {
        return false;
    }
    return true;
}

void WindowCaption::ToggleMaximized() {
    if (runtime_.window().IsMaximized()) {
        runtime_.window().Restore();
    } else {
        runtime_.window().Maximize();
    }
}

}  // namespace oru::screens
