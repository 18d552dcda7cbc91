/*
 * Checks FileWatch against real file changes. A watch is built over a list of paths, and
 * TakeChanges returns one flag per path, in list order, telling whether that path may have changed
 * since the previous look. The first look reports every path. Each look consumes what it reports,
 * so every case also checks that the following look is all false. Paths whose folders do not exist
 * yet, or that vanish and return, are still followed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileWatch.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

class FileWatchTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
    // status_ and settings_ share the engine folder. entry_ lies three folders down in a tree that
    // nothing creates up front.
    fs::path status_ = dir_.path() / "engine" / "status.json";
    fs::path settings_ = dir_.path() / "engine" / "encoder-settings.ini";
    fs::path entry_ = dir_.path() / "config" / "autostart" / "oru-stream-host.desktop";

    // Only the engine folder exists at the start; the status file itself does not.
    void SetUp() override { fs::create_directories(status_.parent_path()); }
};

// The kernel queues the events before the call that caused them returns, so each change
// is seen at the very next look.
TEST_F(FileWatchTest, ReportsOnlyTheFilesThatChanged) {
    test::WriteFileText(settings_, "[Video]\n");
    // The flags follow this list's order: status first, settings second.
    FileWatch watch({status_, settings_});
    // The first look is true for both, even for status_, which does not exist yet.
    EXPECT_EQ(watch.TakeChanges(), (std::vector<bool>{true, true})) << "the first look";
    EXPECT_EQ(watch.TakeChanges(), (std::vector<bool>{false, false})) << "nothing happened";

    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {"created", [&] { test::WriteFileText(status_, R"({"state":"ready"})"); }, {true, false}},
        {"rewritten", [&] { test::WriteFileText(settings_, "[Video]\nfps=60\n"); }, {false, true}},
        {"replaced by a rename",
         [&] {
             // Writing the .tmp neighbour would not count on its own; the rename onto status_
             // does.
             test::WriteFileText(status_.string() + ".tmp", R"({"state":"streaming"})");
             fs::rename(status_.string() + ".tmp", status_);
         },
         {true, false}},
        {"removed", [&] { fs::remove(status_); }, {true, false}},
        {"a neighbour written",
         [&] { test::WriteFileText(dir_.path() / "engine" / "x", "1"); },
         {false, false}},
        {"both",
         [&] {
             // Both paths change before a single look, and both flags come back together.
             test::WriteFileText(status_, "{}");
             fs::remove(settings_);
         },
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(watch.TakeChanges(), c.expected);
        // Each change is reported only once.
        EXPECT_EQ(watch.TakeChanges(), (std::vector<bool>{false, false}));
    }
}

TEST_F(FileWatchTest, FollowsAFolderThatDoesNotExistYet) {
    // Neither config nor config/autostart exists when the watch starts.
    FileWatch watch({entry_});
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{true});
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{false});
    // Unrelated names beside the missing folder's place say nothing.
    fs::create_directories(dir_.path() / "cache");
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{false});

    // Each folder on the way counts, as the entry may have come with it.
    fs::create_directories(entry_.parent_path());
    // The flag is true even though the entry file itself is still absent.
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{true});
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{false});
    test::WriteFileText(entry_, "[Desktop Entry]\n");
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{true});
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{false});
}

TEST_F(FileWatchTest, AFolderThatGoesAndComesBackIsWatchedAgain) {
    test::WriteFileText(status_, "{}");
    FileWatch watch({status_});
    watch.TakeChanges();
    // Removing the whole engine folder, file and all, counts as a change.
    fs::remove_all(status_.parent_path());
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{true});
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{false});

    fs::create_directories(status_.parent_path());
    // The folder's return is reported before any file appears in it, and the file written
    // afterwards is reported on its own look.
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{true});
    test::WriteFileText(status_, R"({"state":"ready"})");
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{true});
    EXPECT_EQ(watch.TakeChanges(), std::vector<bool>{false});
}

}  // namespace
}  // namespace oru::platform
