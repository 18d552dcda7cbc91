// Writes and reads back a run of settings in its own process, to show that settings
// written by two processes at once are all kept. Usage: settings_writer_child PREFIX COUNT
// Exit code 0 when every value read back as written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/SettingsStore.h"
#include "platform/Registry.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: settings_writer_child PREFIX COUNT\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const int count = std::atoi(argv[2]);
    oru::platform::Registry registry(oru::platform::Registry::DefaultDatabasePath());
    oru::SettingsStore settings(registry);
    int failures = 0;
    for (int index = 0; index < count; ++index) {
        const std::string name = prefix + std::to_string(index);
        settings.WriteString(name, "text " + name);
        settings.WriteDword(name + "_n", static_cast<std::uint32_t>(index));
        if (settings.ReadString(name, "") != "text " + name ||
            settings.ReadDword(name + "_n", 0xFFFFFFFF) != static_cast<std::uint32_t>(index)) {
            ++failures;
        }
    }
    std::printf("%d\n", failures);
    return failures == 0 ? 0 : 1;
}
