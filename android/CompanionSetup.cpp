/*
 * Gets a phone to the point where a helper process runs on it through adb and reports whether the
 * phone app is ready, then passes simple commands to that helper. DeployCompanion copies the
 * helper archive into a device directory named by its SHA-256 and checks it there before use.
 * CompanionOutputReader turns the helper's output lines into verdicts and rejections.
 * CompanionSetupService accepts requests on the caller's thread and serves them one at a time on a
 * worker thread. That worker alone owns the running companion and keeps reading it between
 * requests. Both threads share a queue and a SetupStatus under one mutex, and a request sequence
 * number keeps an older request's updates out of the shown status.
 */
#include "android/CompanionSetup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/CommandLine.h"
#include "base/Hex.h"
#include "platform/ChildLauncher.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/ReadFileLimited.h"

namespace oru::android {
namespace {

// The expected checksum is one line; anything much longer is not such a file.
constexpr std::uintmax_t kChecksumFileLimit = 4096;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes hashed per read in ComputeFileSha256.
constexpr std::size_t kHashBlock = 65536;
// The most taken from the companion's output pipe per read in FollowCompanion.
constexpr std::size_t kCompanionReadSize = 8192;
constexpr auto kSetupCommandTimeout = 20000ms;
constexpr auto kChecksumTimeout = 8000ms;
constexpr auto kPackageQueryTimeout = 10000ms;
// The install step gets two minutes, far more than any other adb step here.
constexpr auto kInstallTimeout = 120000ms;
constexpr auto kSettingsTimeout = 8000ms;
// How often the worker reads the companion, both inside FullSetup and while idle in Run.
constexpr auto kFollowPoll = 20ms;
// FullSetup stops when ro.build.version.sdk is below this.
constexpr int kMinimumApiLevel = 31;
// A phone app at or above this versionCode skips the install step; below it CompanionCheck fails
// and CameraPreparation installs.
constexpr long kMinimumVersionCode = 48;

constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr std::string_view kCompanionEntry = "com.vantori.desktop.PlCompanion";
// The exact trimmed answer the deployed archive must give to --version.
constexpr std::string_view kJarProtocol = "ORU_PL_JAR|1";
// Marks the companion as started; reports closed before it are dropped.
constexpr std::string_view kHello = "HELLO|ORU_PL_JAR|1";
// A report begins with a line of this prefix and ends with the line "END".
constexpr std::string_view kReportStart = "STATE|1|";
// Anywhere in a report, makes the verdict disabled and not ready.
constexpr std::string_view kDisabledMark = "APK|Disabled|";

constexpr std::string_view kDeploymentFailed = "Helper deployment failed";
constexpr std::string_view kSetupCommandFailed = "Companion setup command failed";
constexpr std::string_view kCompanionDisconnected = "Companion disconnected";
constexpr std::string_view kCheckingDevice = "Checking device...";

// Deployments of this process, so that two of them never share a partial file.
std::atomic<std::uint64_t> deploymentCounter{0};

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The first run of non-blank characters; for a checksum file of "hash  name" that is the hash.
std::string FirstWord(std::string_view text) {
    text = Trim(text);
    return std::string(text.substr(0, text.find_first_of(kBlanks)));
}

// A leading base-10 integer (blanks and a sign allowed before it, anything after it); 0 when
// there is none.
long LeadingInteger(std::string_view text) {
    text = Trim(text);
    // from_chars takes a leading '-' but not '+', hence this step. On a failed parse it leaves
    // `value` at 0. Example: " 31\n" gives 31, "34 (beta)" gives 34, "abc" gives 0.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// One to five characters that parse fully as an unsigned number within [low, high]; a sign or any
// other character fails. Example: "3" passes for 2..5, "007" fails there as 7.
bool ParseBoundedNumber(std::string_view text, unsigned low, unsigned high) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

// A setup step's command through adb; the trimmed output, or `failure` thrown.
std::string SetupCommand(const std::string& target, std::string_view command,
                         std::string_view failure, const CancelFlagPtr& cancel) {
    // A truncated output fails too, because the trimmed text is used as the step's answer.
    const auto run = RunAdb(target + " " + std::string(command), kSetupCommandTimeout, cancel);
    if (run.status != AdbRunStatus::Succeeded || run.truncated) {
        throw std::runtime_error(std::string(failure));
    }
    return std::string(Trim(run.output));
}

// sha256sum prints the hash and then a blank. Requiring that blank rejects a first word that
// merely starts with `hash`, and an output that is the hash alone.
bool BeginsWithHash(std::string_view output, std::string_view hash) {
    return output.size() > hash.size() && output.starts_with(hash) &&
           (output[hash.size()] == ' ' || output[hash.size()] == '\t');
}

// Shaped as a Ready listing row, so ResolveCapturedTransport checks it with get-serialno and
// without connecting first.
AdbDeviceEntry ReadyDevice(std::string_view serial, std::string_view transportId) {
    AdbDeviceEntry device;
    device.serial = std::string(serial);
    device.transportId = std::string(transportId);
    device.state = AdbDeviceState::Ready;
    return device;
}

using EvpContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

// Hashes the file in kHashBlock pieces and returns the digest in lowercase hex. For a 70000-byte
// file the second read gets 4464 bytes and sets eof, which ends the loop after hashing them. A
// failed read without eof is an error.
std::string ComputeFileSha256(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("Missing companion payload");
    }
    EvpContext hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (hash.get() == nullptr || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA256 unavailable");
    }
    std::vector<char> block(kHashBlock);
    for (;;) {
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(file.gcount());
        if (got > 0 && EVP_DigestUpdate(hash.get(), block.data(), got) != 1) {
            throw std::runtime_error("Payload checksum failed");
        }
        if (file.eof()) {
            break;
        }
        if (!file) {
            throw std::runtime_error("Payload checksum failed");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &size) != 1) {
        throw std::runtime_error("Payload checksum failed");
    }
    return LowerHex(std::span<const std::uint8_t>(digest, size));
}

// Takes the running executable's directory as the app directory; without an executable path
// nothing is deployed.
std::string DeployCompanion(const std::filesystem::path& adbPath, const AdbDeviceEntry& device,
                            const CancelFlagPtr& cancel) {
    const auto executable = platform::ExecutablePath();
    if (!executable) {
        throw std::runtime_error("Helper path unavailable");
    }
    return DeployCompanion(adbPath, device, cancel, executable->parent_path());
}

// The device is resolved again first, so the archive goes only to a transport that still answers
// with the chosen serial; every later command goes through that transport.
std::string DeployCompanion(const std::filesystem::path& adbPath, const AdbDeviceEntry& device,
                            const CancelFlagPtr& cancel,
                            const std::filesystem::path& appDirectory) {
    const auto resolved = ResolveCapturedTransport(adbPath, device, cancel);
    if (!resolved) {
        throw std::runtime_error("Selected device disconnected");
    }
    const auto target = AdbTargetArguments(adbPath, resolved->serial, resolved->transportId);

    const auto archive = appDirectory / kCompanionArchiveName;
    const auto hash = ComputeFileSha256(archive);
    const auto directory = std::string(kRemoteCompanionRoot) + hash;
    const auto remote = directory + "/" + std::string(kCompanionArchiveName);
    // The process id and the per-process counter give each deployment, from this process or
    // another, its own partial file.
    const auto partial = remote + "." + std::to_string(platform::CurrentProcessId()) + "." +
                         std::to_string(++deploymentCounter) + ".partial";

    // Content-addressed: an archive with the right checksum is the one we would push.
    const auto present = RunAdb(target + " shell sha256sum " + remote, kChecksumTimeout, cancel);
    // A failed or differing check is no error: the archive is simply pushed again.
    if (present.status == AdbRunStatus::Succeeded && BeginsWithHash(present.output, hash)) {
        return remote;
    }

    SetupCommand(target, "shell mkdir -p " + directory, kDeploymentFailed, cancel);
    SetupCommand(target, "push " + QuoteArgument(archive.string()) + " " + partial,
                 kDeploymentFailed, cancel);
    // The partial copy replaces the archive only once the device agrees on its checksum, so
    // an interrupted or damaged push never becomes the archive that runs.
    const auto pushed =
        SetupCommand(target, "shell sha256sum " + partial, kDeploymentFailed, cancel);
    if (!BeginsWithHash(pushed, hash)) {
        throw std::runtime_error("Helper checksum mismatch");
    }
    // Only a copy whose checksum matched takes the final name, which the --version check and the
    // companion run use.
    SetupCommand(target, "shell mv " + partial + " " + remote, kDeploymentFailed, cancel);
    return remote;
}

// Splits on single spaces, so doubled, leading or trailing spaces make empty words that fail.
// Accepted are "volume S V" with S from 2 to 5 and V from 0 to 10000, and "rotation 0" or
// "rotation 1". "volume 3 5000" passes; "volume 3  5000" has four words and does not.
bool IsValidDeviceCommand(std::string_view command) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    for (;;) {
        const auto blank = command.find(' ', at);
        words.push_back(command.substr(at, blank == std::string_view::npos ? blank : blank - at));
        if (blank == std::string_view::npos) {
            break;
        }
        at = blank + 1;
    }
    if (words.size() == 3 && words[0] == "volume") {
        return ParseBoundedNumber(words[1], 2, 5) && ParseBoundedNumber(words[2], 0, 10000);
    }
    return words.size() == 2 && words[0] == "rotation" && (words[1] == "0" || words[1] == "1");
}

// ---- The companion's output ---------------------------------------------------------------

void CompanionOutputReader::Feed(std::string_view bytes, Clock::time_point now) {
    // Complete lines are handled in order and removed, with a '\r' before the line feed dropped;
    // an unfinished tail waits in pending_ for the next call. The size check runs after the
    // complete lines are gone, so only an over-long unfinished line throws.
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos;
         end = pending_.find('\n', start)) {
        std::string_view line(pending_.data() + start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        HandleLine(line, now);
        start = end + 1;
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxUnread) {
        throw std::runtime_error("Invalid companion output");
    }
}

void CompanionOutputReader::HandleLine(std::string_view line, Clock::time_point now) {
    // Outside a report, only the hello line and "ERROR|" lines count, and a stray "END" is
    // ignored. Inside one, every line but "END" is collected, an "ERROR|" line included. A new
    // report-start line discards the open report and begins again.
    if (line == kHello) {
        helloSeen_ = true;
        lastSign_ = now;
    } else if (line.starts_with(kReportStart)) {
        report_ = std::string(line) + "\n";
    } else if (line == "END" && report_) {
        CloseReport(now);
    } else if (report_) {
        report_->append(line).push_back('\n');
    } else if (line.starts_with("ERROR|")) {
        rejected_ = true;
    }
    // Checked after every collected line, so a report cannot keep growing past kMaxReport.
    if (report_ && report_->size() > kMaxReport) {
        throw std::runtime_error("Invalid companion report");
    }
}

// A report closed before the hello line is dropped, with no verdict and no sign of life. ready_ is
// never cleared by a report that lacks the ready line: once set, it stays true until a report
// carries the disabled mark.
void CompanionOutputReader::CloseReport(Clock::time_point now) {
    auto report = std::move(*report_);
    report_.reset();
    if (!helloSeen_) {
        return;
    }
    lastSign_ = now;
    std::string_view lines = report;
    while (!lines.empty()) {
        const auto end = lines.find('\n');
        const auto line = lines.substr(0, end);
        if (line.size() >= 10 && line.starts_with("APK|Ready") && line.ends_with("|1")) {
            ready_ = true;
        }
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
    const bool disabled = report.find(kDisabledMark) != std::string::npos;
    if (disabled) {
        ready_ = false;
    }
    Verdict verdict;
    verdict.ready = ready_;
    verdict.disabled = disabled;
    verdict.message = ready_     ? "Ready"
                      : disabled ? "Enable ORU Padlink to continue"
                                 : "APK unavailable or update required";
    verdict.report = std::move(report);
    verdict_ = std::move(verdict);
}

// Each verdict is handed out once; a second call before the next report gives nothing.
std::optional<CompanionOutputReader::Verdict> CompanionOutputReader::TakeVerdict() {
    return std::exchange(verdict_, std::nullopt);
}

// Whether an "ERROR|" line came since the last call; the call clears it.
bool CompanionOutputReader::TakeRejection() {
    return std::exchange(rejected_, false);
}

// ---- The service --------------------------------------------------------------------------

namespace {

// The companion of the current setup, owned by the worker thread.
struct Companion {
    platform::OwnedChild process;
    platform::PipeEnd input;   // our end of its standard input
    platform::PipeEnd output;  // our end of its standard output
    CompanionOutputReader reader;
    std::string serial;
    std::string transportId;
    std::uint64_t setup = 0;  // the request its reports answer
    bool settled = false;     // a verdict or a refusal has answered that request
    Clock::time_point started;
};

struct QueuedRequest {
    SetupRequest request;
    std::uint64_t sequence = 0;
};

}  // namespace

// What the caller's side and the worker share. The fields from `mutex` to `busy` are guarded by
// that mutex. `options` is fixed before the worker starts, and `stopping` is an atomic flag.
struct CompanionSetupService::State {
    explicit State(SetupServiceOptions serviceOptions) : options(std::move(serviceOptions)) {
        // An empty app directory means the running executable's directory.
        if (options.appDirectory.empty()) {
            options.appDirectory = AppDirectory();
        }
    }

    void Run();
    void Serve(const QueuedRequest& item);
    void FullSetup(const SetupRequest& request, std::uint64_t sequence);
    void StartCompanion(const SetupRequest& request, std::uint64_t sequence,
                        const std::string& target, const std::string& remote);
    // Reads what the companion wrote and checks that it lives; false once it failed.
    bool FollowCompanion();
    void EndCompanion(std::string_view failure);

    std::filesystem::path Adb() const {
        // Without a configured path the bundled client is located on each call, so a missing
        // client fails the request that needs it.
        return options.adbPath.empty() ? LocateAdb(options.appDirectory) : options.adbPath;
    }
    // Applies `change` to the visible state when `sequence` is still the latest request.
    template <typename Change>
    void Update(std::uint64_t sequence, Change&& change) {
        // `latest` moves on with every accepted request, so a worker still finishing an older
        // request cannot overwrite the newer one's status.
        std::lock_guard lock(mutex);
        if (sequence == latest) {
            change(status);
        }
    }
    void Finish(std::uint64_t sequence, std::string message, bool succeeded) {
        Update(sequence, [&](SetupStatus& s) {
            s.message = std::move(message);
            s.running = false;
            s.succeeded = succeeded;
        });
    }
    void SetMessage(std::uint64_t sequence, std::string_view message) {
        Update(sequence, [&](SetupStatus& s) { s.message = std::string(message); });
    }

    SetupServiceOptions options;
    CancelFlagPtr stopping = CancelFlagPtr::Create();

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<QueuedRequest> queue;
    SetupStatus status;
    // Sequence number of the newest accepted request, whose status is the one shown.
    std::uint64_t latest = 0;
    // A request is queued or being served. A full setup is served until its verdict, so this
    // also covers a companion that waits for the user to enable the app.
    bool busy = false;

    std::optional<Companion> companion;  // the worker's alone
    std::thread worker;
};

// The worker holds a plain pointer to State. The State outlives the thread because the destructor
// joins it through Stop before state_ is freed.
CompanionSetupService::CompanionSetupService(SetupServiceOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
    state_->worker = std::thread([state = state_.get()] { state->Run(); });
}

CompanionSetupService::~CompanionSetupService() {
    Stop();
}

// Setting `stopping` also ends any RunAdb the worker is in, since they share that flag. A second
// call finds the thread already joined. The companion is dropped only after the join, when no
// worker can touch it.
void CompanionSetupService::Stop() {
    {
        // Under the lock, so that the worker cannot miss it between its check and its wait.
        std::lock_guard lock(state_->mutex);
        state_->stopping->Cancel();
    }
    state_->wake.notify_all();
    if (state_->worker.joinable()) {
        state_->worker.join();
    }
    state_->companion.reset();
}

// Returns false for a kind out of range, for a missing serial or transport id (except Disconnect),
// or for a device command IsValidDeviceCommand refuses. An accepted request resets the shown
// status to its own ids and "Checking device..." before the worker sees it.
bool CompanionSetupService::SubmitSetup(const SetupRequest& request) {
    const auto kind = request.kind;
    if (kind < static_cast<std::uint32_t>(SetupKind::CompanionCheck) ||
        kind > static_cast<std::uint32_t>(SetupKind::DeviceCommand)) {
        return false;
    }
    if (kind != static_cast<std::uint32_t>(SetupKind::Disconnect) &&
        (request.serial.empty() || request.transportId.empty())) {
        return false;
    }
    if (kind == static_cast<std::uint32_t>(SetupKind::DeviceCommand) &&
        !IsValidDeviceCommand(request.command)) {
        return false;
    }
    auto& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        // One request at a time: a second one would take over the shown state and drop the
        // answer of the one in progress, or wait behind a companion that waits for the user.
        if (state.stopping.IsCancelled() || state.busy || state.queue.size() >= kQueueLimit) {
            return false;
        }
        state.busy = true;
        // The new number makes updates from any older request be ignored.
        state.latest += 1;
        state.status = SetupStatus{};
        state.status.requestId = request.requestId;
        state.status.serial = request.serial;
        state.status.transportId = request.transportId;
        state.status.message = kCheckingDevice;
        state.status.running = true;
        state.queue.push_back({request, state.latest});
    }
    state.wake.notify_one();
    return true;
}

// A copy taken under the lock, with a "REQUEST|<id>" line put before the report so a reader can
// tell which request it answers. While a request waits in the queue the copy shows it running and
// not succeeded.
SetupStatus CompanionSetupService::SetupSnapshot() const {
    std::lock_guard lock(state_->mutex);
    SetupStatus snapshot = state_->status;
    snapshot.report = "REQUEST|" + std::to_string(snapshot.requestId) + "\n" + snapshot.report;
    if (!state_->queue.empty()) {
        snapshot.running = true;
        snapshot.succeeded = false;
    }
    return snapshot;
}

// While a companion exists it waits at most kFollowPoll, so the companion is still read between
// requests; with none it sleeps until a request or the stop. The stop is checked first, so queued
// requests are dropped once stopping. `busy` is cleared only after Serve returns, which for a full
// setup means after it settles, fails or the service stops.
void CompanionSetupService::State::Run() {
    for (;;) {
        std::optional<QueuedRequest> next;
        {
            std::unique_lock lock(mutex);
            const auto due = [&] { return stopping.IsCancelled() || !queue.empty(); };
            // Without a companion to follow nothing happens until a request or the stop.
            if (companion) {
                wake.wait_for(lock, kFollowPoll, due);
            } else {
                wake.wait(lock, due);
            }
            if (stopping.IsCancelled()) {
                return;
            }
            if (!queue.empty()) {
                next = std::move(queue.front());
                queue.pop_front();
            }
        }
        if (next) {
            Serve(*next);
            std::lock_guard lock(mutex);
            busy = !queue.empty();
        } else if (companion) {
            // A failure here is already reported by EndCompanion, so the result is not needed.
            FollowCompanion();
        }
    }
}

// Every exception a request raises becomes a failed Finish with its message, including a missing
// adb client and rejected target arguments.
void CompanionSetupService::State::Serve(const QueuedRequest& item) {
    const auto& request = item.request;
    const auto sequence = item.sequence;
    try {
        switch (static_cast<SetupKind>(request.kind)) {
            case SetupKind::CompanionCheck:
            case SetupKind::CameraPreparation:
                FullSetup(request, sequence);
                return;
            case SetupKind::Disconnect:
                companion.reset();
                Finish(sequence, "Disconnected", true);
                return;
            case SetupKind::NotificationSettings: {
                const auto target = AdbTargetArguments(Adb(), request.serial, request.transportId);
                const auto run = RunAdb(
                    target +
                        " shell am start -a android.settings.ACTION_NOTIFICATION_LISTENER_SETTINGS",
                    kSettingsTimeout, stopping);
                // Only the status is checked; a truncated output still counts as success.
                if (run.status != AdbRunStatus::Succeeded) {
                    throw std::runtime_error(std::string(kSetupCommandFailed));
                }
                Finish(sequence, "", true);
                return;
            }
            case SetupKind::DeviceCommand: {
                // A command goes only to a companion that reported ready for the same serial and
                // transport id the request names.
                if (!companion || !companion->reader.ready() ||
                    companion->serial != request.serial ||
                    companion->transportId != request.transportId) {
                    throw std::runtime_error("Selected companion is not ready");
                }
                std::error_code error;
                if (!companion->input.WriteAll(request.command + "\n", error)) {
                    EndCompanion(kCompanionDisconnected);
                    throw std::runtime_error(std::string(kCompanionDisconnected));
                }
                // What the companion reports from now on answers this request.
                companion->setup = sequence;
                Finish(sequence, "", true);
                return;
            }
        }
    } catch (const std::exception& failure) {
        Finish(sequence, failure.what(), false);
    }
}

// Runs in order: resolve the device again, read the API level, and read the phone app's
// versionCode, installing the app when needed. Then deploy the helper archive, check its --version
// answer and start the companion. Each failed step throws, and Serve turns that into the request's
// failure message.
void CompanionSetupService::State::FullSetup(const SetupRequest& request, std::uint64_t sequence) {
    // A new setup replaces the companion of the previous one.
    companion.reset();
    SetMessage(sequence, kCheckingDevice);
    const auto adb = Adb();
    const auto device = ReadyDevice(request.serial, request.transportId);
    std::optional<AdbDeviceEntry> resolved;
    // A serial or transport id that AdbTargetArguments rejects is reported as a disconnect, like a
    // device that no longer answers.
    try {
        resolved = ResolveCapturedTransport(adb, device, stopping);
    } catch (const std::invalid_argument&) {
    }
    if (!resolved) {
        throw std::runtime_error("Disconnected: select the device again");
    }
    const auto target = AdbTargetArguments(adb, resolved->serial, resolved->transportId);

    const auto apiLevel = LeadingInteger(
        SetupCommand(target, "shell getprop ro.build.version.sdk", kSetupCommandFailed, stopping));
    if (apiLevel < kMinimumApiLevel) {
        throw std::runtime_error(
            "Unsupported: companion requires Android 12; basic mirroring remains available");
    }

    const auto package = RunAdb(target + " shell dumpsys package " + std::string(kPhoneAppPackage),
                                kPackageQueryTimeout, stopping);
    long versionCode = 0;
    // Reads the first "versionCode=" in the dump. Without one, or when the query failed, the code
    // stays 0 and reads as not installed. Example: "versionCode=52 minSdk=31" gives 52, which is
    // not below 48, so no install.
    if (const auto at = package.output.find("versionCode="); at != std::string::npos) {
        versionCode = LeadingInteger(std::string_view(package.output).substr(at + 12));
    }
    if (versionCode < kMinimumVersionCode) {
        if (request.kind != static_cast<std::uint32_t>(SetupKind::CameraPreparation)) {
            throw std::runtime_error(versionCode > 0 ? "Update required" : "Not installed");
        }
        const auto apk = options.appDirectory / kPhoneAppPackageName;
        // The expected hash is the first word of the checksum file, read up to 4096 bytes; only an
        // APK whose SHA-256 equals it is installed.
        const std::string expected = platform::ReadFileLimited(
            options.appDirectory / kPhoneAppChecksumName, kChecksumFileLimit);
        if (ComputeFileSha256(apk) != FirstWord(expected)) {
            throw std::runtime_error("APK checksum mismatch");
        }
        SetMessage(sequence, "Installing/updating ORU Stream; preserving app data...");
        const auto install = RunAdb(target + " install -r " + QuoteArgument(apk.string()),
                                    kInstallTimeout, stopping);
        // Success is judged by the word "Success" in the output, not by the run's status; a
        // signature conflict gets its own message.
        if (install.output.find("Success") == std::string::npos) {
            if (install.output.find("INSTALL_FAILED_UPDATE_INCOMPATIBLE") != std::string::npos) {
                throw std::runtime_error(
                    "APK signature mismatch. Update the existing app through its original "
                    "channel (Google Play if installed there). App data was preserved.");
            }
            throw std::runtime_error("APK update failed; app data was preserved. " +
                                     install.output);
        }
    }

    SetMessage(sequence, "Preparing JAR...");
    const auto remote = DeployCompanion(adb, *resolved, stopping, options.appDirectory);
    const auto version = SetupCommand(target,
                                      "shell CLASSPATH=" + remote + " app_process / " +
                                          std::string(kCompanionEntry) + " --version",
                                      kSetupCommandFailed, stopping);
    // SetupCommand returns the trimmed output, which must equal kJarProtocol exactly.
    if (version != kJarProtocol) {
        throw std::runtime_error("JAR protocol mismatch");
    }

    StartCompanion(request, sequence, target, remote);
    // Follow the companion until a verdict settles the request, it fails, or the service
    // stops; afterwards the idle worker keeps following it.
    while (!stopping.IsCancelled() && FollowCompanion() && !companion->settled) {
        std::this_thread::sleep_for(kFollowPoll);
    }
}

// Makes one pipe for the companion's input and one for its output, launches it with the child
// ends, and keeps the host ends in a new Companion that replaces any earlier one. For
// CameraPreparation it writes "enable" at once; if that write fails, the companion is dropped and
// the request fails.
void CompanionSetupService::State::StartCompanion(const SetupRequest& request,
                                                  std::uint64_t sequence, const std::string& target,
                                                  const std::string& remote) {
    platform::Pipe toCompanion;
    platform::Pipe fromCompanion;
    try {
        toCompanion = platform::CreatePipe(platform::HostEnd::Write);
        fromCompanion = platform::CreatePipe(platform::HostEnd::Read);
    } catch (const std::system_error&) {
        throw std::runtime_error("Companion pipe failed");
    }
    Companion started;
    try {
        started.process = platform::OwnedChild::Launch(
            SplitCommandLine(target + " shell -T CLASSPATH=" + remote + " app_process / " +
                             std::string(kCompanionEntry) + " --package " +
                             std::string(kPhoneAppPackage)),
            {.input = &toCompanion.readEnd, .output = &fromCompanion.writeEnd});
    } catch (const std::system_error&) {
        throw std::runtime_error("Could not start companion");
    }
    started.input = std::move(toCompanion.writeEnd);
    started.output = std::move(fromCompanion.readEnd);
    started.serial = request.serial;
    started.transportId = request.transportId;
    started.setup = sequence;
    // Serves as the last sign of life until a hello line or report arrives.
    started.started = Clock::now();
    companion = std::move(started);
    if (request.kind == static_cast<std::uint32_t>(SetupKind::CameraPreparation)) {
        std::error_code error;
        if (!companion->input.WriteAll("enable\n", error)) {
            companion.reset();
            throw std::runtime_error(std::string(kCompanionDisconnected));
        }
    }
    SetMessage(sequence, "Connecting...");
}

// Reads everything waiting, feeds each piece to the reader and passes any rejection or verdict to
// the status of the request the companion answers. It then checks liveness: the process must still
// run, and the last hello or report (or the start, if none) must be no older than
// options.livenessTimeout. Any failure ends the companion and returns false.
bool CompanionSetupService::State::FollowCompanion() {
    auto& current = *companion;
    try {
        for (;;) {
            const auto peek = current.output.PeekRead();
            if (peek.error) {
                throw std::runtime_error(std::string(kCompanionDisconnected));
            }
            if (peek.available == 0) {
                break;
            }
            std::error_code error;
            const auto bytes =
                current.output.Read(std::min(peek.available, kCompanionReadSize), error);
            if (error) {
                throw std::runtime_error("Companion read failed");
            }
            current.reader.Feed(bytes, Clock::now());
            if (current.reader.TakeRejection()) {
                current.settled = true;
                Finish(current.setup, "Device rejected companion command", false);
            }
            if (auto verdict = current.reader.TakeVerdict()) {
                // Waiting for the user to enable the app keeps the request open.
                const bool waiting = !verdict->ready && verdict->disabled;
                current.settled = current.settled || !waiting;
                Update(current.setup, [&](SetupStatus& s) {
                    s.report = std::move(verdict->report);
                    s.message = std::move(verdict->message);
                    s.running = waiting;
                    s.succeeded = verdict->ready;
                });
            }
        }
        const auto lastSign = current.reader.lastSign().value_or(current.started);
        if (current.process.HasEnded() || Clock::now() - lastSign > options.livenessTimeout) {
            throw std::runtime_error("Companion disconnected or timed out; retry setup");
        }
    } catch (const std::exception& failure) {
        EndCompanion(failure.what());
        return false;
    }
    return true;
}

// The request number is taken before the reset, because only the companion holds it.
void CompanionSetupService::State::EndCompanion(std::string_view failure) {
    const auto setup = companion->setup;
    companion.reset();
    Finish(setup, std::string(failure), false);
}

}  // namespace oru::android
