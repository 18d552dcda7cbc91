#pragma once

namespace oru::platform {

// Whether this session has a D-Bus session bus to talk to. Asking GLib or gdbus for one when
// there is none would make them try to start one through the X server.
bool HasSessionBus();

}  // namespace oru::platform
