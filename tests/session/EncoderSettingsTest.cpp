/*
 * Tests the encoder option table, one row per key with section, label, allowed list or integer
 * range, and default. SetEncoderOption checks one value against its row. Parsing, serializing in
 * table order, and loading and saving a key=value file are covered too. A save writes
 * encoder-settings.tmp and then replaces encoder-settings.ini with it; the tests block each step
 * with a folder in the way and kill a forked saver at random moments. Failures are compared by
 * their message text through FailureOf.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Folders.h"
#include "session/EncoderSettings.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using test::FailureOf;
using test::kNoFailure;
using ::testing::HasSubstr;

// The file the engine gets when nothing was ever changed, byte for byte.
constexpr std::string_view kDefaultFile =
    "encoder=auto\nhevc_mode=auto\nav1_mode=auto\ncapture=auto\nchroma=420\n"
    "fec_percentage=20\nlan_encryption=disabled\ninternet_encryption=optional\n"
    "display_configuration=disabled\ndisplay_resolution=keep\ndisplay_refresh=keep\n"
    "display_hdr=keep\ndisplay_restore=enabled\nqp=28\nnvenc_preset=1\n"
    "nvenc_split_encode=driver_decides\nnvenc_twopass=quarter_res\nnvenc_spatial_aq=disabled\n"
    "nvenc_vbv_increase=0\nnvenc_realtime_hags=enabled\nnvenc_latency_over_power=enabled\n"
    "nvenc_opengl_vulkan_on_dxgi=enabled\nnvenc_h264_cavlc=disabled\n"
    "nvenc_enable_min_qp=disabled\nnvenc_min_qp_h264=19\nnvenc_min_qp_hevc=23\n"
    "nvenc_min_qp_av1=23\nnvenc_weighted_prediction=disabled\nnvenc_insert_filler_data=disabled\n"
    "qsv_preset=medium\nqsv_coder=auto\nqsv_slow_hevc=disabled\namd_usage=ultralowlatency\n"
    "amd_rc=vbr_latency\namd_enforce_hrd=disabled\namd_max_au_size=-1\namd_quality=balanced\n"
    "amd_usage_hevc=ultralowlatency\namd_rc_hevc=vbr_latency\namd_quality_hevc=balanced\n"
    "amd_usage_av1=ultralowlatency\namd_rc_av1=vbr_latency\namd_quality_av1=balanced\n"
    "amd_preanalysis=disabled\namd_vbaq=enabled\namd_coder=auto\nsw_preset=superfast\n"
    "sw_tune=zerolatency\nmin_threads=2\n";

// The message a value refused by its row produces, e.g. "Invalid encoder option: qp".
std::string Invalid(std::string_view key) {
    return "Invalid encoder option: " + std::string(key);
}
// The message for a key that has no row in the table.
std::string Unknown(std::string_view key) {
    return "Unknown encoder option: " + std::string(key);
}

// Two complete maps that differ in many lines, so a torn file could not pass for either.
EncoderOptions ChangedOptions() {
    // min_threads 64 and amd_max_au_size 2147483647 are the upper ends of their ranges, so they
    // also exercise range edges.
    EncoderOptions options = DefaultEncoderOptions();
    SetEncoderOption(options, "encoder", "nvenc");
    SetEncoderOption(options, "qp", "40");
    SetEncoderOption(options, "amd_max_au_size", "2147483647");
    SetEncoderOption(options, "sw_tune", "film");
    SetEncoderOption(options, "min_threads", "64");
    return options;
}

TEST(EncoderSettingsTest, DefaultsFormTheWholeFileInTableOrder) {
    EXPECT_EQ(EncoderOptionTable().size(), 49U);
    const EncoderOptions defaults = DefaultEncoderOptions();
    EXPECT_EQ(defaults.size(), 49U);
    // Serializing the defaults must match kDefaultFile byte for byte, in table order.
    EXPECT_EQ(SerializeEncoderSettings(defaults), kDefaultFile);

    test::TempDir dir;
    test::WriteFileText(dir.path() / "empty.ini", "");
    EXPECT_EQ(LoadEncoderSettings(dir.path() / "empty.ini"), defaults);
    // An empty file and a missing file both load as the full set of defaults.
    EXPECT_EQ(LoadEncoderSettings(dir.path() / "missing.ini"), defaults);

    // Every default passes its own row's rules: a typo in a range or a list shows here.
    for (const EncoderOption& option : EncoderOptionTable()) {
        EncoderOptions options = DefaultEncoderOptions();
        // Each row is checked on a fresh map, so one failure cannot affect the next row.
        EXPECT_EQ(FailureOf([&] { SetEncoderOption(options, option.key, option.defaultValue); }),
                  kNoFailure)
            << option.key;
    }
}

TEST(EncoderSettingsTest, RowsCarrySectionsListsAndRanges) {
    struct Row {
        std::string_view key, section, label, allowed;
        std::int32_t minimum, maximum;
    };
    // List rows carry '|'-separated values and a 0..0 range; numeric rows carry an empty list and
    // their bounds.
    const Row rows[] = {
        {"encoder", "General", "Encoder", "auto|nvenc|amf|qsv|mediafoundation|software", 0, 0},
        {"fec_percentage", "Network", "Video FEC (%)", "", 0, 255},
        {"display_restore", "Video", "Restore display after streaming", "disabled|enabled", 0, 0},
        {"nvenc_preset", "nvenc", "Preset", "1|2|3|4|5|6|7", 0, 0},
        {"nvenc_min_qp_av1", "nvenc", "AV1 minimum QP", "", 0, 255},
        {"amd_max_au_size", "amf", "Maximum access unit size", "", -1, 2147483647},
        {"amd_usage_av1", "amf", "AV1 usage",
         "transcoding|webcam|lowlatency_high_quality|lowlatency|ultralowlatency", 0, 0},
        {"sw_preset", "software", "Preset",
         "ultrafast|superfast|veryfast|faster|fast|medium|slow|slower|veryslow", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        const EncoderOption* option = FindEncoderOption(row.key);
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(option->section, row.section);
        EXPECT_EQ(option->label, row.label);
        EXPECT_EQ(option->allowed, row.allowed);
        EXPECT_EQ(option->minimum, row.minimum);
        EXPECT_EQ(option->maximum, row.maximum);
    }
    const std::set<std::string_view> sections = {"General", "Video", "Network", "nvenc",
                                                 "qsv",     "amf",   "software"};
    for (const EncoderOption& option : EncoderOptionTable()) {
        EXPECT_TRUE(sections.contains(option.section)) << option.key;
    }
}

TEST(EncoderSettingsTest, ValuesAreCheckedAgainstTheirRow) {
    struct Case {
        std::string_view key, value;
        std::string failure;
    };
    // Numbers must be plain decimal digits, with a minus sign only where the range allows it.
    // Leading zeros pass ("007"); sign, blanks, hex, empty text and overflow fail. List values
    // must match an entry exactly, with case counting. Keys are also case-sensitive.
    const Case cases[] = {
        {"fec_percentage", "256", Invalid("fec_percentage")},
        {"fec_percentage", "255", kNoFailure},
        {"min_threads", "0", Invalid("min_threads")},
        {"min_threads", "65", Invalid("min_threads")},
        {"min_threads", "1", kNoFailure},
        {"qp", "52", Invalid("qp")},
        {"qp", "+5", Invalid("qp")},
        {"qp", " 5", Invalid("qp")},
        {"qp", "5 ", Invalid("qp")},
        {"qp", "", Invalid("qp")},
        {"qp", "-", Invalid("qp")},
        {"qp", "99999999999", Invalid("qp")},
        {"qp", "0x10", Invalid("qp")},
        {"qp", "007", kNoFailure},
        {"amd_max_au_size", "-1", kNoFailure},
        {"amd_max_au_size", "2147483647", kNoFailure},
        {"amd_max_au_size", "2147483648", Invalid("amd_max_au_size")},
        {"amd_max_au_size", "-2", Invalid("amd_max_au_size")},
        {"chroma", "422", Invalid("chroma")},
        {"chroma", "444", kNoFailure},
        {"encoder", "Auto", Invalid("encoder")},
        {"encoder", "auto|nvenc", Invalid("encoder")},
        {"encoder", "", Invalid("encoder")},
        {"encoder", "|", Invalid("encoder")},
        {"encoder", "nv", Invalid("encoder")},
        {"encoder", "mediafoundation", kNoFailure},
        {"nvenc_preset", "7", kNoFailure},
        {"nvenc_preset", "8", Invalid("nvenc_preset")},
        {"bogus", "1", Unknown("bogus")},
        {"Encoder", "auto", Unknown("Encoder")},
        {"", "auto", Unknown("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
        EncoderOptions options = DefaultEncoderOptions();
        EXPECT_EQ(FailureOf([&] { SetEncoderOption(options, c.key, c.value); }), c.failure);
        if (c.failure == kNoFailure) {
            EXPECT_EQ(options.at(std::string(c.key)), c.value);  // stored as given, "007" too
        } else {
            // A refused value must leave the whole map at its defaults.
            EXPECT_EQ(options, DefaultEncoderOptions());
        }
    }
}

TEST(EncoderSettingsTest, ReadsRecordsLeniently) {
    struct Case {
        std::string_view text;
        std::string_view key;  // checked when the text is accepted
        std::string_view value;
        std::string failure;
    };
    // CRLF and blank lines are accepted, a repeated key keeps its last value, and keys not in the
    // text keep their defaults. A line without '=' is a record error. Text after the first '=' is
    // the value, so a stray '=', blank or extra '\r' makes it invalid. A leading blank becomes
    // part of the key.
    const Case cases[] = {
        {"encoder=nvenc\r\n", "encoder", "nvenc", kNoFailure},
        {"\n\r\n\nqp=30\n\n", "qp", "30", kNoFailure},
        {"qp=30\nqp=31", "qp", "31", kNoFailure},
        {"sw_tune=film\nencoder=amf\n", "sw_tune", "film", kNoFailure},
        {"min_threads=8", "encoder", "auto", kNoFailure},
        {"bogus=1\n", "", "", Unknown("bogus")},
        {"encoder\n", "", "", "Invalid encoder settings record"},
        {"qp=30\nencoder\r\nqp=31\n", "", "", "Invalid encoder settings record"},
        {"encoder==auto\n", "", "", Invalid("encoder")},
        {"encoder= auto\n", "", "", Invalid("encoder")},
        {"encoder=auto\r\r\n", "", "", Invalid("encoder")},
        {" encoder=auto\n", "", "", Unknown(" encoder")},
        {"=auto\n", "", "", Unknown("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EncoderOptions options;
        EXPECT_EQ(FailureOf([&] { options = ParseEncoderSettings(c.text); }), c.failure);
        if (c.failure == kNoFailure) {
            // A parsed result always holds all 49 keys.
            EXPECT_EQ(options.size(), 49U);
            EXPECT_EQ(options.at(std::string(c.key)), c.value);
        }
    }
}

TEST(EncoderSettingsTest, LoadReportsFilesThatCannotBeRead) {
    test::TempDir dir;
    // A folder in the file's place cannot be read as text.
    fs::create_directory(dir.path() / "folder.ini");
    EXPECT_EQ(FailureOf([&] { LoadEncoderSettings(dir.path() / "folder.ini"); }),
              "Cannot read encoder settings");

    test::WriteFileText(dir.path() / "bad.ini", "encoder=auto\nqp=52\n");
    // Loading also checks each value against its row.
    EXPECT_EQ(FailureOf([&] { LoadEncoderSettings(dir.path() / "bad.ini"); }), Invalid("qp"));
}

TEST(EncoderSettingsTest, SerializingNeedsEveryKey) {
    EncoderOptions options = DefaultEncoderOptions();
    options.erase("min_threads");
    // Serializing needs every table key present.
    EXPECT_THROW(SerializeEncoderSettings(options), std::out_of_range);
}

TEST(EncoderSettingsTest, SaveWritesTheFileThatLoadsBack) {
    test::UserFolders folders;
    // The user's local application data: the private data folder here, the known folder of
    // the build's own prefix on Windows.
    const fs::path engine =
        platform::LocalAppDataFolder().value() / "ORU Stream Host" / "oru-engine";
    EXPECT_EQ(EncoderSettingsPath(), engine / "encoder-settings.ini");

    const EncoderOptions changed = ChangedOptions();
    SaveEncoderSettings(changed);  // creates the missing folders
    EXPECT_EQ(test::ReadFileText(EncoderSettingsPath()), SerializeEncoderSettings(changed));
    EXPECT_EQ(LoadEncoderSettings(EncoderSettingsPath()), changed);
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(engine / "encoder-settings.tmp"));

    // A temporary file left by an interrupted save is simply written over.
    test::WriteFileText(engine / "encoder-settings.tmp", "encoder=nv");
    SaveEncoderSettings(DefaultEncoderOptions());
    EXPECT_EQ(test::ReadFileText(EncoderSettingsPath()), kDefaultFile);
    EXPECT_FALSE(fs::exists(engine / "encoder-settings.tmp"));
    // Removed so the file does not remain after the test.
    fs::remove(EncoderSettingsPath());
}

TEST(EncoderSettingsTest, RefusedSaveLeavesTheOldFile) {
    test::TempDir dir;
    const fs::path file = dir.path() / "encoder-settings.ini";
    // The folder argument makes the save write into the temporary directory.
    SaveEncoderSettings(ChangedOptions(), dir.path());
    const std::string before = SerializeEncoderSettings(ChangedOptions());

    EncoderOptions outOfRange = DefaultEncoderOptions();
    outOfRange["qp"] = "52";
    EncoderOptions incomplete = DefaultEncoderOptions();
    incomplete.erase("sw_tune");
    EncoderOptions unknownExtra = DefaultEncoderOptions();
    unknownExtra["bogus"] = "1";  // keys outside the table are not the file's business

    EXPECT_EQ(FailureOf([&] { SaveEncoderSettings(outOfRange, dir.path()); }), Invalid("qp"));
    // Validation happens before anything is written, and a missing key is reported as invalid.
    EXPECT_EQ(FailureOf([&] { SaveEncoderSettings(incomplete, dir.path()); }), Invalid("sw_tune"));
    EXPECT_EQ(test::ReadFileText(file), before);
    // Neither refused save may leave a temporary file.
    EXPECT_FALSE(fs::exists(dir.path() / "encoder-settings.tmp"));

    // The extra key is ignored, so the file equals the defaults.
    SaveEncoderSettings(unknownExtra, dir.path());
    EXPECT_EQ(test::ReadFileText(file), kDefaultFile);
}

TEST(EncoderSettingsTest, SaveFailuresNameTheirStep) {
    test::TempDir dir;
    const fs::path blocked = dir.path() / "plain-file";
    test::WriteFileText(blocked, "x");
    const std::string folderFailure =
        FailureOf([&] { SaveEncoderSettings(DefaultEncoderOptions(), blocked / "engine"); });
    // The failure text includes create_directories, the step that failed.
    EXPECT_THAT(folderFailure, HasSubstr("create_directories"));

    // A folder in the way of the temporary file stops the write; one in the way of the
    // file itself stops the replace, and the folder's content survives.
    const fs::path writeBlocked = dir.path() / "write";
    fs::create_directories(writeBlocked / "encoder-settings.tmp");
    EXPECT_EQ(FailureOf([&] { SaveEncoderSettings(DefaultEncoderOptions(), writeBlocked); }),
              "Cannot save encoder settings");

    const fs::path replaceBlocked = dir.path() / "replace";
    fs::create_directories(replaceBlocked / "encoder-settings.ini");
    test::WriteFileText(replaceBlocked / "encoder-settings.ini" / "keep", "kept");
    EXPECT_EQ(FailureOf([&] { SaveEncoderSettings(DefaultEncoderOptions(), replaceBlocked); }),
              "Cannot replace encoder settings");
    // The replace failed without disturbing the folder's contents.
    EXPECT_EQ(test::ReadFileText(replaceBlocked / "encoder-settings.ini" / "keep"), "kept");
}

#ifndef _WIN32
// A save killed at any moment must leave either the file before it or the file after it:
// the engine supervision reads the file while the window saves. (It forks the saver, which
// Windows cannot.)
TEST(EncoderSettingsTest, KilledSaveLeavesOldOrNewFile) {
    constexpr int kKills = 30;
    constexpr int kLongestWaitMicroseconds = 3000;
    test::TempDir dir;
    const fs::path file = dir.path() / "encoder-settings.ini";
    const EncoderOptions before = DefaultEncoderOptions();
    const EncoderOptions after = ChangedOptions();
    SaveEncoderSettings(before, dir.path());

    // A fixed seed gives the same wait times on every run.
    std::mt19937 random(7);  // fixed: a failure repeats
    std::uniform_int_distribution<int> wait(0, kLongestWaitMicroseconds);
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The forked child alternates between the two maps forever; it ends by itself only
            // when a save throws.
            for (bool next = true;; next = !next) {
                try {
                    SaveEncoderSettings(next ? after : before, dir.path());
                } catch (...) {
                    ::_exit(1);
                }
            }
        }
        // A random pause of 0 to 3000 µs lets the kill land at different points of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(wait(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A signalled status shows the kill, not a failing save, ended the child.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself";

        EncoderOptions loaded;
        ASSERT_EQ(FailureOf([&] { loaded = LoadEncoderSettings(file); }), kNoFailure);
        // The file left behind must load as one of the two maps, never a mix.
        EXPECT_TRUE(loaded == before || loaded == after);
        const std::string text = test::ReadFileText(file).value_or("");
        EXPECT_TRUE(text == SerializeEncoderSettings(before) ||
                    text == SerializeEncoderSettings(after));
    }
}

#endif

TEST(EncoderSettingsTest, ChoiceLabels) {
    struct Case {
        std::string_view key, value, label;
    };
    // Each case pairs a stored value with the label shown for it.
    const Case cases[] = {
        {"encoder", "auto", "Auto"},
        {"encoder", "software", "Software (x264)"},
        {"nvenc_preset", "1", "P1"},
        {"nvenc_preset", "7", "P7"},
        {"hevc_mode", "hdr", "SDR + HDR"},
        {"chroma", "420", "4:2:0"},
        {"internet_encryption", "optional", "If supported"},
        {"display_configuration", "exclusive", "Only selected display"},
        {"amd_rc", "vbr_peak", "Peak-constrained VBR"},
        {"amd_usage", "lowlatency_high_quality", "Low latency high quality"},
        {"qsv_preset", "veryfast", "Veryfast"},
        {"sw_tune", "film", "Film"},
        {"amd_quality", "balanced", "Balanced"},
        {"sw_tune", "zerolatency", "Zero latency"},
    };
    for (const Case& c : cases) {
        // The key and value are printed with a failure, since these cases have no trace.
        EXPECT_EQ(EncoderValueLabel(c.key, c.value), c.label) << c.key << "=" << c.value;
    }
}

}  // namespace
}  // namespace oru
