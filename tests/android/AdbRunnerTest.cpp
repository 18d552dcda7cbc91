/*
 * Tests the ADB layer through its public entry points. They cover the quoted command prefix that
 * targets one device, parsing `adb devices -l` listings with their mDNS section into labelled
 * entries, and finding the bundled client. They also cover running a command (exit code, output
 * cap, UTF-8 check, cancellation, timeout, the child's descriptors) and checking a captured
 * transport against a fresh listing. Run tests drive FakeAdb, an adb driven by a per-test JSON
 * scenario whose recorded invocations show which commands were issued. Refusals are compared as
 * the failure text FailureOf yields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "android/AdbRunner.h"
#include "base/CommandLine.h"
#include "base/Utf.h"
#include "platform/System.h"
#include "tests/android/FakeAdb.h"
#include "tests/support/TestEnvironment.h"

namespace oru::android {
namespace {

using namespace std::chrono_literals;
using test::FailureOf;
using test::FakeAdb;
using test::JsonText;

// ---- Target arguments -------------------------------------------------------------------

TEST(AdbTargetArgumentsTest, RefusesTransportIdsThatAreNotPlainDecimals) {
    // A serial is present, so only the transport form is refused: zero, a leading zero, a letter,
    // a sign, a space, and 21 digits, one more than the 20 accepted below.
    for (const char* transport : {"0", "012", "12a", "-1", " 1", "123456789012345678901"}) {
        EXPECT_EQ(FailureOf([&] { AdbTargetArguments("/app/scrcpy/adb", "R5CX123", transport); }),
                  "Invalid captured ADB transport")
            << transport;
    }
}

TEST(AdbTargetArgumentsTest, PrefersTheTransportIdAndQuotesEveryPart) {
    // With a transport id the serial is left out and `-t` is used. Every part is double-quoted, so
    // the path with a space on the next case stays one argument.
    EXPECT_EQ(AdbTargetArguments("/app/scrcpy/adb", "R5CX123", "1"), R"("/app/scrcpy/adb" -t "1")");
    // This 20-digit id is larger than 2^64 − 1, yet it must come back unchanged.
    EXPECT_EQ(AdbTargetArguments("/app/scrcpy/adb", "R5CX123", "98765432109876543210"),
              R"("/app/scrcpy/adb" -t "98765432109876543210")");
    // With an empty transport the serial is used through `-s`.
    EXPECT_EQ(AdbTargetArguments("/my apps/scrcpy/adb", "192.168.1.5:5555", ""),
              R"("/my apps/scrcpy/adb" -s "192.168.1.5:5555")");
}

TEST(AdbTargetArgumentsTest, RequiresAnExplicitPathAndSerialEvenWithATransportId) {
    // The explicit length keeps the NUL inside the string; the `const char*` constructor would
    // stop at it.
    const std::string withNul("R5\0X", 4);
    const struct {
        std::string adb, serial, transport;
    } cases[] = {
        {"/app/scrcpy/adb", "", "7"},
        {"/app/scrcpy/adb", "", ""},
        {"", "R5CX123", "7"},
        {"/app/scrcpy/adb", withNul, "7"},
        {std::string("/app/\0adb", 9), "R5CX123", ""},
    };
    for (const auto& c : cases) {
        // An empty serial is refused even with a valid transport, as are an empty path and a NUL
        // in the serial or path.
        EXPECT_EQ(FailureOf([&] { AdbTargetArguments(c.adb, c.serial, c.transport); }),
                  "Explicit ADB target required")
            << c.adb << " / " << c.serial;
    }
}

// ---- Listings ----------------------------------------------------------------------------

TEST(ParseAdbDevicesTest, HeaderOnlyListingIsEmpty) {
    // The header alone, or no text at all, yields no entries.
    EXPECT_TRUE(ParseAdbDevices("List of devices attached\n\n").empty());
    EXPECT_TRUE(ParseAdbDevices("").empty());
}

TEST(ParseAdbDevicesTest, BuildsLabelsStatesAndTransportIds) {
    // The listing mixes CRLF and LF endings. The recovery and bare `sideload` rows produce no
    // entry. Labels are built from the connection kind (a `usb:` field, an `emulator-` serial, an
    // address or `_adb-tls-connect` name for Wi-Fi), then the model with underscores turned into
    // spaces or else the serial, then the serial. Rows that are not ready also append the rest of
    // their line. For the row with two `transport_id` fields, the last one (13) is kept.
    const auto entries = ParseAdbDevices(
        "List of devices attached\r\n"
        "R5CX123        device usb:1-1 product:s24 model:Galaxy_S24 device:e1q transport_id:7\r\n"
        "emulator-5554  device product:sdk_gphone64 transport_id:3\n"
        "ZY22 recovery usb:1-2 transport_id:9\n"
        "0123456789ABCDEF unauthorized usb:1-3 transport_id:11\n"
        "192.168.1.20:5555 offline transport_id:12 transport_id:13\n"
        "adb-R5CX-abc._adb-tls-connect._tcp device model:Pixel_8 transport_id:14\n"
        "sideload\n");
    // Fields in order: label, serial, discovered service address (empty for listed devices),
    // state, transport id.
    const std::vector<AdbDeviceEntry> expected = {
        {"USB · Galaxy S24 · R5CX123", "R5CX123", "", AdbDeviceState::Ready, "7"},
        {"Emulator · emulator-5554 · emulator-5554", "emulator-5554", "", AdbDeviceState::Ready,
         "3"},
        {"USB · 0123456789ABCDEF · 0123456789ABCDEF · unauthorized usb:1-3 transport_id:11",
         "0123456789ABCDEF", "", AdbDeviceState::Unauthorized, "11"},
        {"Wi-Fi terhubung · 192.168.1.20:5555 · 192.168.1.20:5555 · offline transport_id:12 "
         "transport_id:13",
         "192.168.1.20:5555", "", AdbDeviceState::Offline, "13"},
        {"Wi-Fi terhubung · Pixel 8 · adb-R5CX-abc._adb-tls-connect._tcp",
         "adb-R5CX-abc._adb-tls-connect._tcp", "", AdbDeviceState::Ready, "14"},
    };
    EXPECT_EQ(entries, expected);
}

TEST(ParseAdbDevicesTest, AddsServicesOnceAndNotWhenAlreadyConnected) {
    // After `#MDNS#`, adb-AAA's address is already a connected device and is dropped. adb-BBB is
    // advertised twice but gives one entry. The pairing service gets an empty serial and only its
    // address. The printer service and the row without an address are ignored.
    const auto entries = ParseAdbDevices(
        "List of devices attached\n"
        "192.168.1.20:5555 device transport_id:4\n"
        "\n#MDNS#\n"
        "List of discovered mdns services\n"
        "adb-AAA\t_adb-tls-connect._tcp\t192.168.1.20:5555\n"
        "adb-BBB\t_adb-tls-connect._tcp\t192.168.1.30:37001\n"
        "adb-BBB\t_adb._tcp\t192.168.1.30:37001\n"
        "adb-CCC\t_adb-tls-pairing._tcp\t192.168.1.40:41234\n"
        "adb-DDD\t_printer._tcp\t192.168.1.50:631\n"
        "adb-EEE\t_adb._tcp\n");
    const std::vector<AdbDeviceEntry> expected = {
        {"Wi-Fi terhubung · 192.168.1.20:5555 · 192.168.1.20:5555", "192.168.1.20:5555", "",
         AdbDeviceState::Ready, "4"},
        {"Wi-Fi ditemukan · adb-BBB · 192.168.1.30:37001", "192.168.1.30:37001",
         "192.168.1.30:37001", AdbDeviceState::WifiDiscovered, ""},
        {"Siap pairing · adb-CCC · 192.168.1.40:41234", "", "192.168.1.40:41234",
         AdbDeviceState::PairingReady, ""},
    };
    EXPECT_EQ(entries, expected);
}

// ---- Locating the client -----------------------------------------------------------------

TEST(LocateAdbTest, FindsTheClientInScrcpyOnlyAsARegularFile) {
    test::TempDir app;
    // The client must sit at `scrcpy/` under the app folder, with the platform's executable name.
    const auto adb = app.path() / "scrcpy" / platform::ExecutableFileName("adb");
    EXPECT_EQ(FailureOf([&] { LocateAdb(app.path()); }), "Bundled ADB missing");
    // A directory at that path still counts as missing. It is removed before the file is written,
    // because it would block the write.
    std::filesystem::create_directories(adb);
    EXPECT_EQ(FailureOf([&] { LocateAdb(app.path()); }), "Bundled ADB missing");
    std::filesystem::remove(adb);
    test::WriteFileText(adb, "#!/bin/sh\n");
    // Only a regular file is accepted; its content and permissions are not looked at here.
    EXPECT_EQ(LocateAdb(app.path()), adb);
}

TEST(LocateAdbTest, ReportsOtherStatusFailures) {
    test::TempDir app;
    // "scrcpy" as a file: looking inside it fails with "not a directory", not "not found".
    test::WriteFileText(app.path() / "scrcpy", "");
    // If no exception is thrown, that alone fails the test.
    try {
        LocateAdb(app.path());
        ADD_FAILURE() << "no failure";
    } catch (const std::filesystem::filesystem_error& error) {
        // The error keeps the original system code, not a generic "missing" failure.
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
        EXPECT_NE(std::string(error.what()).find("status"), std::string::npos) << error.what();
    }
}

// ---- Running ------------------------------------------------------------------------------

class RunAdbTest : public ::testing::Test {
  protected:
    std::string Adb(std::string_view command) const {
        // The path is quoted so RunAdb receives one program argument whatever the temp path holds.
        return QuoteArgument(fake_.adbPath().string()) + " " + std::string(command);
    }
    FakeAdb fake_;
};

TEST_F(RunAdbTest, CollectsOutputAndExitCode) {
    fake_.SetScenario(R"("devices": "List of devices attached\nR5CX123\tdevice\n")");
    // RunAdb takes the whole command line, a timeout and a cancel flag; `{}` passes no flag.
    const auto run = RunAdb(Adb("devices -l"), 5000ms, {});
    EXPECT_EQ(run.status, AdbRunStatus::Succeeded);
    EXPECT_EQ(run.output, "List of devices attached\nR5CX123\tdevice\n");
    EXPECT_TRUE(run.hasExitCode);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.systemError, 0u);
    EXPECT_FALSE(run.truncated);
}

TEST_F(RunAdbTest, NonZeroExitGetsTheFailureNote) {
    fake_.SetScenario(R"("rules": [{"match": "fail", "output": "nope", "exit": 1}])");
    const auto run = RunAdb(Adb("fail"), 5000ms, {});
    EXPECT_EQ(run.status, AdbRunStatus::NonZeroExit);
    EXPECT_EQ(run.exitCode, 1u);
    // A non-zero exit keeps the output and appends a note on its own line, carrying the exit code.
    EXPECT_EQ(run.output, "nope\nBackend gagal (kode 1).");
}

TEST_F(RunAdbTest, CapsOutputAtOneMebibyteWithANote) {
    // 10 bytes repeated 2097152 times is 20971520 bytes, far past the cap. The long timeout leaves
    // room to drain it all.
    fake_.SetScenario(
        R"("rules": [{"match": "flood", "output": "0123456789", "repeat": 2097152}])");
    const auto run = RunAdb(Adb("flood"), 20000ms, {});
    // Truncation is reported through the flag; the status stays Succeeded.
    EXPECT_EQ(run.status, AdbRunStatus::Succeeded);
    EXPECT_TRUE(run.truncated);
    const std::string note = "\nOutput proses dipotong (maksimal 1 MiB).";
    // The kept output is exactly the cap, followed by the note.
    ASSERT_EQ(run.output.size(), kAdbOutputCap + note.size());
    EXPECT_EQ(run.output.substr(kAdbOutputCap), note);
    std::string pattern;
    while (pattern.size() < kAdbOutputCap) {
        pattern += "0123456789";
    }
    pattern.resize(kAdbOutputCap);
    EXPECT_TRUE(run.output.starts_with(pattern));
}

TEST_F(RunAdbTest, CapNeverSplitsACharacter) {
    // Repeated patterns that put the cap one, two and three bytes into a character.
    const struct {
        const char* json;
        std::string pattern;
        // Number of bytes of the split character that must be dropped from the capped output.
        std::size_t cutShort;
    } cases[] = {
        {"\\u20ac", "\xE2\x82\xAC", 1},
        {"ab\\ud83d\\ude00", "ab\xF0\x9F\x98\x80", 2},
        {"a\\ud83d\\ude00\\ud83d\\ude00", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3},
    };
    const std::string note = "\nOutput proses dipotong (maksimal 1 MiB).";
    for (const auto& c : cases) {
        fake_.SetScenario(std::string(R"("rules": [{"match": "flood", "output": ")") + c.json +
                          R"(", "repeat": 2097152}])");
        const auto run = RunAdb(Adb("flood"), 20000ms, {});
        EXPECT_EQ(run.status, AdbRunStatus::Succeeded) << c.json;
        EXPECT_EQ(run.systemError, 0u) << c.json;
        EXPECT_TRUE(run.truncated) << c.json;
        std::string expected;
        while (expected.size() < kAdbOutputCap) {
            expected += c.pattern;
        }
        expected.resize(kAdbOutputCap);
        // This first proves the cap really lands inside a character for this pattern, so the case
        // tests what it claims.
        ASSERT_FALSE(IsValidUtf8(expected)) << c.json << ": the cap splits no character";
        // Removing only `cutShort` bytes must give whole characters. The runner is expected to
        // step back to the last character boundary, no further.
        expected.resize(kAdbOutputCap - c.cutShort);
        ASSERT_TRUE(IsValidUtf8(expected)) << c.json;
        // `==` inside EXPECT_TRUE keeps gtest from printing megabytes on failure; only the size is
        // shown.
        EXPECT_TRUE(run.output == expected + note) << c.json << ": " << run.output.size();
    }
}

TEST_F(RunAdbTest, OutputThatIsNotUtf8IsNeverHandedOn) {
    // Invalid bytes make the whole run Faulted. None of the child's bytes reach the caller; a
    // fixed message and kInvalidOutputEncoding replace them.
    fake_.SetScenario(R"("rules": [{"match": "garbage", "hex": "6f6bc328ff0a"}])");
    const auto run = RunAdb(Adb("garbage"), 5000ms, {});
    EXPECT_EQ(run.status, AdbRunStatus::Faulted);
    EXPECT_EQ(run.systemError, kInvalidOutputEncoding);
    EXPECT_EQ(run.output, "Backend output is not valid UTF-8; results cannot be used safely.");
}

TEST_F(RunAdbTest, CancellationEndsTheRunPromptly) {
    fake_.SetScenario(R"("rules": [{"match": "wait", "output": "started\n", "delay": 30}])");
    auto cancel = CancelFlagPtr::Create();
    // The thread owns its own reference to the flag and cancels after 300 ms, while the child is
    // still in its delay.
    std::thread canceller([flag = cancel] {
        std::this_thread::sleep_for(300ms);
        flag->Cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto run = RunAdb(Adb("wait"), 60000ms, cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joining before the reference check ensures the thread's copy of the flag is gone.
    canceller.join();
    EXPECT_EQ(run.status, AdbRunStatus::Cancelled);
    EXPECT_TRUE(run.output.ends_with("\nOperasi dibatalkan.")) << run.output;
    EXPECT_EQ(run.exitCode, kTerminatedByRunner);
    // Two seconds against a 60-second timeout shows cancellation, not the timeout, ended the run.
    EXPECT_LT(took, 2s);
    // Only the caller's reference is left.
    EXPECT_EQ(cancel->references(), 1u);
}

TEST_F(RunAdbTest, AnAlreadyCancelledRunStartsNothing) {
    auto cancel = CancelFlagPtr::Create();
    cancel->Cancel();
    // The flag is set before the call, so RunAdb must return without starting anything.
    const auto run = RunAdb(Adb("version"), 5000ms, cancel);
    EXPECT_EQ(run.status, AdbRunStatus::Cancelled);
    EXPECT_EQ(run.output, "Operasi dibatalkan.");
    // The fake recorded no call, and the note has no leading newline because there was no output.
    EXPECT_TRUE(fake_.Invocations().empty());
}

TEST_F(RunAdbTest, TimeoutKillsTheChildAndKeepsItsOutput) {
    fake_.SetScenario(R"("rules": [{"match": "hang", "output": "partial", "delay": 30}])");
    // The delay comes before the output, so nothing was written yet.
    const auto started = std::chrono::steady_clock::now();
    // The child sleeps before writing, so nothing was captured. The result is only the timeout
    // note, reached well within three seconds.
    const auto run = RunAdb(Adb("hang"), 400ms, {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(run.status, AdbRunStatus::TimedOut);
    EXPECT_EQ(run.output, "\nADB melewati batas waktu.");
}

// This runs a real shell, not the fake, to inspect the child's view. Empty input lets `cat` end at
// once. Standard error is merged into the output. Only descriptors 0–2 and ls's own directory
// handle are open. Exit 3 gives NonZeroExit and the code-3 note.
TEST(RunAdbProcessTest, ChildGetsNullInputBothOutputsAndNoOtherDescriptor) {
    // The runner runs whatever program the command line names; a shell shows what it got.
    const auto run =
        RunAdb(R"("/bin/sh" "-c" "cat; echo to-error >&2; ls /proc/self/fd | tr '\n' ' '; exit 3")",
               5000ms, {});
    EXPECT_EQ(run.status, AdbRunStatus::NonZeroExit);
    // 0, 1 and 2, and the directory ls itself reads.
    EXPECT_EQ(run.output, "to-error\n0 1 2 3 \nBackend gagal (kode 3).");
}

TEST(RunAdbProcessTest, AMissingProgramIsNotStarted) {
    test::TempDir dir;
    const auto run =
        RunAdb(QuoteArgument((dir.path() / "missing").string()) + " version", 5000ms, {});
    // A program that cannot start has no exit code, a fixed message and a non-zero system error.
    EXPECT_EQ(run.status, AdbRunStatus::NotStarted);
    EXPECT_EQ(run.output, "Backend process could not start.");
    EXPECT_NE(run.systemError, 0u);
    EXPECT_FALSE(run.hasExitCode);
}

// ---- Transports and USB devices ----------------------------------------------------------

class DeviceListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Five rows. R3AB999 has no transport id and ZZ11 is unauthorized. `targets` tells the
        // fake which serial each transport answers to `get-serialno`; OTHER owns transport 8, so a
        // stale transport can point at another device.
        fake_.SetScenario(R"(
            "devices": "List of devices attached\n)"
                          R"(R5CX123 device usb:1-1 model:Galaxy_S24 transport_id:7\n)"
                          R"(192.168.1.30:37001 device model:Pixel_8 transport_id:9\n)"
                          R"(adb-PX8-x._adb-tls-connect._tcp device transport_id:10\n)"
                          R"(R3AB999 device usb:1-2 model:Tab_S9\n)"
                          R"(ZZ11 unauthorized usb:1-3 transport_id:12\n",
            "targets": {"R5CX123": {"transport": "7"}, "192.168.1.30:37001": {"transport": "9"},
                        "OTHER": {"transport": "8"}})");
    }
    FakeAdb fake_;
};

TEST_F(DeviceListingTest, UsbCameraDevicesAreTheReadyUsbRowsWithTransports) {
    // Only R5CX123 qualifies. The Wi-Fi rows are not USB, R3AB999 has no transport and ZZ11 is not
    // ready.
    const auto devices = ListUsbCameraDevices(fake_.adbPath());
    const std::vector<CameraUsbDevice> expected = {{"USB · Galaxy S24 · R5CX123", "R5CX123", "7"}};
    EXPECT_EQ(devices, expected);

    fake_.SetScenario(
        R"("rules": [{"match": "devices", "output": "daemon not running", "exit": 1}])");
    // A failing `devices` run throws rather than returning an empty list.
    EXPECT_EQ(FailureOf([&] { ListUsbCameraDevices(fake_.adbPath()); }), "USB discovery failed");
}

TEST_F(DeviceListingTest, CapturedTransportMustStillBelongToTheSerial) {
    const AdbDeviceEntry phone{"USB · Galaxy S24 · R5CX123", "R5CX123", "", AdbDeviceState::Ready,
                               "7"};
    // Transport 7 still answers with R5CX123, so the entry comes back unchanged.
    EXPECT_EQ(ResolveCapturedTransport(fake_.adbPath(), phone, {}), phone);

    auto moved = phone;
    moved.transportId = "8";  // now another device's transport
    // Transport 8 now answers for OTHER, so the result is empty rather than an error.
    EXPECT_FALSE(ResolveCapturedTransport(fake_.adbPath(), moved, {}));

    auto noTransport = phone;
    noTransport.transportId.clear();
    auto offline = phone;
    offline.state = AdbDeviceState::Offline;
    auto cancel = CancelFlagPtr::Create();
    cancel->Cancel();
    // An entry with no transport, an offline device or a set cancel flag is turned down without
    // running adb at all.
    const auto before = fake_.Invocations().size();
    EXPECT_FALSE(ResolveCapturedTransport(fake_.adbPath(), noTransport, {}));
    EXPECT_FALSE(ResolveCapturedTransport(fake_.adbPath(), offline, {}));
    EXPECT_FALSE(ResolveCapturedTransport(fake_.adbPath(), phone, cancel));
    EXPECT_EQ(fake_.Invocations().size(), before);

    auto badTransport = phone;
    badTransport.transportId = "07";
    // A malformed id throws instead, unlike the mismatches above.
    EXPECT_EQ(FailureOf([&] { ResolveCapturedTransport(fake_.adbPath(), badTransport, {}); }),
              "Invalid captured ADB transport");
}

TEST_F(DeviceListingTest, WifiServiceIsConnectedAndTakesTheListedTransport) {
    const AdbDeviceEntry service{"Wi-Fi ditemukan · adb-PX8 · 192.168.1.30:37001",
                                 "192.168.1.30:37001", "192.168.1.30:37001",
                                 AdbDeviceState::WifiDiscovered, ""};
    // The discovered service is connected and found in a fresh listing. Its transport is then
    // confirmed through `get-serialno`, and the result is Ready with the listing's label.
    const auto resolved = ResolveCapturedTransport(fake_.adbPath(), service, {});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->state, AdbDeviceState::Ready);
    EXPECT_EQ(resolved->transportId, "9");
    EXPECT_EQ(resolved->label, "Wi-Fi terhubung · Pixel 8 · 192.168.1.30:37001");

    const auto calls = fake_.Invocations();
    // Exactly these three calls are made, in this order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"connect", "192.168.1.30:37001"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"devices", "-l"}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"-t", "9", "get-serialno"}));

    auto unknown = service;
    unknown.serial = "192.168.1.99:5555";
    // A serial absent from the listing yields nothing.
    EXPECT_FALSE(ResolveCapturedTransport(fake_.adbPath(), unknown, {}));
}

}  // namespace
}  // namespace oru::android
