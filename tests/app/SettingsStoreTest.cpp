/*
 * Tests the settings store against a test registry hive: value encoding and fallbacks, one-time
 * migration from a legacy JSON config, the client identifier, the autostart entry, and a damaged
 * hive or concurrent writers. The fixture owns the registry, the environment hooks and a store
 * that is built on first use. Tests therefore change environment_ or executable_ before the first
 * store() call, or reset store_ to rebuild it. Put and Has work on the registry directly, so tests
 * can plant raw typed bytes and check presence without the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "app/SettingsStore.h"
#include "platform/Autostart.h"
#include "platform/Process.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

using namespace std::literals;
using platform::kRegDword;
using platform::kRegSz;

// Encodes text as little-endian UTF-16, low byte first, so u"A" becomes 0x41 0x00. With terminate
// set, two zero bytes follow, which is the form test StringsAndNumbersRoundTrip expects of a
// stored string.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text, bool terminate = true) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminate) {
        bytes.insert(bytes.end(), {0, 0});
    }
    return bytes;
}

class SettingsStoreTest : public ::testing::Test {
  protected:
    SettingsStoreTest() {
        environment_ = SettingsEnvironment::FromSystem();
        // The lambda captures this and reads executable_ on every call, so a case can change the
        // path after the store already exists.
        environment_.executablePath = [this] { return executable_; };
    }

    // Builds the store on the first call. A test that alters environment_ must do so before this
    // call, or after store_.reset().
    SettingsStore& store() {
        if (!store_) {
            store_.emplace(registry_, environment_);
        }
        return *store_;
    }

    // An ASSERT_EQ failure here only returns from Put; the calling test keeps running.
    void Put(std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data) {
        ASSERT_EQ(registry_.SetValue(kSettingsKey, name, type, data), platform::kRegSuccess);
    }

    bool Has(std::string_view name) {
        platform::RegValue value;
        return registry_.QueryValue(kSettingsKey, name, value) == platform::kRegSuccess;
    }

    std::filesystem::path LegacyFile() const {
        return folders_.config() / "ORU Stream Host" / "config.json";
    }

    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsEnvironment environment_;
    std::optional<std::filesystem::path> executable_ = "/opt/oru/oru-stream-host";
    std::optional<SettingsStore> store_;
};

TEST_F(SettingsStoreTest, StringsAndNumbersRoundTrip) {
    store().WriteString("TvAddress", "192.168.1.40");
    store().WriteString("CaptureWindowTitle", "Größe · 画面");
    EXPECT_EQ(store().WriteDword("ShowCursor", 7), platform::kRegSuccess);
    EXPECT_EQ(store().ReadString("TvAddress", "x"), "192.168.1.40");
    // The lowercase name finds the value written as CaptureWindowTitle, so name matching ignores
    // case.
    EXPECT_EQ(store().ReadString("capturewindowtitle", "x"), "Größe · 画面");
    EXPECT_EQ(store().ReadDword("ShowCursor", 0), 7U);

    platform::RegValue raw;
    ASSERT_EQ(registry_.QueryValue(kSettingsKey, "TvAddress", raw), platform::kRegSuccess);
    EXPECT_EQ(raw.type, kRegSz);
    EXPECT_EQ(raw.data.size(), 2 * 12 + 2U) << "UTF-16 with its terminating NUL";
}

TEST_F(SettingsStoreTest, ReadsFallBackOnMissingShortOrMistypedValues) {
    Put("Language", kRegSz, Utf16Bytes(u""));
    Put("ShortString", kRegSz, {0x41});
    Put("DwordAsString", kRegDword, {1, 0, 0, 0});
    Put("StringAsDword", kRegSz, Utf16Bytes(u"5"));
    Put("WideDword", kRegDword, {1, 0, 0, 0, 0, 0, 0, 0});
    // The sv suffix keeps the embedded NUL, so five units are stored. A plain literal would end
    // the view at the NUL.
    Put("NulInside", kRegSz, Utf16Bytes(u"ab\0cd"sv));
    Put("NoTerminator", kRegSz, Utf16Bytes(u"abc", false));
    Put("LoneSurrogate", kRegSz, Utf16Bytes(u"a\xD800"));

    EXPECT_EQ(store().ReadString("Language", "auto"), "") << "present but empty is not absent";
    EXPECT_EQ(store().ReadString("Missing", "auto"), "auto");
    // One byte cannot hold a UTF-16 unit, so the default is returned. A type mismatch, or a DWORD
    // that is 8 bytes wide, also gives the default.
    EXPECT_EQ(store().ReadString("ShortString", "def"), "def");
    EXPECT_EQ(store().ReadString("DwordAsString", "def"), "def");
    EXPECT_EQ(store().ReadDword("StringAsDword", 42), 42U);
    EXPECT_EQ(store().ReadDword("WideDword", 42), 42U);
    // Reading stops at the first NUL and accepts a missing terminator. An unpaired high surrogate
    // makes the whole value fall back to the default.
    EXPECT_EQ(store().ReadString("NulInside", "def"), "ab");
    EXPECT_EQ(store().ReadString("NoTerminator", "def"), "abc");
    EXPECT_EQ(store().ReadString("LoneSurrogate", "def"), "def");
}

TEST_F(SettingsStoreTest, MinimizeToTrayIsOnUnlessStoredOff) {
    EXPECT_TRUE(store().IsMinimizeToTray());
    store().WriteDword("MinimizeToTray", 0);
    EXPECT_FALSE(store().IsMinimizeToTray());
    // An absent value reads as on and a stored 0 as off. A stored 2 also reads as on, not just 1.
    store().WriteDword("MinimizeToTray", 2);
    EXPECT_TRUE(store().IsMinimizeToTray());
}

TEST_F(SettingsStoreTest, LegacyValuesMigrateOnceAndStay) {
    test::WriteFileText(LegacyFile(),
                        "{\n  \"tv_address\": \"10.0.0.7\",\n  \"capture_region_width\": 1280,\n"
                        "  \"capture_output\": \"\\\\\\\\.\\\\DISPLAY1\"\n}\n");
    EXPECT_EQ(store().ReadMigratedDword("CaptureRegionWidth", "capture_region_width"), 1280U);
    EXPECT_EQ(store().ReadMigratedString("TvAddress", "tv_address"), "10.0.0.7");
    // The file's doubled JSON escapes are decoded, so the migrated string holds single
    // backslashes.
    EXPECT_EQ(store().ReadMigratedString("CaptureOutput", "capture_output"), "\\\\.\\DISPLAY1");
    EXPECT_EQ(store().ReadMigratedString("AccessCode", "access_code"), "");
    EXPECT_FALSE(Has("AccessCode")) << "nothing to migrate writes nothing";

    // The values survive removal of the legacy file, so migration copied them into the registry,
    // and later reads take the stored value.
    std::filesystem::remove(LegacyFile());
    EXPECT_EQ(store().ReadDword("CaptureRegionWidth", 0), 1280U);
    EXPECT_EQ(store().ReadMigratedDword("CaptureRegionWidth", "capture_region_width"), 1280U);
    EXPECT_EQ(store().ReadMigratedString("TvAddress", "tv_address"), "10.0.0.7");
}

TEST_F(SettingsStoreTest, StoredAllOnesCountsAsAbsent) {
    // A stored 0xFFFFFFFF does not count as a real value, so the legacy 25 is migrated and
    // replaces it.
    store().WriteDword("CaptureRegionX", 0xFFFFFFFF);
    test::WriteFileText(LegacyFile(), R"({"capture_region_x":25})");
    EXPECT_EQ(store().ReadMigratedDword("CaptureRegionX", "capture_region_x"), 25U);
    EXPECT_EQ(store().ReadDword("CaptureRegionX", 0), 25U);
}

TEST_F(SettingsStoreTest, LegacyNumbersAreConvertedOrIgnored) {
    struct Case {
        const char* raw;
        std::uint32_t expected;
        bool written;
    } cases[] = {
        {"true", 1, true},
        {"false", 0, true},
        {"\"true\"", 1, true},
        {"abc", 0, false},
        {"", 0, false},
        {"True", 0, false},
        {"12abc", 12, true},
        {"  7", 7, true},
        {"+9", 9, true},
        {"-1", 0, false},
        {"4294967295", 0xFFFFFFFF, true},
        {"4294967296", 0, false},
        {"99999999999999999999", 0, false},
    };
    // Each case gets its own name pair (Number0/number_0, and so on), so a value written by an
    // earlier case cannot satisfy a later one. The raw text goes in unquoted, so the empty case
    // yields {"number_4":}.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string name = "Number" + std::to_string(index);
        const std::string key = "number_" + std::to_string(index++);
        test::WriteFileText(LegacyFile(), "{\"" + key + "\":" + c.raw + "}");
        // Refused text reads as 0 and writes nothing. Accepted numbers keep their leading digits
        // after spaces or a plus sign. Values above 4294967295, and negative ones, are refused.
        EXPECT_EQ(store().ReadMigratedDword(name, key), c.expected);
        EXPECT_EQ(Has(name), c.written);
    }
}

TEST_F(SettingsStoreTest, UnreadableLegacyFilesChangeNothing) {
    // No roaming folder at all.
    environment_.legacyFolder = [] { return std::optional<std::filesystem::path>(); };
    // The legacy folder hook returns no path, so migrated reads give 0 and an empty string.
    EXPECT_EQ(store().ReadMigratedDword("ShowCursor", "show_cursor"), 0U);
    EXPECT_EQ(store().ReadMigratedString("TvAddress", "tv_address"), "");
    EXPECT_FALSE(Has("ShowCursor"));
    EXPECT_FALSE(Has("TvAddress"));
}

TEST_F(SettingsStoreTest, BinaryAndHugeLegacyFilesAreScannedSafely) {
    std::string binary(4096, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>((i * 131) & 0xFF);
    }
    // The bytes 0xFF and 0xFE are not valid UTF-8.
    binary += "\"tv_address\":\"\xFF\xFE\"";
    test::WriteFileText(LegacyFile(), binary);
    EXPECT_EQ(store().ReadMigratedString("TvAddress", "tv_address"), "")
        << "a value that is not UTF-8 cannot be migrated";
    EXPECT_FALSE(Has("TvAddress"));

    // The key must still be found after ten mebibytes of leading spaces.
    std::string huge(10 * 1024 * 1024, ' ');
    huge += "{\"access_code\":\"K7QX\"}";
    test::WriteFileText(LegacyFile(), huge);
    EXPECT_EQ(store().ReadMigratedString("AccessCode", "access_code"), "K7QX");
}

TEST_F(SettingsStoreTest, ClientIdIsCreatedOnceAndKept) {
    const std::string id = store().GetHostClientId();
    // The pattern is uppercase hex in braces, with version digit 4 and variant digit 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(
        id,
        std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
        << id;
    EXPECT_EQ(store().ReadString("HostClientId", ""), id);
    EXPECT_EQ(store().GetHostClientId(), id);
}

TEST_F(SettingsStoreTest, ClientIdFallbackIsNotStored) {
    // With no GUID text, the result is "windows-" plus the computer name, and it is not stored. A
    // later store can therefore still create a real identifier, as the last step shows.
    environment_.newGuidText = [] { return std::optional<std::string>(); };
    environment_.computerName = [] { return std::optional<std::string>("KITCHEN-PC"); };
    EXPECT_EQ(store().GetHostClientId(), "windows-KITCHEN-PC");
    EXPECT_FALSE(Has("HostClientId"));

    store_.reset();
    environment_.computerName = [] { return std::optional<std::string>(); };
    EXPECT_EQ(store().GetHostClientId(), "windows-Windows PC");

    store_.reset();
    environment_.newGuidText = [] { return std::optional<std::string>("{GUID-TWO}"); };
    EXPECT_EQ(store().GetHostClientId(), "{GUID-TWO}") << "a later call tries again";
}

TEST_F(SettingsStoreTest, ConcurrentCallersShareOneClientId) {
    // The vector is sized before any thread starts, so no element moves while each thread writes
    // its own slot.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids) {
        // Separate stores on one hive: the identifier is process-wide, not per object.
        threads.emplace_back(
            [&] { id = SettingsStore(registry_, environment_).GetHostClientId(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(ids, ::testing::Each(ids.front()));
}

TEST_F(SettingsStoreTest, StartWithWindowsFollowsTheEntry) {
    EXPECT_FALSE(store().IsStartWithWindows());
    // Enabling writes an autostart entry and records 1 under StartWithWindows. The entry's Exec
    // line quotes the executable path and adds --tray.
    ASSERT_TRUE(store().SetStartWithWindows(true));
    EXPECT_TRUE(store().IsStartWithWindows());
    EXPECT_EQ(store().ReadDword("StartWithWindows", 9), 1U);
    const auto entry = test::ReadFileText(platform::AutostartEntryPath());
    ASSERT_TRUE(entry);
    EXPECT_THAT(*entry, ::testing::HasSubstr("Exec=\"/opt/oru/oru-stream-host\" --tray\n"));

    ASSERT_TRUE(store().SetStartWithWindows(false));
    EXPECT_FALSE(store().IsStartWithWindows());
    EXPECT_EQ(store().ReadDword("StartWithWindows", 9), 0U);
    ASSERT_TRUE(store().SetStartWithWindows(false)) << "already off still succeeds";
    EXPECT_EQ(store().ReadDword("StartWithWindows", 9), 0U);
}

TEST_F(SettingsStoreTest, ExecutablePathLengthLimit) {
    struct Case {
        std::optional<std::filesystem::path> path;
        bool accepted;
    } cases[] = {
        {"/" + std::string(kLongestExecutablePath - 1, 'a'), true},
        {"/" + std::string(kLongestExecutablePath, 'a'), false},
        {std::nullopt, false},
    };
    // A path of exactly kLongestExecutablePath characters is accepted, one character more is
    // refused, and an unknown path is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path->string().size() : 0);
        store().WriteDword("StartWithWindows", 5);
        executable_ = c.path;
        EXPECT_EQ(store().SetStartWithWindows(true), c.accepted);
        // Each case starts from a stored 5. After a refusal, IsStartWithWindows is false even
        // though 5 is nonzero, so it follows the entry rather than the number.
        EXPECT_EQ(store().IsStartWithWindows(), c.accepted);
        EXPECT_EQ(store().ReadDword("StartWithWindows", 9), c.accepted ? 1U : 5U);
        store().SetStartWithWindows(false);
    }
}

TEST_F(SettingsStoreTest, StartWithWindowsFailureLeavesTheRecord) {
    store().WriteDword("StartWithWindows", 5);
    // A file where the autostart folder should be makes every write of the entry fail.
    test::WriteFileText(folders_.config() / "autostart", "not a folder");
    // The entry cannot be written, so the call fails and the stored 5 stays instead of becoming 1.
    EXPECT_FALSE(store().SetStartWithWindows(true));
    EXPECT_EQ(store().ReadDword("StartWithWindows", 9), 5U);
}

TEST_F(SettingsStoreTest, CorruptRegistryReadsDefaultsAndKeepsTheFile) {
    const auto file = registry_.databaseFile();
    const std::string garbage(8192, 'X');
    test::WriteFileText(file, garbage);
    EXPECT_EQ(store().ReadString("Language", "auto"), "auto");
    EXPECT_EQ(store().ReadDword("MinimizeToTray", 1), 1U);
    store().WriteString("Language", "en");
    // WriteString's result goes unchecked, but the DWORD write must report failure.
    EXPECT_NE(store().WriteDword("ShowCursor", 1), platform::kRegSuccess);
    EXPECT_EQ(test::ReadFileText(file), garbage) << "a damaged hive is never overwritten";
}

TEST_F(SettingsStoreTest, TwoProcessesLoseNoWrite) {
    // Each child writes COUNT string and DWORD pairs under its prefix. It exits 0 only if every
    // pair reads back as written.
    const char* child = std::getenv("ORU_SETTINGS_WRITER");
    ASSERT_NE(child, nullptr) << "the test runner sets ORU_SETTINGS_WRITER";
    constexpr int kValuesEach = 150;
    std::optional<platform::CapturedRun> runs[2];
    std::thread first([&] {
        runs[0] = platform::RunAndCapture({child, "A", std::to_string(kValuesEach)},
                                          std::chrono::minutes(2));
    });
    std::thread second([&] {
        runs[1] = platform::RunAndCapture({child, "B", std::to_string(kValuesEach)},
                                          std::chrono::minutes(2));
    });
    first.join();
    second.join();
    for (const auto& run : runs) {
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exitCode, 0) << run->output;
    }
    for (const char* prefix : {"A", "B"}) {
        for (int index = 0; index < kValuesEach; ++index) {
            const std::string name = prefix + std::to_string(index);
            EXPECT_EQ(store().ReadString(name, ""), "text " + name);
            // The default 0xFFFFFFFF differs from every index from 0 to 149. A missing value
            // therefore cannot pass for index 0, whose stored value is 0.
            EXPECT_EQ(store().ReadDword(name + "_n", 0xFFFFFFFF),
                      static_cast<std::uint32_t>(index));
        }
    }
}

// LegacyConfigValue needs the exact, case-sensitive quoted key followed by a colon, and also finds
// it inside nested objects. It skips whitespace, decodes string escapes and keeps a bare number's
// trailing space ("12 "). An unterminated string returns what is there, and a missing colon or
// value gives "".
TEST(LegacyConfigValue, ScansLikeTheOldWriterWrote) {
    struct Case {
        const char* text;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"({"a":"x","tv_address":"10.0.0.2"})", "tv_address", "10.0.0.2"},
        {R"({"tv_address" :  12 , "b":1})", "tv_address", "12 "},
        {"{\"tv_address\":\r\n\t7}", "tv_address", "7"},
        {R"({"tv_address":"a\"b\\c\nd"})", "tv_address", "a\"b\\c\nd"},
        {R"({"tv_address":"unterminated)", "tv_address", "unterminated"},
        {R"({"tv_address":"ends with \)", "tv_address", "ends with \\"},
        {R"({"tv_address":)", "tv_address", ""},
        {R"({"tv_address")", "tv_address", ""},
        {R"({"other":"tv_address"})", "tv_address", ""},
        {R"({"x":{"tv_address":"nested"}})", "tv_address", "nested"},
        {R"({"tv_address_2":"no","tv_address":"yes"})", "tv_address", "yes"},
        {R"({"TV_ADDRESS":"case"})", "tv_address", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LegacyConfigValue(c.text, c.key), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace oru
