// Input: the first line is the key, the rest is the text of a Steam file, e.g.
//
//   name
//   "AppState"
//   {
//   	"appid"		"570"
//   	"name"		"Dota 2"
//   }
//
// Steam's files are the user's files, and a receiver's games request makes the Host read every
// manifest, so no text may crash the scan, and what it finds must come from one line. The
// same input also serves as Steam's registry file, read for the installation folder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/VdfText.h"

namespace {

using oru::fuzz::Check;

// A token as Steam writes it: quoted, with backslashes and quotes escaped.
std::string Quoted(std::string_view text) {
    std::string token = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            token += '\\';
        }
        token += c;
    }
    return token + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string_view key = input.substr(0, lineEnd);
    const std::string_view text =
        lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);

    const std::string value = oru::platform::FindVdfValue(text, key);
    Check(value.find('\n') == std::string::npos, "a value comes from one line");
    Check(value.size() <= text.size(), "unescaping never grows the text");
    Check(oru::platform::FindVdfValue("{\n" + std::string(text) + "\n}", key) == value,
          "braces around the text change nothing");

    // Whatever the text holds, a pair written before it is the first match and reads back.
    std::string written(text);
    std::erase(written, '\n');
    const std::string pair = "\t" + Quoted(key) + "\t\t" + Quoted(written) + "\r\n";
    Check(oru::platform::FindVdfValue(pair + std::string(text), key) == written,
          "an escaped pair reads back unchanged");

    // Steam's registry file goes through the same scan, narrowed to the user's Steam key.
    Check(oru::platform::FindSteamPath(text).find('\n') == std::string::npos,
          "the path is one line");
    const std::string registry =
        "\"Registry\"\n{\n\"HKCU\"\n{\n\"Software\"\n{\n\"Valve\"\n{\n\"Steam\"\n{\n\"Apps\"\n{\n}"
        "\n" +
        ("\"SteamPath\"\t\t" + Quoted(written) + "\n}\n}\n}\n}\n}\n");
    Check(oru::platform::FindSteamPath(registry + std::string(text)) == written,
          "the Steam key's path reads back whatever follows it");
    return 0;
}
