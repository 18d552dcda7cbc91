/*
 * Tests the Steam library reader in three ways: FindVdfValue and FindSteamPath against tables of
 * text, SteamRoot with ListSteamGames and ReadSteamArtwork against a Steam path recorded where the
 * system keeps it, and the root-taking overloads against folder trees built in a TempDir. The
 * helpers lay files out where these tests expect the reader to look:
 * steamapps/appmanifest_<id>.acf under each library, steamapps/libraryfolders.vdf under the Steam
 * root, and images under appcache/librarycache/<id>. Each test builds its own temporary folder.
 * Only the recorded-path test goes through RecordedSteamPath, which writes the per-user record.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/VdfText.h"
#include "session/SteamLibrary.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using platform::FindSteamPath;
using platform::FindVdfValue;

// A manifest as Steam writes it, with the lines around "appid" and "name" that real ones have.
std::string Manifest(std::string_view appId, std::optional<std::string_view> name) {
    std::string text = "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(appId) + "\"\n";
    text += "\t\"universe\"\t\t\"1\"\n";
    // A nullopt name leaves the name line out entirely, while an empty view still writes a "name"
    // pair with an empty value; OnlyValidManifestsBecomeGames uses both forms.
    if (name) {
        text += "\t\"name\"\t\t\"" + std::string(*name) + "\"\n";
    }
    text += "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"game\"\n}\n";
    return text;
}

void WriteFile(const fs::path& file, std::string_view bytes) {
    // Parents are created first, so callers can write into steamapps or cache folders that do not
    // exist yet.
    fs::create_directories(file.parent_path());
    test::WriteFileText(file, bytes);
}

void WriteManifest(const fs::path& library, std::string_view fileId, std::string_view text) {
    // The file id is separate from the appid inside the text, so a test can give a manifest a file
    // name that is not its id, as the rejected-id rows do.
    WriteFile(library / "steamapps" / ("appmanifest_" + std::string(fileId) + ".acf"), text);
}

void WriteGame(const fs::path& library, std::string_view appId, std::string_view name) {
    WriteManifest(library, appId, Manifest(appId, name));
}

// Steam's list of library folders; each backslash of a path written doubled, as Steam does.
void WriteLibraryList(const fs::path& steamRoot, const std::vector<std::string>& paths) {
    std::string text = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string escaped;
        for (const char c : paths[i]) {
            // A path such as D:\lib is written into the file as D:\\lib, the doubled form the
            // FindVdfValue table expects to decode back to one backslash.
            escaped += c == '\\' ? "\\\\" : std::string(1, c);
        }
        // Entries are keyed "0", "1", … by their position in `paths`, so the first path given is
        // entry "0".
        text += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped + "\"\n";
        // Each entry also carries an empty label and a nested apps block, so its path pair sits
        // among other pairs and a sub-block.
        text +=
            "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"0\"\n\t\t}\n\t}\n";
    }
    WriteFile(steamRoot / "steamapps" / "libraryfolders.vdf", text + "}\n");
}

fs::path ArtworkFolder(const fs::path& steamRoot, std::string_view appId) {
    // The cache lives under the folder passed in; GamesOfEveryLibraryAreListedOnce also calls this
    // with a non-root library to show that such a folder is not consulted.
    return steamRoot / "appcache" / "librarycache" / appId;
}

std::vector<std::string> Names(const std::vector<SteamGame>& games) {
    // Projects games onto their names only, so the order and filter tests compare names and ignore
    // ids and artwork flags.
    std::vector<std::string> names;
    for (const SteamGame& game : games) {
        names.push_back(game.name);
    }
    return names;
}

// One row of the FindVdfValue table; `name` only labels failures through SCOPED_TRACE.
struct VdfCase {
    const char* name;
    std::string_view text;
    std::string_view key;
    std::string_view expected;
};

constexpr VdfCase kVdfCases[] = {
    {"pair separated by tabs", "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n}\n", "appid", "570"},
    {"blanks and trailing text do not count", "  \"name\"   \"Spaced Out\"  // note", "name",
     "Spaced Out"},
    {"first matching line anywhere wins",
     "\"AppState\"\n{\n\t\"UserConfig\"\n\t{\n\t\t\"name\"\t\"inner\"\n\t}"
     "\n\t\"name\"\t\"outer\"\n}",
     "name", "inner"},
    {"a first match with an empty value still wins", "\"name\"\t\"\"\n\"name\"\t\"later\"", "name",
     ""},
    {"doubled backslashes give one", R"("path"		"D:\\SteamLibrary\\games")", "path",
     R"(D:\SteamLibrary\games)"},
    {"backslash-quote gives a quote", R"("name"	"The \"Best\" Game")", "name",
     R"(The "Best" Game)"},
    {"CR before LF is outside the token", "\"name\"\t\"Dota 2\"\r\n\"appid\"\t\"570\"\r\n", "name",
     "Dota 2"},
    {"unterminated token ends at the line end", "\"name\"\t\"Half\n\"name\"\t\"Whole\"", "name",
     "Half"},
    {"a third token is ignored", "\"name\" \"A\" \"B\"", "name", "A"},
    {"a name line before its block is no pair", "\"name\"\n{\n\"name\"\t\"pair\"\n}", "name",
     "pair"},
    {"key only as the second token", "\"label\"\t\"name\"", "name", ""},
    {"key is case-sensitive", "\"Name\"\t\"Dota 2\"", "name", ""},
    {"key must match whole", "\"names\"\t\"x\"\n\"nam\"\t\"y\"", "name", ""},
    {"missing key", "\"AppState\"\n{\n}\n", "name", ""},
    {"empty text", "", "name", ""},
    {"UTF-8 and NUL bytes pass", "\"name\"\t\"Caf\xC3\xA9\0x\""sv, "name", "Caf\xC3\xA9\0x"sv},
};

TEST(SteamLibraryTest, FindVdfValue) {
    for (const VdfCase& c : kVdfCases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE tags each failing expectation with the row's name, since all rows share one
        // test.
        EXPECT_EQ(FindVdfValue(c.text, c.key), c.expected);
    }
}

// Steam's registry file in its real shape, with `steamBlock` as the lines of the
// HKCU/Software/Valve/Steam block and `machineBlock` as those of the HKLM one.
std::string Registry(std::string_view steamBlock, std::string_view machineBlock = "") {
    // steamBlock goes inside HKCU/Software/Valve/Steam and machineBlock inside
    // HKLM/Software/Valve/Steam. Both must bring their own indentation and trailing newlines,
    // because they are pasted in verbatim.
    return "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
           "\t\t\t\t\"Steam\"\n\t\t\t\t{\n" +
           std::string(steamBlock) +
           "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n\t\"HKLM\"\n\t{\n\t\t\"Software\"\n\t\t{\n"
           "\t\t\t\"Valve\"\n\t\t\t{\n\t\t\t\t\"Steam\"\n\t\t\t\t{\n" +
           std::string(machineBlock) + "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
}

TEST(SteamLibraryTest, FindSteamPathReadsTheUsersSteamKey) {
    constexpr std::string_view kPath =
        "\t\t\t\t\t\"SteamPath\"\t\t\"/home/u/.local/share/Steam\"\n";
    constexpr std::string_view kExe =
        "\t\t\t\t\t\"SteamExe\"\t\t\"/home/u/.local/share/Steam/ubuntu12_32/steam\"\n";
    // Puts a SteamPath pair inside Apps/570, two blocks below the Steam key's own values, to check
    // that nested pairs are not taken.
    const std::string kInApps =
        "\t\t\t\t\t\"Apps\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"570\"\n\t\t\t\t\t\t{\n\t" +
        std::string(kPath) + "\t\t\t\t\t\t}\n\t\t\t\t\t}\n";
    struct Case {
        const char* name;
        std::string registry;
        std::string expected;
    };
    // The rows fix these rules. Only a direct value of HKCU/Software/Valve/Steam counts, with the
    // block names compared without case. Sub-blocks are skipped, even when a direct value follows
    // them. HKLM is ignored. Braces inside quotes change no depth. An earlier, deeply nested block
    // must be fully closed before the real one is walked. Absence gives "".
    const Case cases[] = {
        {"value of the Steam key", Registry(std::string(kExe) + std::string(kPath)),
         "/home/u/.local/share/Steam"},
        {"value after a sub-block",
         Registry(kInApps + "\t\t\t\t\t\"SteamPath\"\t\t\"/opt/steam\"\n"), "/opt/steam"},
        {"key names in another case",
         "\"registry\"\n{\n\"hkcu\"\n{\n\"SOFTWARE\"\n{\n\"valve\"\n{\n\"steam\"\n{\n" +
             std::string(kPath) + "}\n}\n}\n}\n}\n",
         "/home/u/.local/share/Steam"},
        {"no SteamPath", Registry(kExe), ""},
        {"only in a sub-block of the Steam key", Registry(kInApps), ""},
        {"only under the machine key", Registry(kExe, kPath), ""},
        {"deep nesting elsewhere first", "\"Deep\"\n{{{{{{{{\n}}}}}}}}\n" + Registry(kPath),
         "/home/u/.local/share/Steam"},
        {"a brace inside quotes opens nothing", Registry("\t\"x\"\t\"{\"\n" + std::string(kPath)),
         "/home/u/.local/share/Steam"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindSteamPath(c.registry), c.expected);
    }
}

// Steam's record of its folder for the user, where this system's Steam keeps it: the
// registry file in the home folder here, the user's registry on Windows (only a registry
// private to the tests, never a real user's). Removed again with the object.
class RecordedSteamPath {
  public:
#ifdef _WIN32
    // Throws before touching HKEY_CURRENT_USER unless ORU_TEST_PRIVATE_REGISTRY is set, so the
    // test fails rather than edit a real user's Steam key. Any leftover key is then cleared.
    RecordedSteamPath() {
        if (std::getenv("ORU_TEST_PRIVATE_REGISTRY") == nullptr) {
            throw std::runtime_error("the user's own registry");
        }
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    }
    // Deletes the whole key tree, including values written by Record and RecordNumber.
    ~RecordedSteamPath() {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    }

    // Steam's key with `path` as its "SteamPath", or without that value.
    void Record(const std::optional<fs::path>& path) {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
        // Language is always written, so the nullopt case still leaves a Steam key that simply
        // lacks SteamPath.
        SetString(L"Language", L"english");
        if (path) {
            // native() is the wide form on Windows, which SetString needs for REG_SZ.
            SetString(L"SteamPath", path->native());
        }
    }
    // A "SteamPath" that is not a text.
    void RecordNumber() {
        // Overwrites SteamPath with a REG_DWORD of the same name; the test expects SteamRoot to
        // give an empty path for a value that is not a string.
        const DWORD number = 1;
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"SteamPath", REG_DWORD, &number,
                          sizeof(number));
    }

  private:
    // Relative to HKEY_CURRENT_USER; each registry call here passes the key as a sub-key path
    // instead of opening a handle.
    static constexpr const wchar_t* kKey = L"Software\\Valve\\Steam";

    // The byte count includes the terminating NUL: "english" has 7 characters, so 8 ×
    // sizeof(wchar_t) bytes are stored.
    static void SetString(const wchar_t* name, const std::wstring& value) {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_SZ, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
#else
    // Steam's registry file, with `path` as the Steam key's "SteamPath", or without that value.
    void Record(const std::optional<fs::path>& path) {
        // Without a path the Steam block holds a language pair instead, so it is present but has
        // no SteamPath.
        WriteFile(user_.home() / ".steam" / "registry.vdf",
                  Registry(path ? "\t\t\t\t\t\"SteamPath\"\t\t\"" + path->string() + "\"\n"
                                : "\t\t\t\t\t\"language\"\t\t\"english\"\n"));
    }

  private:
    test::UserFolders user_;
#endif
};

TEST(SteamLibraryTest, GamesAreFoundFromTheSteamPathSteamRecorded) {
    test::TempDir dir;
    RecordedSteamPath recorded;
    // Steam writes its folder with forward slashes, on Windows too; it is used as it stands.
    const fs::path steamRoot = (dir.path() / "Steam").generic_string();
    WriteGame(steamRoot, "570", "Dota 2");
    WriteFile(ArtworkFolder(steamRoot, "570") / "header.jpg", "jpeg bytes");
    // The game is already on disk, but nothing is recorded yet, so SteamRoot must not find it.
    EXPECT_EQ(SteamRoot(), fs::path());

    recorded.Record(steamRoot);
    EXPECT_EQ(SteamRoot().native(), steamRoot.native());
    // The third field is true because header.jpg exists in this root's cache folder for 570.
    EXPECT_EQ(ListSteamGames(), (std::vector<SteamGame>{{"570", "Dota 2", true}}));
    EXPECT_EQ(ReadSteamArtwork("570"), "jpeg bytes");

    // Without the value there are no games and no artwork.
    recorded.Record(std::nullopt);
    EXPECT_EQ(SteamRoot(), fs::path());
    EXPECT_EQ(ListSteamGames(), std::vector<SteamGame>());
    EXPECT_EQ(ReadSteamArtwork("570"), "");
#ifdef _WIN32
    recorded.RecordNumber();
    EXPECT_EQ(SteamRoot(), fs::path());
#endif
}

TEST(SteamLibraryTest, GamesOfEveryLibraryAreListedOnce) {
    test::TempDir dir;
    const fs::path steamRoot = dir.path() / "Steam";
    // Steam writes each backslash of a path doubled; the folder name holds a real one.
    const fs::path otherLibrary = dir.path() / "games\\lib";
    // The list is UTF-8, whatever the system's own encoding of names.
    const fs::path accentedLibrary = dir.path() / u8"Spiele \u00C9t\u00E9";
    // The list names the root itself again, a folder that does not exist, the backslash path and
    // the UTF-8 path; the missing folder must contribute nothing.
    WriteLibraryList(steamRoot, {steamRoot.string(), (dir.path() / "missing").string(),
                                 dir.path().string() + "/games\\lib",
                                 dir.path().string() + "/Spiele \xC3\x89t\xC3\xA9"});
    WriteGame(steamRoot, "570", "Dota 2");
    // A second manifest for 570 in another library; the result keeps one entry named "Dota 2", the
    // copy under the root.
    WriteGame(otherLibrary, "570", "Dota 2 (second copy)");
    WriteGame(otherLibrary, "440", "Team Fortress 2");
    WriteGame(otherLibrary, "730", "Counter-Strike 2");
    WriteGame(accentedLibrary, "620", "Portal 2");
    // Artwork is looked up in the Steam installation's cache, not in the game's library.
    WriteFile(ArtworkFolder(steamRoot, "440") / "header.jpg", "jpeg");
    // Artwork in otherLibrary's cache does not count, so 730 ends up false while 440, whose image
    // is in the root's cache, is true.
    WriteFile(ArtworkFolder(otherLibrary, "730") / "header.jpg", "jpeg");

    // The expected list is sorted by name, not by id or library.
    EXPECT_EQ(ListSteamGames(steamRoot), (std::vector<SteamGame>{
                                             {"730", "Counter-Strike 2", false},
                                             {"570", "Dota 2", false},
                                             {"620", "Portal 2", false},
                                             {"440", "Team Fortress 2", true},
                                         }));
}

TEST(SteamLibraryTest, OnlyValidManifestsBecomeGames) {
    test::TempDir dir;
    const fs::path steamRoot = dir.path() / "Steam";
    // The accepted ids are the largest 32-bit unsigned value and a single digit, the bounds of the
    // decimal form the rejected rows fence in.
    WriteGame(steamRoot, "4294967295", "Largest id");
    WriteGame(steamRoot, "7", "Single digit");
    const std::pair<std::string_view, std::string_view> rejectedIds[] = {
        {"228980", "Steamworks Common Redistributables"},
        {"0", "Zero"},
        {"0570", "Leading zero"},
        {"4294967296", "Too large"},
        {"12345678901", "Eleven digits"},
        {"57a", "Not a number"},
        {"", "No id"},
    };
    for (const auto& [appId, name] : rejectedIds) {
        // Each rejected manifest gets the file name "x" + its name, so no two collide and none has
        // a numeric file id.
        WriteManifest(steamRoot, "x" + std::string(name), Manifest(appId, name));
    }
    // A valid id with no name line, and below one with an empty name; neither becomes a game.
    WriteManifest(steamRoot, "10", Manifest("10", std::nullopt));
    WriteManifest(steamRoot, "20", Manifest("20", ""));
    std::string oversized = Manifest("30", "Oversized");
    // Padding with newlines makes the file kSteamFileLimit + 1 bytes, one over the limit, while
    // its pairs stay valid.
    oversized.resize(kSteamFileLimit + 1, '\n');
    WriteManifest(steamRoot, "30", oversized);
    WriteFile(steamRoot / "steamapps" / "appmanifest_40.txt", Manifest("40", "Wrong extension"));
    WriteFile(steamRoot / "steamapps" / "manifest_50.acf", Manifest("50", "Wrong prefix"));
    // A directory with a manifest's name must be skipped and must not break the listing.
    fs::create_directories(steamRoot / "steamapps" / "appmanifest_60.acf");

    EXPECT_EQ(Names(ListSteamGames(steamRoot)),
              (std::vector<std::string>{"Largest id", "Single digit"}));
}

TEST(SteamLibraryTest, GamesAreSortedByTheBytesOfTheirNames) {
    test::TempDir dir;
    const fs::path steamRoot = dir.path() / "Steam";
    // Byte order puts uppercase ASCII before lowercase and both before the name starting with byte
    // 0xC3, and a prefix before its longer forms: "Bet" < "Beta" < "Beta 2".
    const char* names[] = {"Zeta", "alpha", "Beta", "\xC3\x84rger", "Beta 2", "Bet"};
    // Ids are 100 to 105 in array order, which differs from the expected name order.
    unsigned appId = 100;
    for (const char* name : names) {
        WriteGame(steamRoot, std::to_string(appId++), name);
    }
    EXPECT_EQ(Names(ListSteamGames(steamRoot)),
              (std::vector<std::string>{"Bet", "Beta", "Beta 2", "Zeta", "alpha", "\xC3\x84rger"}));
}

TEST(SteamLibraryTest, ListStopsAtFiveHundredGames) {
    test::TempDir dir;
    const fs::path steamRoot = dir.path() / "Steam";
    const fs::path secondLibrary = dir.path() / "second";
    WriteLibraryList(steamRoot, {secondLibrary.string()});
    // Fills the root with exactly kSteamGameLimit games, so one more in the second library exceeds
    // the limit.
    for (std::size_t i = 1; i <= kSteamGameLimit; ++i) {
        WriteGame(steamRoot, std::to_string(i), "Game " + std::to_string(i));
    }
    WriteGame(secondLibrary, "100000", "The one too many");

    const std::vector<SteamGame> games = ListSteamGames(steamRoot);
    // ASSERT stops the test if the size differs, before the loop checks each entry.
    ASSERT_EQ(games.size(), kSteamGameLimit);
    for (const SteamGame& game : games) {
        EXPECT_NE(game.appId, "100000");
    }
}

struct ArtworkCase {
    const char* name;
    // Paths are relative to the app's cache folder and may include one sub-folder; each file is
    // filled with `size` bytes of 'j'.
    std::vector<std::pair<std::string, std::uintmax_t>> files;  // path in the cache, size
    std::string expected;                                       // "" for none
};

// The rows fix these rules. Direct images are tried in a fixed name order, and that order is not
// the one the rows list them in. Files above kSteamArtworkLimit are passed over, with the limit
// itself allowed, and these rows count 600000 bytes as over it. Direct files come before
// sub-folders. In sub-folders the library_* names rank by name before folder. Only one level is
// searched. Other names never count.
const ArtworkCase kArtworkCases[] = {
    {"first candidate present", {{"logo.png", 10}, {"header.jpg", 10}}, "header.jpg"},
    {"candidate order", {{"logo.png", 10}, {"icon.jpg", 10}}, "icon.jpg"},
    {"oversized header is passed over",
     {{"header.jpg", 600000}, {"library_600x900.jpg", 10}},
     "library_600x900.jpg"},
    {"exactly the size limit", {{"header.jpg", kSteamArtworkLimit}}, "header.jpg"},
    {"only oversized images", {{"header.jpg", kSteamArtworkLimit + 1}}, ""},
    {"direct images before sub-folders",
     {{"a/library_header.jpg", 10}, {"logo.png", 10}},
     "logo.png"},
    {"name order before folder order",
     {{"a/library_capsule.jpg", 10}, {"b/library_header.jpg", 10}},
     "b/library_header.jpg"},
    {"name order before folder order, folders swapped",
     {{"a/library_header.jpg", 10}, {"b/library_capsule.jpg", 10}},
     "a/library_header.jpg"},
    {"oversized image in a sub-folder is passed over",
     {{"a/library_header.jpg", 600000}, {"a/library_hero.jpg", 10}},
     "a/library_hero.jpg"},
    {"only one folder level deep", {{"a/b/library_header.jpg", 10}}, ""},
    {"other names are not artwork", {{"cover.jpg", 10}, {"a/header.png", 10}}, ""},
    {"no images", {}, ""},
};

TEST(SteamLibraryTest, FindSteamArtworkTakesTheFirstCandidateWithinTheLimit) {
    for (const ArtworkCase& c : kArtworkCases) {
        SCOPED_TRACE(c.name);
        // A fresh TempDir per row, so no row sees the files of an earlier one.
        test::TempDir dir;
        const fs::path folder = ArtworkFolder(dir.path(), "570");
        fs::create_directories(folder);
        for (const auto& [file, size] : c.files) {
            WriteFile(folder / file, std::string(size, 'j'));
        }
        // A sub-folder hit compares as the full path, e.g. folder/a/library_header.jpg.
        const fs::path expected = c.expected.empty() ? fs::path() : folder / c.expected;
        EXPECT_EQ(FindSteamArtwork(dir.path(), "570"), expected);
        // Read must return exactly the chosen file's bytes, 0 when none was found.
        EXPECT_EQ(ReadSteamArtwork(dir.path(), "570").size(),
                  expected.empty() ? 0 : fs::file_size(expected));
    }
}

TEST(SteamLibraryTest, ArtworkNeedsAValidAppId) {
    test::TempDir dir;
    // Malformed numbers and path-walking forms. An image is placed where each id would lead:
    // "../570" reaches appcache/570/header.jpg and "" reaches librarycache/header.jpg. An empty
    // result therefore shows that the id itself is refused.
    for (const char* appId : {"0570", "0", "", "abc", "4294967296", "../570", "570/.."}) {
        SCOPED_TRACE(appId);
        WriteFile(dir.path() / "appcache" / "librarycache" / appId / "header.jpg", "jpeg");
        EXPECT_EQ(FindSteamArtwork(dir.path(), appId), fs::path());
        EXPECT_EQ(ReadSteamArtwork(dir.path(), appId), "");
    }
}

}  // namespace
}  // namespace oru
