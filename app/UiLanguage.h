#pragma once

#include <cstdint>
#include <string_view>

// The process-wide language preference, read by every text lookup.
namespace oru {

inline constexpr std::uint32_t kUiLanguageAuto = 0;
inline constexpr std::uint32_t kUiLanguageIndonesian = 1;
inline constexpr std::uint32_t kUiLanguageEnglish = 2;

std::uint32_t LoadUiLanguage() noexcept;
// Sets the preference and returns the one it replaces.
std::uint32_t ExchangeUiLanguage(std::uint32_t preference) noexcept;

// The stored setting "Language": exactly "id" or "en"; anything else means automatic.
std::uint32_t UiLanguageFromSetting(std::string_view setting) noexcept;
// "auto", "id" or "en" for a preference (anything unknown stores as "auto").
std::string_view UiLanguageSetting(std::uint32_t preference) noexcept;

// Whether texts currently come in Indonesian: preference 1; preference 0 when the desktop
// language is Indonesian; English otherwise, also for values out of range.
bool IsIndonesianUi() noexcept;

}  // namespace oru
