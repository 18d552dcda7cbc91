#pragma once

namespace oru::platform {

// Whether this user may create virtual input devices: the kernel's uinput device opens for
// writing. Nothing is created.
bool UinputWritable();

}  // namespace oru::platform
