/*
 * Reports whether a D-Bus session bus is reachable: either DBUS_SESSION_BUS_ADDRESS is set and
 * non-empty, or a "bus" entry exists under a non-empty XDG_RUNTIME_DIR.
 */
#include "platform/posix/SessionBus.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace oru::platform {

bool HasSessionBus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The error_code overload of exists makes a filesystem failure count as no bus instead of
    // throwing.
    std::error_code error;
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

}  // namespace oru::platform
