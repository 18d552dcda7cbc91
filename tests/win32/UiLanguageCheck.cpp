// Exits 0 when the user interface language is what the argument says ("indonesian" or
// "other"), 1 when it is not, 2 on a wrong argument.
#include <cstdio>
#include <string_view>

#include "platform/System.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string_view expected = argv[1];
    if (expected != "indonesian" && expected != "other") {
        return 2;
    }
    const bool indonesian = oru::platform::IsSystemUiIndonesian();
    std::printf("user interface language: %s\n", indonesian ? "indonesian" : "other");
    return (expected == "indonesian") == indonesian ? 0 : 1;
}
