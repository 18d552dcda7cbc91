/*
 * Keeps the user's settings as registry values under kSettingsKey, with every read and write going
 * straight through the registry interface. Strings travel as UTF-16 registry strings and 32-bit
 * numbers as four little-endian bytes. The Migrated reads fall back to an older config.json, read
 * it with the shared JSON field scan, and write a found value back so later reads stay in the
 * registry. The system lookups go through SettingsEnvironment's functions, and each of them is
 * checked for being empty before it is called.
 */
#include "app/SettingsStore.h"

#include <array>
#include <fstream>
#include <mutex>

#include "base/HostFolders.h"
#include "base/JsonFields.h"
#include "base/RandomGuid.h"
#include "base/Utf.h"
#include "platform/Autostart.h"
#include "platform/Folders.h"
#include "platform/Shell.h"
#include "platform/System.h"

namespace oru {
namespace {

constexpr std::string_view kLegacyFileName = "config.json";
// An old settings file is a few hundred bytes; a file beyond this is not one of ours.
constexpr std::uintmax_t kLargestLegacyFile = 64 * 1024 * 1024;
constexpr std::string_view kClientIdFallbackPrefix = "windows-";
constexpr std::string_view kUnknownComputer = "Windows PC";

// The process-wide client identifier and its one lock.
std::mutex g_clientIdMutex;
std::string g_clientId;

// A missing or unreadable file, or one over kLargestLegacyFile, gives std::nullopt, which
// LegacyLookup turns into "".
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > kLargestLegacyFile) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Trims to the bytes actually read, so a file that shrank after its size was taken yields only
    // what was there.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

SettingsEnvironment SettingsEnvironment::FromSystem() {
    return SettingsEnvironment{
        .legacyFolder = [] { return HostRoamingFolder(); },
        .executablePath = [] { return platform::ExecutablePath(); },
        .newGuidText = [] { return NewGuidText(); },
        .computerName = [] { return platform::ComputerName(); },
    };
}

SettingsStore::SettingsStore(platform::Registry& registry, SettingsEnvironment environment)
    : registry_(registry), environment_(std::move(environment)) {}

std::string SettingsStore::ReadString(std::string_view name, std::string_view fallback) {
    platform::RegValue value;
    // Fewer than two bytes hold not even one UTF-16 unit, so such a value reads as missing.
    if (registry_.QueryValue(kSettingsKey, name, value) != platform::kRegSuccess ||
        value.type != platform::kRegSz || value.data.size() < 2) {
        return std::string(fallback);
    }
    // A value that does not convert to UTF-8 also gives the fallback.
    auto text = Utf16ToUtf8(DecodeRegSz(value.data));
    return text ? *text : std::string(fallback);
}

void SettingsStore::WriteString(std::string_view name, std::string_view text) {
    auto wide = Utf8ToUtf16(text);
    if (!wide) {
        return;
    }
    registry_.SetValue(kSettingsKey, name, platform::kRegSz, EncodeRegSz(*wide));
}

std::uint32_t SettingsStore::ReadDword(std::string_view name, std::uint32_t fallback) {
    platform::RegValue value;
    if (registry_.QueryValue(kSettingsKey, name, value) != platform::kRegSuccess ||
        value.type != platform::kRegDword || value.data.size() != 4) {
        return fallback;
    }
    // Little-endian: the bytes {0x00, 0x01, 0x00, 0x00} read as 256.
    return static_cast<std::uint32_t>(value.data[0]) |
           (static_cast<std::uint32_t>(value.data[1]) << 8) |
           (static_cast<std::uint32_t>(value.data[2]) << 16) |
           (static_cast<std::uint32_t>(value.data[3]) << 24);
}

long SettingsStore::WriteDword(std::string_view name, std::uint32_t value) {
    const std::array<std::uint8_t, 4> data = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return registry_.SetValue(kSettingsKey, name, platform::kRegDword, data);
}

std::string SettingsStore::LegacyLookup(std::string_view legacyKey) {
    // With no folder function or no folder found, every legacy value counts as absent.
    auto folder = environment_.legacyFolder ? environment_.legacyFolder() : std::nullopt;
    if (!folder) {
        return {};
    }
    auto bytes = ReadWholeFile(*folder / kLegacyFileName);
    return bytes ? LegacyConfigValue(*bytes, legacyKey) : std::string();
}

std::string SettingsStore::ReadMigratedString(std::string_view name, std::string_view legacyKey) {
    std::string text = ReadString(name, "");
    // A stored empty string counts as missing, so such a name goes back to the legacy file on each
    // read.
    if (!text.empty()) {
        return text;
    }
    text = LegacyLookup(legacyKey);
    // A legacy text that is not UTF-8 cannot be carried over and counts as absent.
    if (text.empty() || !IsValidUtf8(text)) {
        return {};
    }
    WriteString(name, text);
    return text;
}

std::uint32_t SettingsStore::ReadMigratedDword(std::string_view name, std::string_view legacyKey) {
    const std::uint32_t stored = ReadDword(name, kAbsentDword);
    // kAbsentDword doubles as the missing marker: a stored 0xFFFFFFFF also falls through to the
    // legacy file.
    if (stored != kAbsentDword) {
        return stored;
    }
    auto number = LegacyConfigNumber(LegacyLookup(legacyKey));
    if (!number) {
        // Nothing is written here, so the next read looks at the legacy file again.
        return 0;
    }
    WriteDword(name, *number);
    return *number;
}

std::string SettingsStore::GetHostClientId() {
    // One lock around the whole decision, so two threads never create two identifiers.
    std::lock_guard guard(g_clientIdMutex);
    std::string id = ReadString("HostClientId", "");
    if (id.empty()) {
        auto guid = environment_.newGuidText ? environment_.newGuidText() : std::nullopt;
        if (guid) {
            id = *guid;
            WriteString("HostClientId", id);
        } else {
            // Not stored: the next call tries for a real identifier again.
            auto computer = environment_.computerName ? environment_.computerName() : std::nullopt;
            id = std::string(kClientIdFallbackPrefix) +
                 (computer ? *computer : std::string(kUnknownComputer));
        }
    }
    // Assigned and copied out while the lock is held, so the returned text is never half-written
    // by another thread.
    g_clientId = id;
    return g_clientId;
}

bool SettingsStore::IsStartWithWindows() {
    return platform::IsAutostartEntryPresent();
}

bool SettingsStore::SetStartWithWindows(bool on) {
    bool done = false;
    if (on) {
        auto path = environment_.executablePath ? environment_.executablePath() : std::nullopt;
        auto wide = path ? Utf8ToUtf16(path->string()) : std::nullopt;
        // The path must convert to UTF-16 and be 1 to kLongestExecutablePath units long; otherwise
        // done stays false and nothing is written.
        if (wide && !wide->empty() && wide->size() <= kLongestExecutablePath) {
            done = platform::WriteAutostartEntry(*path);
        }
    } else {
        done = platform::RemoveAutostartEntry();
    }
    // The choice is recorded only after the entry itself changed, so a failure leaves the earlier
    // record in place.
    if (done) {
        WriteDword("StartWithWindows", on ? 1 : 0);
    }
    return done;
}

bool SettingsStore::IsMinimizeToTray() {
    // A missing value reads as 1: minimizing to the tray is on unless a 0 is stored.
    return ReadDword("MinimizeToTray", 1) != 0;
}

bool SettingsStore::IsSteamInstalled() {
    return platform::HasUrlHandler("steam");
}

std::string LegacyConfigValue(std::string_view configBytes, std::string_view legacyKey) {
    // The old file is scanned exactly as every other JSON text the Host reads.
    return JsonFieldText(configBytes, legacyKey);
}

std::optional<std::uint32_t> LegacyConfigNumber(std::string_view value) {
    if (value == "true") {
        return 1;
    }
    if (value == "false") {
        return 0;
    }
    std::size_t at = 0;
    // Leading white space and one '+' are skipped; text after the digits is ignored, so " +1280px"
    // gives 1280, while "-5" has no digits and gives std::nullopt.
    while (at < value.size() && (IsBlank(value[at]) || value[at] == '\v' || value[at] == '\f')) {
        ++at;
    }
    if (at < value.size() && value[at] == '+') {
        ++at;
    }
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, ++digits) {
        number = number * 10 + static_cast<std::uint64_t>(value[at] - '0');
        // Checked after each digit, so the running number stays at most 4294967295 before the next
        // ×10 and cannot overflow 64 bits; "4294967296" fails at its last digit.
        if (number > kAbsentDword) {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

}  // namespace oru
