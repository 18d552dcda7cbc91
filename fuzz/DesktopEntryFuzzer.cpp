// Input: the text of a desktop entry, e.g.
//
//   [Desktop Entry]
//   Type=Application
//   Name=Text Editor
//   Exec=/usr/bin/gedit %U
//   StartupWMClass=Gedit
//
// Any user or package can drop such a file into the folders the Host reads when it lists the
// stream sources, so no text may crash the reading, and a name it finds is shown as it is.

#include <glib.h>

#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/DesktopSources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entry = oru::platform::ParseDesktopEntry(text);
    if (entry) {
        oru::fuzz::Check(!entry->name.empty(), "a found entry has a name");
        oru::fuzz::Check(g_utf8_validate(entry->name.data(),
                                         static_cast<gssize>(entry->name.size()), nullptr) != 0,
                         "the name is UTF-8");
        const oru::platform::ApplicationNames names({*entry});
        if (!entry->startupWmClass.empty()) {
            oru::fuzz::Check(names.Find("", entry->startupWmClass, "") == entry->name,
                             "the entry is found by its window class");
        }
    }
    return 0;
}
