/*
 * Runs the bundled adb client as a child process and turns its device listings into entries that
 * can be shown and selected. RunAdb launches one command line with its output on a pipe, and
 * Collect drains that pipe in a poll loop. The loop ends when the child ends, a deadline passes or
 * a shared CancelFlag is set, and it keeps at most kAdbOutputCap bytes. ParseAdbDevices splits a
 * "devices -l" listing from an optional mDNS listing and parses each trimmed row. Both parts share
 * one set of seen addresses, so a Wi-Fi device that is already connected is not listed again as
 * discovered. ResolveCapturedTransport and ListUsbCameraDevices use RunAdb and ParseAdbDevices to
 * check a chosen device and to list USB phones.
 */
#include "android/AdbRunner.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/CommandLine.h"
#include "base/Utf.h"
#include "platform/ChildLauncher.h"
#include "platform/Folders.h"
#include "platform/System.h"

namespace oru::android {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCancelledText = "Operasi dibatalkan.";
// Each note starts with a line feed so that it sits on a line of its own after the kept output;
// RunAdb appends them in the order timeout, cancel, truncation.
constexpr std::string_view kTimeoutNote = "\nADB melewati batas waktu.";
constexpr std::string_view kCancelNote = "\nOperasi dibatalkan.";
constexpr std::string_view kTruncationNote = "\nOutput proses dipotong (maksimal 1 MiB).";
// Separates the two listings in the text given to ParseAdbDevices; a text without it is all device
// rows.
constexpr std::string_view kMdnsSeparator = "\n#MDNS#\n";
constexpr std::size_t kMaxTransportIdLength = 20;
// Time limit of each adb run made by ResolveCapturedTransport; the USB listing gets a longer one.
constexpr auto kListingTimeout = std::chrono::milliseconds(8000);
constexpr auto kUsbListingTimeout = std::chrono::milliseconds(10000);

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// Strips the characters of kBlanks from both ends; a text of blanks only gives an empty view; the
// result points into `text` and lives only as long as it does.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Blank- or tab-separated tokens of a trimmed line.
std::vector<std::string_view> Tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < line.size()) {
        // Only blanks and tabs separate tokens, so other whitespace would stay inside a token;
        // callers pass lines already trimmed.
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        auto end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        tokens.push_back(line.substr(start, end - start));
        at = end;
    }
    return tokens;
}

// Calls `handle` with every line of `text` (ended by line feeds), trimmed.
template <typename Handler>
void ForEachTrimmedLine(std::string_view text, Handler&& handle) {
    while (!text.empty()) {
        // A last line without a line feed is still handled, and a text ending in a line feed stops
        // after it, so no empty trailing line is handed over; empty lines in the middle are.
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        handle(Trim(line));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// The bundled client in an app directory: "scrcpy/adb.exe" on Windows, "scrcpy/adb" here.
std::filesystem::path BundledAdb(const std::filesystem::path& appDirectory) {
    return appDirectory / "scrcpy" / platform::ExecutableFileName("adb");
}

// True for an empty text as well; AdbTargetArguments calls it only on a non-empty id.
bool IsDecimal(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string QuotedPath(const std::filesystem::path& path) {
    return QuoteArgument(path.string());
}

// Exit code 0 with all output kept; a truncated listing could lack the row being looked for.
bool CleanSuccess(const AdbRunResult& run) {
    return run.status == AdbRunStatus::Succeeded && !run.truncated;
}

// Any other word in the state column yields nothing, and ParseDeviceRow then skips the row.
std::optional<AdbDeviceState> DeviceState(std::string_view state) {
    if (state == "device") {
        return AdbDeviceState::Ready;
    }
    if (state == "offline") {
        return AdbDeviceState::Offline;
    }
    if (state == "unauthorized") {
        return AdbDeviceState::Unauthorized;
    }
    return std::nullopt;
}

// Turns one "devices -l" row into an entry. Example: "ABC123 device usb:1-1 model:Test_Phone
// transport_id:3" gives serial "ABC123", state Ready, transport id "3" and label "USB · Test Phone
// · ABC123". A serial holding ':' or "._tcp" counts as a network device and goes into `seen`.
void ParseDeviceRow(std::string_view line, std::vector<AdbDeviceEntry>& entries,
                    std::unordered_set<std::string>& seen) {
    const auto tokens = Tokens(line);
    if (tokens.size() < 2) {
        return;
    }
    const auto state = DeviceState(tokens[1]);
    if (!state) {
        return;
    }
    const std::string_view serial = tokens[0];
    std::string name(serial);
    // The name is the text after the first "model:" up to the next blank or tab, with underscores
    // shown as spaces; without that key the serial is the name.
    if (const auto model = line.find("model:"); model != std::string_view::npos) {
        const auto rest = line.substr(model + 6);
        name = std::string(rest.substr(0, rest.find_first_of(" \t")));
        std::replace(name.begin(), name.end(), '_', ' ');
    }
    const bool network = serial.find(':') != std::string_view::npos ||
                         serial.find("._tcp") != std::string_view::npos;
    std::string_view prefix = "USB · ";
    if (serial.starts_with("emulator-")) {
        prefix = "Emulator · ";
    } else if (network) {
        prefix = "Wi-Fi terhubung · ";
    }

    AdbDeviceEntry entry;
    entry.serial = std::string(serial);
    entry.state = *state;
    entry.label = std::string(prefix) + name + " · " + entry.serial;
    if (*state != AdbDeviceState::Ready) {
        // The rest of the row tells the user why the device cannot be used yet.
        entry.label += " · ";
        entry.label += line.substr(std::min(line.size(), serial.size() + 1));
    }
    // Each "transport_id:" token overwrites the one before, so the last one counts; the 13 skipped
    // characters are that prefix.
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        if (tokens[i].starts_with("transport_id:")) {
            entry.transportId = std::string(tokens[i].substr(13));
        }
    }
    if (network) {
        seen.insert(entry.serial);
    }
    entries.push_back(std::move(entry));
}

// Handles one mDNS row: instance name, service type, host:port, in that order. A connect service
// becomes WifiDiscovered, with the address as its serial. A pairing service becomes PairingReady
// with an empty serial and can be reached only through `endpoint`. An address already in `seen` is
// dropped, whether it came from a connected device row or an earlier service row. Other service
// types return before they are recorded.
void ParseServiceRow(std::string_view line, std::vector<AdbDeviceEntry>& entries,
                     std::unordered_set<std::string>& seen) {
    const auto tokens = Tokens(line);
    if (tokens.size() < 3) {
        return;
    }
    const std::string address(Trim(tokens[2]));
    // A token of control characters alone trims to nothing: no address to reach.
    if (address.empty() || seen.contains(address)) {
        return;
    }
    AdbDeviceEntry entry;
    std::string_view prefix;
    if (tokens[1] == "_adb-tls-pairing._tcp") {
        entry.state = AdbDeviceState::PairingReady;
        prefix = "Siap pairing · ";
    } else if (tokens[1] == "_adb-tls-connect._tcp" || tokens[1] == "_adb._tcp") {
        entry.state = AdbDeviceState::WifiDiscovered;
        entry.serial = address;
        prefix = "Wi-Fi ditemukan · ";
    } else {
        return;
    }
    seen.insert(address);
    entry.label = std::string(prefix) + std::string(tokens[0]) + " · " + address;
    entry.endpoint = address;
    entries.push_back(std::move(entry));
}

// The length of `bytes` without a last character that the output cap cut short: a lead byte
// of a multi-byte sequence followed by fewer continuation bytes than it announces. Whatever
// else is wrong stays for the strict decoding to find.
std::size_t LengthWithoutCutCharacter(std::string_view bytes) {
    // Looks at most three bytes back, because a cut four-byte sequence keeps at most three.
    // Example: with a tail of 0xE2 0x82, the 0x82 is skipped and 0xE2 announces 3 bytes at back 2;
    // since 3 > 2 the length drops by 2. With a tail of 0xE2 0x82 0xAC the lead byte announces 3
    // at back 3, and the full length is kept.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead byte is further back
        }
        const std::size_t announced = (byte & 0xE0) == 0xC0   ? 2
                                      : (byte & 0xF0) == 0xE0 ? 3
                                      : (byte & 0xF8) == 0xF0 ? 4
                                                              : 1;
        return announced > back ? bytes.size() - back : bytes.size();
    }
    // Three continuation bytes with no lead byte among them are left for the UTF-8 check.
    return bytes.size();
}

// Reads the child's output until it ends, the deadline passes or cancellation is asked for.
struct Collected {
    std::string bytes;
    bool truncated = false;
    bool timedOut = false;
    bool cancelled = false;
    // Value of the first read error; 0 when every read succeeded.
    std::uint32_t systemError = 0;
};

// Each pass first checks cancellation and the deadline. It then reads up to kAdbReadSize bytes of
// whatever is waiting and starts the next pass at once. Only when nothing is waiting does it wait
// up to kAdbPollInterval for the child. Once the child has ended it returns only when the pipe is
// empty, so output written just before exit is still read.
void Collect(platform::OwnedChild& child, platform::PipeEnd& output, Clock::time_point deadline,
             const CancelFlagPtr& cancel, Collected& run) {
    for (;;) {
        if (cancel.IsCancelled() || Clock::now() >= deadline) {
            (cancel.IsCancelled() ? run.cancelled : run.timedOut) = true;
            child.Terminate(kTerminatedByRunner);
            child.WaitFor(platform::kReleaseWait);
            return;
        }
        bool waiting = false;
        if (output.IsOpen()) {
            const auto peek = output.PeekRead();
            std::error_code error = peek.error;
            if (!error && peek.available > 0) {
                const auto piece = output.Read(std::min(peek.available, kAdbReadSize), error);
                if (!error) {
                    // Past the cap the pipe is still drained, so the child is not blocked on a
                    // full pipe, but the bytes are dropped and `truncated` is set. Example: with
                    // 1048000 bytes kept and a 4096-byte piece, room is 576, 576 bytes are
                    // appended and `truncated` becomes true; later pieces find no room.
                    const auto room = kAdbOutputCap - run.bytes.size();
                    run.bytes.append(piece, 0, std::min(room, piece.size()));
                    run.truncated = run.truncated || piece.size() > room;
                    continue;
                }
            }
            // A read error or the end of output closes our end; later passes skip reading and only
            // wait for the child.
            if (error || peek.ended) {
                if (error && run.systemError == 0) {
                    run.systemError = static_cast<std::uint32_t>(error.value());
                }
                output.Close();
            }
        }
        // WaitFor returns true once the child has ended; until then, keep reading.
        if (!child.WaitFor(kAdbPollInterval)) {
            continue;
        }
        if (output.IsOpen()) {
            const auto peek = output.PeekRead();
            waiting = !peek.error && peek.available > 0;
        }
        if (!waiting) {
            return;
        }
    }
}

}  // namespace

std::filesystem::path AppDirectory() {
    return platform::ExecutableDirectory();
}

std::filesystem::path LocateAdb() {
    return LocateAdb(AppDirectory());
}

// A missing file and a path that is not a regular file, such as a directory, both end in "Bundled
// ADB missing". Not-found is let through so that is_regular_file can reject it.
std::filesystem::path LocateAdb(const std::filesystem::path& appDirectory) {
    auto path = BundledAdb(appDirectory);
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("status", path, error);
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw std::runtime_error("Bundled ADB missing");
    }
    return path;
}

// The serial is checked even when the transport id is used, so a target is never built without
// naming the device. Example: id "12" gives the quoted path, " -t " and the quoted "12"; "012",
// "0" and a 21-digit id throw.
std::string AdbTargetArguments(const std::filesystem::path& adbPath, std::string_view serial,
                               std::string_view transportId) {
    const auto adb = adbPath.string();
    if (adb.empty() || serial.empty() || adb.find('\0') != std::string::npos ||
        serial.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("Explicit ADB target required");
    }
    if (transportId.empty()) {
        return QuoteArgument(adb) + " -s " + QuoteArgument(serial);
    }
    if (transportId.size() > kMaxTransportIdLength || !IsDecimal(transportId) ||
        transportId.front() == '0') {
        throw std::invalid_argument("Invalid captured ADB transport");
    }
    return QuoteArgument(adb) + " -t " + QuoteArgument(transportId);
}

// A failure before the child runs returns NotStarted with a short message and the system error.
// Other statuses are set only after launch.
AdbRunResult RunAdb(std::string_view commandLine, std::chrono::milliseconds timeout,
                    CancelFlagPtr cancel) {
    AdbRunResult result;
    if (cancel.IsCancelled()) {
        result.status = AdbRunStatus::Cancelled;
        result.output = kCancelledText;
        return result;
    }

    platform::Pipe pipe;
    try {
        pipe = platform::CreatePipe(platform::HostEnd::Read);
    } catch (const platform::PipeInheritanceError& error) {
        result.systemError = static_cast<std::uint32_t>(error.code().value());
        result.output = "Could not prepare process output.";
        return result;
    } catch (const std::system_error& error) {
        result.systemError = static_cast<std::uint32_t>(error.code().value());
        result.output = "Could not create process output.";
        return result;
    }

    platform::OwnedChild child;
    try {
        const auto argv = SplitCommandLine(commandLine);
        child = platform::OwnedChild::Launch(argv, {.output = &pipe.writeEnd});
    } catch (const std::system_error& error) {
        result.systemError = static_cast<std::uint32_t>(error.code().value());
        result.output = "Backend process could not start.";
        return result;
    }
    // Our copy of the write end is closed once the child holds its own. Otherwise the pipe would
    // never report an end and Collect would wait out the deadline.
    pipe.writeEnd.Close();

    Collected run;
    Collect(child, pipe.readEnd, Clock::now() + timeout, cancel, run);
    pipe.readEnd.Close();

    result.truncated = run.truncated;
    result.systemError = run.systemError;
    // A child that had not ended when Collect returned gets kTerminatedByRunner in place of any
    // read error, and no exit code.
    if (child.HasEnded()) {
        if (const auto code = child.ExitCode()) {
            result.exitCode = *code;
            result.hasExitCode = true;
        }
    } else {
        result.systemError = kTerminatedByRunner;
    }

    // The cap falls wherever the child's writes put it; a character it splits would make
    // the whole output undecodable, so the cut is moved back to that character's start.
    if (run.truncated) {
        run.bytes.resize(LengthWithoutCutCharacter(run.bytes));
    }
    if (run.timedOut) {
        run.bytes += kTimeoutNote;
    }
    if (run.cancelled) {
        run.bytes += kCancelNote;
    }
    if (run.truncated) {
        run.bytes += kTruncationNote;
    }

    // Cancellation wins over timeout, and both win over a missing exit code or a system error. So
    // a run killed at its deadline reads TimedOut, not Faulted, and only a clean end decides
    // between Succeeded and NonZeroExit.
    if (run.cancelled) {
        result.status = AdbRunStatus::Cancelled;
    } else if (run.timedOut) {
        result.status = AdbRunStatus::TimedOut;
    } else if (!result.hasExitCode || result.systemError != 0) {
        result.status = AdbRunStatus::Faulted;
    } else {
        result.status = result.exitCode == 0 ? AdbRunStatus::Succeeded : AdbRunStatus::NonZeroExit;
    }

    // The check covers the appended notes too. On failure none of the output is returned and the
    // status becomes Faulted, whatever it was.
    if (IsValidUtf8(run.bytes)) {
        result.output = std::move(run.bytes);
    } else {
        result.status = AdbRunStatus::Faulted;
        result.systemError = kInvalidOutputEncoding;
        result.output = "Backend output is not valid UTF-8; results cannot be used safely.";
    }
    // Added after the UTF-8 check, so this line can never turn a result Faulted.
    if (result.status == AdbRunStatus::NonZeroExit) {
        result.output += "\nBackend gagal (kode " + std::to_string(result.exitCode) + ").";
    }
    child.Release();
    return result;
}

// Device rows are parsed before service rows, so that `seen` already holds connected network
// serials when mDNS rows are checked. Empty lines and the two header lines are skipped; malformed
// rows drop out inside the row parsers.
std::vector<AdbDeviceEntry> ParseAdbDevices(std::string_view text) {
    std::string_view devices = text;
    std::string_view services;
    if (text.size() >= kMdnsSeparator.size()) {
        if (const auto at = text.find(kMdnsSeparator); at != std::string_view::npos) {
            devices = text.substr(0, at);
            services = text.substr(at + kMdnsSeparator.size());
        }
    }

    std::vector<AdbDeviceEntry> entries;
    std::unordered_set<std::string> seen;
    ForEachTrimmedLine(devices, [&](std::string_view line) {
        if (!line.empty() && !line.starts_with("List of devices")) {
            ParseDeviceRow(line, entries, seen);
        }
    });
    ForEachTrimmedLine(services, [&](std::string_view line) {
        if (!line.empty() && !line.starts_with("List of discovered")) {
            ParseServiceRow(line, entries, seen);
        }
    });
    return entries;
}

// Only a Ready entry with a transport id or a WifiDiscovered entry goes on. A set flag, an empty
// path or an empty serial returns nothing before any command runs.
std::optional<AdbDeviceEntry> ResolveCapturedTransport(const std::filesystem::path& adbPath,
                                                       const AdbDeviceEntry& entry,
                                                       const CancelFlagPtr& cancel) {
    const bool readyWithTransport =
        entry.state == AdbDeviceState::Ready && !entry.transportId.empty();
    if (cancel.IsCancelled() || adbPath.empty() || entry.serial.empty() ||
        !(readyWithTransport || entry.state == AdbDeviceState::WifiDiscovered)) {
        return std::nullopt;
    }
    (void)AdbTargetArguments(adbPath, entry.serial, entry.transportId);

    AdbDeviceEntry device = entry;
    const auto adb = QuotedPath(adbPath);
    // A discovered service is connected, then looked up in a fresh listing. Exactly one row with
    // its serial must exist, be Ready and carry a transport id, and that row replaces the entry.
    // Two rows with the same serial count as no match.
    if (entry.state == AdbDeviceState::WifiDiscovered) {
        // Whether "connect" reports success is not trusted: the listing afterwards decides.
        (void)RunAdb(adb + " connect " + QuoteArgument(entry.serial), kListingTimeout, cancel);
        if (cancel.IsCancelled()) {
            return std::nullopt;
        }
        const auto listing = RunAdb(adb + " devices -l", kListingTimeout, cancel);
        if (!CleanSuccess(listing) || cancel.IsCancelled()) {
            return std::nullopt;
        }
        std::optional<AdbDeviceEntry> match;
        int matches = 0;
        for (auto& listed : ParseAdbDevices(listing.output)) {
            if (listed.serial == entry.serial) {
                ++matches;
                match = std::move(listed);
            }
        }
        // `matches != 1` is tested first, so `match` is read only when it holds a value.
        if (matches != 1 || match->state != AdbDeviceState::Ready || match->transportId.empty()) {
            return std::nullopt;
        }
        device = std::move(*match);
    }

    if (cancel.IsCancelled()) {
        return std::nullopt;
    }
    // Asks the device reached through the chosen transport for its serial, which must equal the
    // given entry's serial. A transport that now leads to another device, or to none, yields
    // nothing.
    const auto serialRun =
        RunAdb(AdbTargetArguments(adbPath, device.serial, device.transportId) + " get-serialno",
               kListingTimeout, cancel);
    if (!CleanSuccess(serialRun) || cancel.IsCancelled() ||
        Trim(serialRun.output) != entry.serial) {
        return std::nullopt;
    }
    return device;
}

std::vector<CameraUsbDevice> ListUsbCameraDevices() {
    // A missing client surfaces as a failed run.
    return ListUsbCameraDevices(BundledAdb(AppDirectory()));
}

// Unlike ResolveCapturedTransport, this accepts a truncated listing; only the status must be
// Succeeded. Rows not Ready, rows without a transport id and serials holding ':' or starting
// "adb-" are left out.
std::vector<CameraUsbDevice> ListUsbCameraDevices(const std::filesystem::path& adbPath) {
    const auto listing = RunAdb(QuotedPath(adbPath) + " devices -l", kUsbListingTimeout, {});
    if (listing.status != AdbRunStatus::Succeeded) {
        throw std::runtime_error("USB discovery failed");
    }
    std::vector<CameraUsbDevice> devices;
    for (auto& entry : ParseAdbDevices(listing.output)) {
        if (entry.state == AdbDeviceState::Ready && !entry.transportId.empty() &&
            entry.serial.find(':') == std::string::npos && !entry.serial.starts_with("adb-")) {
            devices.push_back(
                {std::move(entry.label), std::move(entry.serial), std::move(entry.transportId)});
        }
    }
    return devices;
}

}  // namespace oru::android
