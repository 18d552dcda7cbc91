#pragma once

#include <string>
#include <string_view>
#include <vector>

// Steam keeps its files in a key/value text format of its own, e.g. a game manifest
// "steamapps/appmanifest_570.acf":
//
//   "AppState"
//   {
//   	"appid"		"570"
//   	"name"		"Dota 2"
//   }
//
// A full parser of the nested format is not needed: every value the Host wants sits on a line
// of its own as a pair of quoted tokens, so one line scan serves every file. The scan is the
// same on every system; only where Steam keeps its files differs.
namespace oru::platform {

// The value of the first line of a Steam key/value text that holds exactly the two quoted
// tokens `key` and the value; "" when there is none. A line scan: nesting is ignored.
std::string FindVdfValue(std::string_view text, std::string_view key);

// The values of every such line, in the order of the text.
std::vector<std::string> FindVdfValues(std::string_view text, std::string_view key);

// The value "SteamPath" of the key HKCU/Software/Valve/Steam in the text of the registry
// file Steam keeps where the system has no registry; "" when the key has no such value.
std::string FindSteamPath(std::string_view registry);

}  // namespace oru::platform
