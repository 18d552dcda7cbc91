/*
 * Tests HostTick, which watches an engine status file, an encoder settings file and an autostart
 * entry, and answers after each Look() which work is due this tick. The first tick reports every
 * kind of work as due. After that, a kind is due again only when a file it depends on changes, or
 * for the reasons each test names. Answering true uses up that answer, so a second Look() with no
 * change reports nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/HostTick.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;

class HostTickTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
    fs::path status_ = dir_.path() / "engine" / "status.json";
    fs::path settings_ = dir_.path() / "engine" / "encoder-settings.ini";
    fs::path entry_ = dir_.path() / "autostart" / "oru-stream-host.desktop";
    // Declared after the three paths because members are built in declaration order, so tick_ gets
    // the finished paths.
    HostTick tick_{status_, settings_, entry_};

    // Folders that arrive make the watch start over and count as a change of everything.
    void SetUp() override {
        fs::create_directories(status_.parent_path());
        fs::create_directories(entry_.parent_path());
    }
};

TEST_F(HostTickTest, AnIdleTickHasNothingToDo) {
    tick_.Look();
    EXPECT_TRUE(tick_.EngineStatusDue(false)) << "the first tick reads what is there";
    EXPECT_TRUE(tick_.EncoderProbeDue("DP-1", false));
    EXPECT_TRUE(tick_.TrayMenuDue());
    for (int i = 0; i < 3; ++i) {
        tick_.Look();
        EXPECT_FALSE(tick_.EngineStatusDue(false));
        EXPECT_FALSE(tick_.EncoderProbeDue("DP-1", false));
        EXPECT_FALSE(tick_.TrayMenuDue());
    }
    // A running engine is followed every second, changed file or not.
    EXPECT_TRUE(tick_.EngineStatusDue(true));
}

TEST_F(HostTickTest, EachChangeWakesWhatDependsOnIt) {
    tick_.Look();
    // Uses up the first-tick probe for DP-1, so the checks below see only what the writes cause.
    tick_.EncoderProbeDue("DP-1", false);

    // A status file change wakes only the engine status read, not the encoder probe or the tray
    // menu.
    test::WriteFileText(status_, R"({"state":"stopped"})");
    tick_.Look();
    EXPECT_TRUE(tick_.EngineStatusDue(false));
    EXPECT_FALSE(tick_.EncoderProbeDue("DP-1", false));
    EXPECT_FALSE(tick_.TrayMenuDue());

    // An autostart entry change wakes the tray menu but not the status read.
    test::WriteFileText(entry_, "[Desktop Entry]\n");
    tick_.Look();
    EXPECT_FALSE(tick_.EngineStatusDue(false));
    EXPECT_TRUE(tick_.TrayMenuDue());

    // Probes are tracked per display: HDMI-1 has never been probed, so it is due once with no file
    // change.
    tick_.Look();
    EXPECT_TRUE(tick_.EncoderProbeDue("HDMI-1", false)) << "another display";
    tick_.Look();
    EXPECT_FALSE(tick_.EncoderProbeDue("HDMI-1", false));
}

TEST_F(HostTickTest, AnEncoderChangeDuringAStreamIsProbedAfterIt) {
    tick_.Look();
    tick_.EncoderProbeDue("DP-1", false);
    // The settings change arrives while streaming (true), so the probe waits until a tick reports
    // no stream.
    test::WriteFileText(settings_, "[Video]\nfps=60\n");
    tick_.Look();
    EXPECT_FALSE(tick_.EncoderProbeDue("DP-1", true));
    tick_.Look();
    EXPECT_FALSE(tick_.EncoderProbeDue("DP-1", true));
    tick_.Look();
    EXPECT_TRUE(tick_.EncoderProbeDue("DP-1", false));
    tick_.Look();
    EXPECT_FALSE(tick_.EncoderProbeDue("DP-1", false));
}

}  // namespace
}  // namespace oru
