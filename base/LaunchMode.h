#pragma once

#include <optional>
#include <string>
#include <string_view>

// The three ways a receiver may ask for a stream: the plain desktop, Steam Big Picture, or
// one Steam game ("steam_game:570").
namespace oru {

struct LaunchMode {
    // "desktop", "steam_big_picture" or "steam_game": the key of the application profile.
    std::string profileKey;
    // What Steam is asked to open; "" for the desktop.
    std::string url;
};

// The mode named by a request's "launchMode"; an empty text is the desktop. std::nullopt for
// anything else, including a game id with a leading zero or above 4294967295.
std::optional<LaunchMode> ResolveLaunchMode(std::string_view text);

}  // namespace oru
