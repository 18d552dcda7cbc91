/*
 * Maps a request's launchMode text to a profile key and the URL Steam should open. The three fixed
 * forms are tried in order, and a game's id is checked with IsSteamAppId.
 */
#include "base/LaunchMode.h"

#include "base/SteamAppId.h"

namespace oru {
namespace {

constexpr std::string_view kDesktop = "desktop";
constexpr std::string_view kBigPicture = "steam_big_picture";
constexpr std::string_view kGameProfile = "steam_game";
constexpr std::string_view kGamePrefix = "steam_game:";
constexpr std::string_view kBigPictureUrl = "steam://open/bigpicture";
constexpr std::string_view kGameUrlPrefix = "steam://rungameid/";

}  // namespace

std::optional<LaunchMode> ResolveLaunchMode(std::string_view text) {
    if (text.empty() || text == kDesktop) {
        return LaunchMode{std::string(kDesktop), {}};
    }
    if (text == kBigPicture) {
        return LaunchMode{std::string(kBigPicture), std::string(kBigPictureUrl)};
    }
    if (text.starts_with(kGamePrefix) && IsSteamAppId(text.substr(kGamePrefix.size()))) {
        return LaunchMode{
            std::string(kGameProfile),
            std::string(kGameUrlPrefix) + std::string(text.substr(kGamePrefix.size()))};
    }
    return std::nullopt;
}

}  // namespace oru
