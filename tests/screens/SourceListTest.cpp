/*
 * Tests that BuildSourceList turns monitors and window records into an ordered, labelled list of
 * capture sources and selects the entry matching a saved choice. It also tests the helpers around
 * it: MonitorName, SavedSourceOf, KeptWindows and ShownTitle. The fixture sets the interface
 * language to English for each test, so labels can be compared as literal strings, and restores
 * the earlier language afterwards. The shared monitors and window records give every test the same
 * two monitors and four windows, including two windows of one program whose paths differ only in
 * case. Saving an entry with SavedSourceOf and rebuilding the list must land on that same entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/UiLanguage.h"
#include "screens/SourceList.h"

namespace oru::screens {
namespace {

using platform::DisplayMonitor;
using platform::TopLevelWindow;

class SourceListTest : public ::testing::Test {
  protected:
    // ExchangeUiLanguage returns the language it replaces. That value is kept so TearDown can
    // restore it and later tests see the language they started with.
    void SetUp() override { previous_ = ExchangeUiLanguage(kUiLanguageEnglish); }
    void TearDown() override { ExchangeUiLanguage(previous_); }

    // Collects the labels in entry order, so one comparison checks both the wording and the order
    // of the whole list.
    static std::vector<std::string> Labels(const SourceList& list) {
        std::vector<std::string> labels;
        for (const SourceEntry& entry : list.entries) {
            labels.push_back(entry.label);
        }
        return labels;
    }
    // The describer handed to BuildSourceList. Its output appears only where an application has no
    // name, e.g. "described player" for the path /opt/player/bin/player.
    static std::string Describe(const std::filesystem::path& path) {
        return "described " + path.filename().string();
    }

    // LEFT is primary at the origin and RIGHT lies to its right, with its own size and no primary
    // flag.
    const std::vector<DisplayMonitor> monitors_ = {
        {.name = "LEFT", .width = 1920, .height = 1080, .primary = true},
        {.name = "RIGHT", .x = 1920, .width = 1280, .height = 720},
    };
    // Two windows of one program, the second larger, and one of another.
    const std::vector<WindowRecord> windows_ = {
        {.window = 11,
         .title = "notes.txt",
         .applicationName = "Editor",
         .applicationPath = "/usr/bin/editor",
         .area = 200 * 150},
        {.window = 12,
         .title = "Browser",
         .applicationName = "Web",
         .applicationPath = "/usr/bin/web",
         .area = 800 * 600},
        {.window = 13,
         .title = "todo.txt",
         .applicationName = "Editor",
         .applicationPath = "/USR/BIN/EDITOR",
         .area = 640 * 480},
        {.window = 14, .title = "Unknown owner", .applicationName = "Aplikasi"},
    };

  private:
    // Holds what SetUp replaced until TearDown puts it back.
    std::uint32_t previous_ = kUiLanguageAuto;
};

// With nothing saved, the list has monitors first, then one entry per application with a path,
// then one entry per window.
TEST_F(SourceListTest, MonitorsThenApplicationsByTheirLargestWindowThenWindows) {
    const SourceList list = BuildSourceList(monitors_, windows_, {}, Describe);
    // Window 14 has no application path, so it gets a window entry but no application entry. The
    // window entries here follow the order of the records.
    EXPECT_EQ(Labels(list), (std::vector<std::string>{
                                "Primary monitor 1920\xC3\x97"
                                "1080",
                                "Monitor RIGHT 1280\xC3\x97"
                                "720",
                                "App \xC2\xB7 Editor",
                                "App \xC2\xB7 Web",
                                "Window \xC2\xB7 notes.txt",
                                "Window \xC2\xB7 Browser",
                                "Window \xC2\xB7 todo.txt",
                                "Window \xC2\xB7 Unknown owner",
                            }));
    // An empty saved choice selects the first entry, the primary monitor.
    EXPECT_EQ(list.selected, 0u);
    // A monitor entry carries its monitor's name as the output to capture.
    EXPECT_EQ(list.entries[1].captureOutput, "RIGHT");
    // The Editor entry takes window 13 and its title, because that window is larger (640 by 480 =
    // 307200 against 200 by 150 = 30000). Its path is spelled as window 11 spells it, since the
    // two paths differ only in case and form one application.
    const SourceEntry& editor = list.entries[2];
    EXPECT_EQ(editor.window, 13u);
    EXPECT_EQ(editor.windowTitle, "todo.txt");
    EXPECT_EQ(editor.applicationPath, "/usr/bin/editor");
    EXPECT_TRUE(editor.isApplication);
    // Entry 4 is the window notes.txt. It still names its application but is not an application
    // entry.
    EXPECT_FALSE(list.entries[4].isApplication);
    EXPECT_EQ(list.entries[4].applicationName, "Editor");
}

TEST_F(SourceListTest, TheSavedChoiceSelectsItsEntry) {
    struct Case {
        const char* name;
        SavedSource saved;
        std::string selectedLabel;
    };
    // When several fields are saved, window wins over monitor, and application wins over window. A
    // path matches in any case, and a name alone also matches. A choice that matches nothing
    // selects the primary monitor. An application that is not running gets a waiting entry, named
    // by the saved name or else by the describer.
    const Case cases[] = {
        {"monitor",
         {.captureOutput = "RIGHT"},
         "Monitor RIGHT 1280\xC3\x97"
         "720"},
        {"monitor with a title saved too",
         {.captureOutput = "RIGHT", .windowTitle = "Browser"},
         "Window \xC2\xB7 Browser"},
        {"application by path, any case", {.applicationPath = "/usr/BIN/web"}, "App \xC2\xB7 Web"},
        {"application by name without a path", {.application = "Editor"}, "App \xC2\xB7 Editor"},
        {"window", {.windowTitle = "todo.txt"}, "Window \xC2\xB7 todo.txt"},
        {"window of a saved application",
         {.windowTitle = "todo.txt", .application = "Editor"},
         "App \xC2\xB7 Editor"},
        {"nothing that exists",
         {.captureOutput = "HDMI-9", .windowTitle = "gone"},
         "Primary monitor 1920\xC3\x97"
         "1080"},
        {"an application not running",
         {.application = "Player", .applicationPath = "/opt/player/bin/player"},
         "App \xC2\xB7 Player (waiting to open)"},
        {"an unnamed application not running",
         {.applicationPath = "/opt/player/bin/player"},
         "App \xC2\xB7 described player (waiting to open)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SourceList list = BuildSourceList(monitors_, windows_, c.saved, Describe);
        // Guards the index below, so a bad selection fails cleanly instead of reading past the
        // list.
        ASSERT_LT(list.selected, list.entries.size());
        EXPECT_EQ(list.entries[list.selected].label, c.selectedLabel);
    }
}

TEST_F(SourceListTest, TheWaitingEntryComesLastAndIsSavedAsTheApplication) {
    const SavedSource saved{.application = "Player", .applicationPath = "/opt/player/bin/player"};
    const SourceList list = BuildSourceList(monitors_, windows_, saved, Describe);
    // The waiting entry is appended after every other entry and is the one selected.
    ASSERT_EQ(list.selected, list.entries.size() - 1);
    // Saving the waiting entry gives back both the saved name and the saved path, so the next list
    // waits for the same program.
    EXPECT_EQ(SavedSourceOf(list.entries.back()), saved);
}

TEST_F(SourceListTest, WithoutMonitorsTheAutomaticMonitorStandsIn) {
    const SourceList list = BuildSourceList({}, {}, {.captureOutput = "LEFT"}, Describe);
    ASSERT_EQ(list.entries.size(), 1u);
    // The saved LEFT output matches nothing, so the single fallback entry is selected. It has only
    // a label, with every other field at its default, and it still counts as a monitor.
    EXPECT_EQ(list.entries[0], SourceEntry{.label = "Primary monitor (automatic)"});
    EXPECT_TRUE(list.entries[0].isMonitor());
}

TEST_F(SourceListTest, MonitorNames) {
    struct Case {
        DisplayMonitor monitor;
        bool primary;
        std::string name;
    };
    // A primary monitor is named generically whatever its name. A name like \\.\DISPLAY2 gives its
    // number. Any other name is shown as is, and an empty name falls back to a generic label.
    const Case cases[] = {
        {{.name = "HDMI-1"}, true, "Primary monitor"},
        {{.name = "\\\\.\\DISPLAY2"}, false, "Monitor 2"},
        {{.name = "HDMI-1"}, false, "Monitor HDMI-1"},
        {{.name = ""}, false, "Additional monitor"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MonitorName(c.monitor, c.primary), c.name) << c.monitor.name;
    }
    // RandR may mark no monitor primary: the first is then.
    const SourceList list = BuildSourceList({{.name = "screen", .width = 1280, .height = 1024},
                                             {.name = "B", .width = 64, .height = 64}},
                                            {}, {}, Describe);
    // Neither monitor is marked primary, so the first gets the primary label and the second keeps
    // its own name.
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"Primary monitor 1280\xC3\x97"
                                                      "1024",
                                                      "Monitor B 64\xC3\x97"
                                                      "64"}));
}

TEST_F(SourceListTest, ChoosingSavesTheEntrysOwnFields) {
    const SourceList list = BuildSourceList(monitors_, windows_, {}, Describe);
    // A monitor entry saves only its output name, and an application entry saves its title, name
    // and path.
    EXPECT_EQ(SavedSourceOf(list.entries[1]), SavedSource{.captureOutput = "RIGHT"});
    EXPECT_EQ(SavedSourceOf(list.entries[2]), (SavedSource{.windowTitle = "todo.txt",
                                                           .application = "Editor",
                                                           .applicationPath = "/usr/bin/editor"}));
    // A window keeps its title only, so the next list picks the window, not its application.
    const SavedSource window = SavedSourceOf(list.entries[4]);
    EXPECT_EQ(window, SavedSource{.windowTitle = "notes.txt"});
    // Entry 4 is selected again, which shows that the title alone picks the window.
    EXPECT_EQ(BuildSourceList(monitors_, windows_, window, Describe).selected, 4u);
}

TEST_F(SourceListTest, KeepsTitledWindowsOfOtherProcessesOfAtLeast64Pixels) {
    // Maps the window class Editor to the application name Editor. Window 1 is the only case with
    // a class.
    const platform::ApplicationNames names({{.name = "Editor", .startupWmClass = "Editor"}});
    // The process id of this program; windows it owns are dropped.
    const std::int32_t own = 500;
    struct Case {
        TopLevelWindow window;
        bool kept;
    };
    // 64 by 64 is the smallest size kept, and one pixel less in either direction drops the window.
    // Untitled windows and windows of this process are dropped, while pid 0 is kept.
    const Case cases[] = {
        {{.id = 1, .pid = 7, .title = "Fits", .wmClass = "Editor", .width = 64, .height = 64},
         true},
        {{.id = 2, .pid = 7, .title = "Narrow", .width = 63, .height = 200}, false},
        {{.id = 3, .pid = 7, .title = "Flat", .width = 200, .height = 63}, false},
        {{.id = 4, .pid = 7, .title = "", .width = 200, .height = 200}, false},
        {{.id = 5, .pid = own, .title = "Host", .width = 200, .height = 200}, false},
        {{.id = 6, .pid = 0, .title = "No owner", .width = 200, .height = 200}, true},
    };
    std::vector<TopLevelWindow> windows;
    for (const Case& c : cases) {
        windows.push_back(c.window);
    }
    // Of six windows only ids 1 and 6 survive, in their input order.
    const std::vector<WindowRecord> kept = KeptWindows(windows, own, names);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].window, 1u);
    EXPECT_EQ(kept[0].applicationName, "Editor");
    // The area is width times height, 64 × 64 = 4096.
    EXPECT_EQ(kept[0].area, 64 * 64);
    EXPECT_EQ(kept[1].window, 6u);
    // Window 6 has no class that maps to a known application, so it gets the fallback name
    // Aplikasi and no path.
    EXPECT_EQ(kept[1].applicationName, "Aplikasi");
    EXPECT_TRUE(kept[1].applicationPath.empty());
}

TEST_F(SourceListTest, TitlesAreMendedAndCutAt512Characters) {
    struct Case {
        std::string title;
        std::string shown;
    };
    const std::string e = "\xC3\xA9";
    std::string longAccented;
    for (int i = 0; i < 600; ++i) {
        longAccented += e;
    }
    // The limit counts characters, not bytes. 600 two-byte characters are cut to 512 characters
    // (1024 bytes). A three-byte character in position 512 is kept whole, and only the tail after
    // it is cut. An invalid byte is replaced by a three-byte sequence.
    const Case cases[] = {
        {"plain", "plain"},
        {"bad \xFF end", "bad \xEF\xBF\xBD end"},
        {std::string(100 * 1024, 'x'), std::string(512, 'x')},
        {longAccented, longAccented.substr(0, 512 * e.size())},
        {std::string(511, 'x') + "\xE2\x80\x94" + "tail", std::string(511, 'x') + "\xE2\x80\x94"},
    };
    for (const Case& c : cases) {
        // Only the first 20 bytes go into a failure message, since one input is 100 KiB long.
        EXPECT_EQ(ShownTitle(c.title), c.shown) << c.title.substr(0, 20);
    }
}

}  // namespace
}  // namespace oru::screens
