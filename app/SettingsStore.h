#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Registry.h"

namespace oru {

inline constexpr std::string_view kSettingsKey = "Software\\ORU Stream Host";
inline constexpr std::uint32_t kAbsentDword = 0xFFFFFFFF;

// Shown by the caller when SetStartWithWindows fails.
inline constexpr std::string_view kStartWithWindowsFailure =
    "Could not update Start with Windows for this account.";

// The longest executable path the start entry takes, in UTF-16 code units.
inline constexpr std::size_t kLongestExecutablePath = 32767;

// What the store asks of the system; tests replace single parts.
struct SettingsEnvironment {
    // RoamingAppData / "ORU Stream Host", where an older Host kept "config.json".
    std::function<std::optional<std::filesystem::path>()> legacyFolder;
    std::function<std::optional<std::filesystem::path>()> executablePath;
    std::function<std::optional<std::string>()> newGuidText;
    std::function<std::optional<std::string>()> computerName;

    static SettingsEnvironment FromSystem();
};

// The user's preferences, as named values under kSettingsKey. There is no copy in memory:
// every read goes to the registry, every write is committed at once, so a change is seen
// by the next read anywhere. No operation throws.
class SettingsStore {
  public:
    explicit SettingsStore(platform::Registry& registry,
                           SettingsEnvironment environment = SettingsEnvironment::FromSystem());

    platform::Registry& registry() { return registry_; }

    // The string value, or `fallback` when it is missing, of another type or shorter than
    // one character. A present empty string reads as "". The text stops at the first NUL.
    std::string ReadString(std::string_view name, std::string_view fallback);
    void WriteString(std::string_view name, std::string_view text);

    std::uint32_t ReadDword(std::string_view name, std::uint32_t fallback);
    long WriteDword(std::string_view name, std::uint32_t value);

    // Values an older Host kept in "config.json": the registry first, then the legacy file,
    // whose value is copied into the registry (a one-way migration on first read).
    std::string ReadMigratedString(std::string_view name, std::string_view legacyKey);
    std::uint32_t ReadMigratedDword(std::string_view name, std::string_view legacyKey);

    // The stable identifier of this Host; created on first use and kept in "HostClientId".
    std::string GetHostClientId();

    bool IsStartWithWindows();
    // Writes or removes the start entry and records the choice in "StartWithWindows";
    // false on failure (the caller shows kStartWithWindowsFailure).
    bool SetStartWithWindows(bool on);

    bool IsMinimizeToTray();
    bool IsSteamInstalled();

  private:
    std::string LegacyLookup(std::string_view legacyKey);

    platform::Registry& registry_;
    SettingsEnvironment environment_;
};

// The value of `legacyKey` in the bytes of an old "config.json", found by a plain text
// scan (the old writer produced flat JSON). "" when the key or its value is missing.
// A sample of such a file:
//
//   {"tv_address":"192.168.1.40","access_code":"K7QX","capture_region_width":1280}
std::string LegacyConfigValue(std::string_view configBytes, std::string_view legacyKey);

// The legacy value as a number: "true" 1, "false" 0, else the leading decimal digits;
// std::nullopt for an empty text, a text without leading digits or one out of range.
std::optional<std::uint32_t> LegacyConfigNumber(std::string_view value);

}  // namespace oru
