/*
 * Each test starts and ends by deleting the settings key and the Run entry, so it reads only what
 * it wrote. ReadRaw and WriteRaw go straight to the Win32 API under HKEY_CURRENT_USER and bypass
 * Registry and SettingsStore. This lets the tests check byte layouts: UTF-16LE text with its
 * terminator, little-endian DWORDs, and values of other types read as missing. The fixture builds
 * registry_, then environment_, then store_, which holds both.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "platform/Registry.h"

// The settings store on the registry of Windows itself, checked against what Windows reports
// when asked directly.
namespace oru {
namespace {

using platform::kRegDword;
using platform::kRegNotFound;
using platform::kRegSuccess;
using platform::kRegSz;

// The raw checks only test the store while this names the same key as kSettingsKey.
constexpr wchar_t kSettingsKeyWide[] = L"Software\\ORU Stream Host";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct RawValue {
    DWORD type = 0;
    std::vector<std::uint8_t> data;
};

// A value as Windows itself has it.
std::optional<RawValue> ReadRaw(const wchar_t* key, const wchar_t* name) {
    RawValue value;
    DWORD size = 0;
    // The first call passes no buffer and only learns the size. RRF_RT_ANY accepts every type, and
    // RRF_NOEXPAND leaves REG_EXPAND_SZ text as stored.
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &value.type,
                       nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.data.resize(size);
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &value.type,
                       value.data.data(), &size) != ERROR_SUCCESS) {
        // If the value grew between the two calls, this call fails and the value reads as missing.
        return std::nullopt;
    }
    // The second call reports the bytes it actually wrote, which may be fewer than first asked
    // for.
    value.data.resize(size);
    return value;
}

void WriteRaw(const wchar_t* name, DWORD type, const std::vector<std::uint8_t>& data) {
    // A failed ASSERT here returns from WriteRaw only; the calling test carries on.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKeyWide, name, type, data.data(),
                                static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
}

// Each unit is written low byte first, then two zero bytes. For example, u"5" gives {0x35, 0, 0,
// 0}, and a character outside the BMP takes two units.
std::vector<std::uint8_t> Utf16LeWithNul(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// A fixed program path makes the Run value's text known in advance (see
// StartWithWindowsIsTheRunValue).
SettingsEnvironment WithFixedExecutable() {
    auto environment = SettingsEnvironment::FromSystem();
    environment.executablePath = [] {
        return std::filesystem::path(L"C:\\Program Files\\ORU Stream Host\\host.exe");
    };
    return environment;
}

class RealRegistryTest : public ::testing::Test {
  protected:
    // The members are built before this body runs, so registry_ can already be used. Cleaning here
    // too removes anything a crashed earlier run left behind.
    RealRegistryTest() { Clean(); }
    ~RealRegistryTest() override { Clean(); }

    void Clean() {
        registry_.DeleteKeyTree(kSettingsKey);
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"ORU Stream Host");
    }

    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsEnvironment environment_ = WithFixedExecutable();
    SettingsStore store_{registry_, environment_};
};

TEST_F(RealRegistryTest, StringsAreUtf16WithTheirNul) {
    store_.WriteString("TvAddress", "192.168.1.40");
    store_.WriteString("CaptureWindowTitle", "Größe · 画面");
    store_.WriteString("Language", "");

    auto raw = ReadRaw(kSettingsKeyWide, L"TvAddress");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw->data, Utf16LeWithNul(u"192.168.1.40"));
    raw = ReadRaw(kSettingsKeyWide, L"CaptureWindowTitle");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->data, Utf16LeWithNul(u"Größe · 画面"));
    raw = ReadRaw(kSettingsKeyWide, L"Language");
    ASSERT_TRUE(raw);
    // Zero units of text leave only the two terminator bytes.
    EXPECT_EQ(raw->data, Utf16LeWithNul(u"")) << "an empty text is its NUL alone";

    // The name differs in case from the one written and still matches.
    EXPECT_EQ(store_.ReadString("tvaddress", "x"), "192.168.1.40") << "names ignore case";
    EXPECT_EQ(store_.ReadString("CaptureWindowTitle", "x"), "Größe · 画面");
    EXPECT_EQ(store_.ReadString("Language", "auto"), "");
    EXPECT_EQ(store_.ReadString("Missing", "auto"), "auto");
}

TEST_F(RealRegistryTest, DwordsAreFourLittleEndianBytes) {
    EXPECT_EQ(store_.WriteDword("ShowCursor", 0x01020304), kRegSuccess);
    auto raw = ReadRaw(kSettingsKeyWide, L"ShowCursor");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_DWORD));
    // 0x01020304 is stored lowest byte first: 04 03 02 01.
    EXPECT_EQ(raw->data, (std::vector<std::uint8_t>{4, 3, 2, 1}));

    // A value another program wrote reads back the same way.
    const DWORD written = 0xFFFFFFFE;
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKeyWide, L"MinimizeToTray", REG_DWORD,
                                &written, sizeof(written)),
              ERROR_SUCCESS);
    EXPECT_EQ(store_.ReadDword("MinimizeToTray", 0), 0xFFFFFFFEU);
    // 0xFFFFFFFE is neither 0 nor 1 and still reads as on.
    EXPECT_TRUE(store_.IsMinimizeToTray());
}

TEST_F(RealRegistryTest, ValuesOfAnotherTypeReadAsMissing) {
    struct Case {
        const wchar_t* wideName;
        const char* name;
        DWORD type;
        std::vector<std::uint8_t> data;
    };
    // ShortText is REG_SZ with a single byte, too short even for a UTF-16 terminator.
    const Case cases[] = {
        {L"DwordAsText", "DwordAsText", REG_DWORD, {1, 0, 0, 0}},
        {L"TextAsDword", "TextAsDword", REG_SZ, Utf16LeWithNul(u"5")},
        {L"Expandable", "Expandable", REG_EXPAND_SZ, Utf16LeWithNul(u"%TEMP%")},
        {L"Binary", "Binary", REG_BINARY, {5, 0, 0, 0}},
        {L"Qword", "Qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
        {L"ShortText", "ShortText", REG_SZ, {0x41}},
    };
    for (const auto& c : cases) {
        WriteRaw(c.wideName, c.type, c.data);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type != REG_SZ || c.data.size() < 2) {
            EXPECT_EQ(store_.ReadString(c.name, "fallback"), "fallback");
        }
        if (c.type != REG_DWORD) {
            EXPECT_EQ(store_.ReadDword(c.name, 42), 42U);
        }
    }
    EXPECT_EQ(store_.ReadString("TextAsDword", "fallback"), "5");
    EXPECT_EQ(store_.ReadDword("DwordAsText", 42), 1U);
}

TEST_F(RealRegistryTest, KeysAndValuesAreManagedOnTheRealHive) {
    // The key sits under the settings key, so Clean removes it. Both the key name and the value
    // name test non-ASCII text and spaces.
    const std::string sub = std::string(kSettingsKey) + "\\Receivers\\Kamar Tidur";
    const std::vector<std::uint8_t> one = {1, 0, 0, 0};
    EXPECT_FALSE(registry_.KeyExists(sub));
    ASSERT_EQ(registry_.SetValue(sub, "Größe", kRegDword, one), kRegSuccess);
    // An empty name is the key's default value, and ValueNames lists it as "".
    ASSERT_EQ(registry_.SetValue(sub, "", kRegSz, Utf16LeWithNul(u"default")), kRegSuccess);
    EXPECT_TRUE(registry_.KeyExists(sub));

    auto names = registry_.ValueNames(sub);
    // Sorted so the comparison does not depend on the order the names come back in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "Größe"}));

    platform::RegValue value;
    // A lowercase query finds the value, so case folding covers ö as well as ASCII.
    EXPECT_EQ(registry_.QueryValue(sub, "größe", value), kRegSuccess);
    EXPECT_EQ(value.type, kRegDword);
    EXPECT_EQ(value.data, one);

    EXPECT_EQ(registry_.DeleteValue(sub, "Größe"), kRegSuccess);
    EXPECT_EQ(registry_.DeleteValue(sub, "Größe"), kRegNotFound);
    EXPECT_EQ(registry_.QueryValue(sub, "Größe", value), kRegNotFound);

    // Deleting the tree takes Receivers and everything below it, but leaves its parent in place.
    EXPECT_EQ(registry_.DeleteKeyTree(std::string(kSettingsKey) + "\\Receivers"), kRegSuccess);
    EXPECT_FALSE(registry_.KeyExists(sub));
    EXPECT_TRUE(registry_.KeyExists(kSettingsKey));
    // A missing key reads as not found, and its list of value names is empty.
    EXPECT_EQ(registry_.QueryValue("Software\\ORU Missing", "x", value), kRegNotFound);
    EXPECT_TRUE(registry_.ValueNames("Software\\ORU Missing").empty());
}

TEST_F(RealRegistryTest, StartWithWindowsIsTheRunValue) {
    EXPECT_FALSE(store_.IsStartWithWindows());
    // Turning this on writes the quoted program path followed by --tray, and records 1 under
    // StartWithWindows.
    ASSERT_TRUE(store_.SetStartWithWindows(true));
    auto raw = ReadRaw(kRunKey, L"ORU Stream Host");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw->data,
              Utf16LeWithNul(u"\"C:\\Program Files\\ORU Stream Host\\host.exe\" --tray"));
    EXPECT_TRUE(store_.IsStartWithWindows());
    EXPECT_EQ(store_.ReadDword("StartWithWindows", 9), 1U);

    ASSERT_TRUE(store_.SetStartWithWindows(false));
    EXPECT_FALSE(ReadRaw(kRunKey, L"ORU Stream Host"));
    EXPECT_FALSE(store_.IsStartWithWindows());
    EXPECT_EQ(store_.ReadDword("StartWithWindows", 9), 0U);
    EXPECT_TRUE(store_.SetStartWithWindows(false)) << "removing a missing entry succeeds";

    // Fewer than three stored bytes is no entry, nor is a value of another type.
    // (The system adds a terminator it finds just past the counted bytes, so none follows.)
    const wchar_t shortEntry[] = L"xy";
    // Two bytes hold the one unit for x and no terminator.
    ASSERT_EQ(
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"ORU Stream Host", REG_SZ, shortEntry, 2),
        ERROR_SUCCESS);
    EXPECT_FALSE(store_.IsStartWithWindows());
    const DWORD number = 1234;
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"ORU Stream Host", REG_DWORD, &number,
                                sizeof(number)),
              ERROR_SUCCESS);
    EXPECT_FALSE(store_.IsStartWithWindows());
}

TEST_F(RealRegistryTest, ClientIdIsCreatedOnceAndKept) {
    // The first call creates an id in braced, uppercase GUID form and stores it as REG_SZ. A
    // second store over the same registry reads it back instead of making a new one.
    const std::string id = store_.GetHostClientId();
    EXPECT_TRUE(
        std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
        << id;
    auto raw = ReadRaw(kSettingsKeyWide, L"HostClientId");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
    SettingsStore again(registry_, environment_);
    EXPECT_EQ(again.GetHostClientId(), id);
}

}  // namespace
}  // namespace oru
