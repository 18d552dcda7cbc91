#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Folders.h"
#include "platform/Process.h"
#include "session/EncoderSettings.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;

// A save killed at any moment must leave either the file before it or the file after it:
// the engine supervision reads the file while the window saves. The saver is a process of
// its own, ended from outside as a crash would end it.
TEST(EncoderSettingsWindowsTest, KilledSaveLeavesOldOrNewFile) {
    constexpr int kKills = 10;
    constexpr int kLongestWaitMicroseconds = 3000;
    // Two complete maps that differ in many lines, so a torn file could not pass for either.
    const std::vector<std::string> changes = {
        "encoder=nvenc", "qp=40", "amd_max_au_size=2147483647", "sw_tune=film", "min_threads=64"};
    const EncoderOptions before = DefaultEncoderOptions();
    EncoderOptions after = before;
    for (const std::string& change : changes) {
        SetEncoderOption(after, change.substr(0, change.find('=')),
                         change.substr(change.find('=') + 1));
    }
    test::TempDir dir;
    const fs::path file = dir.path() / "encoder-settings.ini";
    std::vector<std::string> arguments{dir.path().string()};
    arguments.insert(arguments.end(), changes.begin(), changes.end());

    std::mt19937 random(7);  // fixed: a failure repeats
    std::uniform_int_distribution<int> wait(0, kLongestWaitMicroseconds);
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        SaveEncoderSettings(before, dir.path());
        const fs::file_time_type saved = fs::last_write_time(file);
        platform::ChildProcess saver(platform::ExecutableDirectory() / "encoder_saver.exe",
                                     arguments, dir.path());
        // Killed while it saves, not while it starts. Only the file's times are looked at:
        // a reader holding the file open would make the saver's replacement fail.
        ASSERT_TRUE(test::Eventually([&] {
            std::error_code ignored;
            return fs::last_write_time(file, ignored) != saved;
        }));
        std::this_thread::sleep_for(std::chrono::microseconds(wait(random)));
        ASSERT_TRUE(saver.IsRunning()) << "the saver ended by itself";
        saver.Terminate();

        EncoderOptions loaded;
        ASSERT_EQ(test::FailureOf([&] { loaded = LoadEncoderSettings(file); }), test::kNoFailure);
        EXPECT_TRUE(loaded == before || loaded == after);
        const std::string text = test::ReadFileText(file).value_or("");
        EXPECT_TRUE(text == SerializeEncoderSettings(before) ||
                    text == SerializeEncoderSettings(after));
    }
}

}  // namespace
}  // namespace oru
