#pragma once

#include <memory>

#include "app/HostApplication.h"
#include "desktop/ShellRuntime.h"

// The Host's windows besides the main one are made the same way by each feature's side of the
// application.
namespace oru {

// A window of the scene toolkit, made hidden: it shows once its screen is built. nullptr when
// the window system gives none.
std::unique_ptr<desktop::ShellRuntime> CreateHiddenRuntime(
    const HostEnvironment& environment, const desktop::SceneWindowOptions& options);

// Shows the window, restored, above the others.
void ShowInFront(desktop::ShellRuntime& runtime);

}  // namespace oru
