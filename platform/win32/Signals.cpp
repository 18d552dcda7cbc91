#include "platform/Signals.h"

// The end-of-session watch (console control events and WM_ENDSESSION) is still Linux-only.
namespace oru::platform {

void IgnoreBrokenPipes() {
    // Windows raises no signal for a write to a closed socket; the write fails by itself.
}

}  // namespace oru::platform
