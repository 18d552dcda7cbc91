#pragma once

#include "desktop/Accessibility.h"
#include "desktop/Scene.h"
#include "platform/AccessibilityBridge.h"

// The accessibility model of a window in the form the platform's bridge publishes, and what
// assistive technology asks of a window carried out on its scene.
namespace oru::desktop {

// What the window runtime adds to the model: where the window is and whether it has the
// keyboard.
struct AccessibleWindowPlacement {
    float scale = 1.0f;  // device pixels per device-independent pixel
    platform::PixelPoint screenPosition;
    bool focused = false;
};

platform::AccessibleRole AccessibleRoleOf(const Scene& scene, const SceneNode& node);

// The window and every node of its scene, parents before children.
platform::AccessibleWindowSnapshot AccessibleSnapshot(const Scene& scene,
                                                      const AccessibleWindow& window,
                                                      const AccessibleWindowPlacement& placement);

// Does what the user's own input would: a click is what Enter or Space does on the button, a
// text edit what typing does (the screen hears it as typed), a value what a slider drag that
// ends there does. Nothing happens, and false comes back, when the node is gone, is not of the
// kind the request needs, or takes no input now (hidden, disabled or behind a modal sheet).
bool ApplyAccessibleRequest(Scene& scene, const platform::AccessibleRequest& request);

}  // namespace oru::desktop
