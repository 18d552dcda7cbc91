/*
 * Keeps the language preference in one atomic shared across threads. Settings text maps to and
 * from it, and IsIndonesianUi resolves automatic mode against the desktop language on every call.
 */
#include "app/UiLanguage.h"

#include <atomic>

#include "platform/System.h"

namespace oru {
namespace {

// Starts as automatic until a stored setting is applied through ExchangeUiLanguage.
std::atomic<std::uint32_t> g_uiLanguage{kUiLanguageAuto};

}  // namespace

std::uint32_t LoadUiLanguage() noexcept {
    return g_uiLanguage.load();
}

std::uint32_t ExchangeUiLanguage(std::uint32_t preference) noexcept {
    return g_uiLanguage.exchange(preference);
}

std::uint32_t UiLanguageFromSetting(std::string_view setting) noexcept {
    if (setting == "id") {
        return kUiLanguageIndonesian;
    }
    if (setting == "en") {
        return kUiLanguageEnglish;
    }
    return kUiLanguageAuto;
}

std::string_view UiLanguageSetting(std::uint32_t preference) noexcept {
    switch (preference) {
        case kUiLanguageIndonesian:
            return "id";
        case kUiLanguageEnglish:
            return "en";
        default:
            return "auto";
    }
}

bool IsIndonesianUi() noexcept {
    switch (LoadUiLanguage()) {
        case kUiLanguageIndonesian:
            return true;
        case kUiLanguageAuto:
            // The desktop language is asked on each call, so nothing about it is cached here.
            return platform::IsSystemUiIndonesian();
        default:
            return false;
    }
}

}  // namespace oru
