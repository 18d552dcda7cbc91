/*
 * Runs Android helper programs for requesting processes and relays their line-protocol answers.
 * Submit validates a request's shared block and queues a Job on one of two Pools, chosen by helper
 * kind. Each Pool's worker thread takes Jobs in order, finds or starts the Session for the
 * requester's session id, and exchanges one command with that session's HelperChannel. Sessions
 * and their buffered output belong to the worker alone, while the queue and the stopping flag are
 * shared under the pool's mutex. Each dequeued or dropped Job ends in Deliver, which writes the
 * answer into the block and then posts the requester's named semaphore.
 */
#include "android/HelperPools.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "android/CompanionSetup.h"
#include "android/HelperBlock.h"
#include "base/CommandLine.h"
#include "platform/ChildLauncher.h"
#include "platform/NamedSemaphore.h"
#include "platform/Process.h"
#include "platform/WaitReadable.h"

namespace oru::android {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds each of the two adb runs that check notification access before a notifications helper
// starts.
constexpr std::chrono::milliseconds kAdbCheckTimeout{8000};
// How long an exchange waits for helper output, when nothing was waiting, before it reads again.
constexpr std::chrono::milliseconds kIdleSleep{10};
// Largest single read from a helper's output pipe; longer output arrives over several reads.
constexpr std::size_t kReadPiece = 4096;
// Limit on one written command line, counting its trailing line feed.
constexpr std::size_t kMaxCommandWrite = 65536;
// Cap on helper output buffered in a session but not yet taken as answer lines; passing it ends
// the session.
constexpr std::size_t kUnreadLimit = 1048576;
constexpr std::size_t kAnswerTextLimit = 1048576;

constexpr std::string_view kPhonePackage = "com.oru.stream";
constexpr std::string_view kDebugPhonePackage = "com.oru.stream.debug";
constexpr std::string_view kListenerClass =
    "id.orustream.tv.notifications.DesktopNotificationListener";
constexpr std::string_view kQueryListeners =
    " shell cmd package query-services --brief -a "
    "android.service.notification.NotificationListenerService -p ";
constexpr std::string_view kEnabledListeners =
    " shell settings get secure enabled_notification_listeners";
constexpr std::string_view kHelperLaunch = " shell -T CLASSPATH=";
constexpr std::string_view kHelperEntryPrefix = " app_process / com.vantori.desktop.";

constexpr std::string_view kPoll = "poll";
constexpr std::string_view kRead = "read";
constexpr std::string_view kDirtyLine = "DIRTY";
constexpr std::string_view kUnchangedAnswer = "UNCHANGED\n";
// Lines that close an answer; any line starting with kErrorLinePrefix closes one as well.
constexpr std::array<std::string_view, 5> kFinalLines{"END", "PENDING", "UNCHANGED", "UNAVAILABLE",
                                                      "UNSUPPORTED"};
constexpr std::string_view kErrorLinePrefix = "ERROR\t";
// Answer text for jobs dropped by Stop or found cancelled before they run.
constexpr std::string_view kCancelledAnswer = "Cancelled";

// Failures that leave a session out of step with its helper, which then has to go.
class ExchangeFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Channel over a launched child's standard input and output pipes; Read peeks first, so it returns
// at once when nothing is waiting.
class ProgramChannel final : public HelperChannel {
  public:
    ProgramChannel(platform::OwnedChild child, platform::PipeEnd input, platform::PipeEnd output)
        : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)) {}
    ~ProgramChannel() override {
        input_.Close();
        output_.Close();
        child_.Release();
    }

    bool IsRunning() override { return !child_.HasEnded(); }

    bool Write(std::string_view bytes) override {
        std::error_code error;
        return input_.WriteAll(bytes, error);
    }

    // Wakes as soon as the helper writes, instead of sleeping out the whole interval.
    void WaitForOutput(std::chrono::milliseconds limit) override {
        platform::WaitUntilReadable(output_.native(), limit);
    }

    // Peeks before reading so the call does not block. With 10,000 bytes waiting and a limit of
    // 4096 it reads 4096 and leaves the rest for the next call. Zero bytes waiting counts as Ended
    // only when the pipe reports its end.
    ReadResult Read(std::size_t limit) override {
        const auto peek = output_.PeekRead();
        if (peek.error) {
            return {ReadStatus::PeekFailed, {}};
        }
        if (peek.available == 0) {
            return {peek.ended ? ReadStatus::Ended : ReadStatus::Nothing, {}};
        }
        std::error_code error;
        std::string bytes = output_.Read(std::min(limit, peek.available), error);
        if (error) {
            return {ReadStatus::ReadFailed, {}};
        }
        // A read that returns no bytes after a non-empty peek is taken as the end of output.
        return {bytes.empty() ? ReadStatus::Ended : ReadStatus::Data, std::move(bytes)};
    }

  private:
    platform::OwnedChild child_;
    platform::PipeEnd input_;
    platform::PipeEnd output_;
};

// One queued request: the command decoded from the requester's block, its adb target arguments,
// and the name of the semaphore posted once the answer is written.
struct Job {
    std::uint32_t requesterPid = 0;
    HelperCommand command;
    std::string targetArguments;
    std::unique_ptr<HelperBlock> block;
    std::string doneName;
};

// A running helper bound to one requester's session id. unread holds helper output not yet taken
// into an answer, which may include the start of the next answer or DIRTY lines written between
// exchanges.
struct Session {
    std::uint32_t requesterPid = 0;
    std::uint64_t sessionId = 0;
    std::string serial;
    std::string transportId;
    HelperKind kind = HelperKind::MediaSessions;
    bool debug = false;
    std::unique_ptr<HelperChannel> channel;
    std::string unread;
    Clock::time_point lastUse;

    // A session id keeps its device, helper kind and debug flag for its whole life; Process
    // refuses a command that names another target.
    bool Serves(const HelperCommand& command) const {
        return serial == command.serial && transportId == command.transportId &&
               kind == command.kind && debug == command.debug;
    }
};

struct Answer {
    HelperAnswerStatus status = HelperAnswerStatus::Answered;
    std::string text;
};

bool IsFinalLine(std::string_view line) {
    return line.starts_with(kErrorLinePrefix) ||
           std::find(kFinalLines.begin(), kFinalLines.end(), line) != kFinalLines.end();
}

std::string PhonePackage(bool debug) {
    return std::string(debug ? kDebugPhonePackage : kPhonePackage);
}

// Builds the entry class name and arguments placed after the launch prefix; an unlisted kind
// yields an empty entry.
std::string HelperEntry(HelperKind kind, bool debug) {
    switch (kind) {
        case HelperKind::MediaSessions:
            return "MediaSessions";
        case HelperKind::Notifications:
            return "NotificationBridge " + PhonePackage(debug);
        case HelperKind::AppIcons:
            return "AppIcons --server";
    }
    return {};
}

// Moves whatever the helper has written into the session; false when nothing was waiting.
bool DrainAvailable(Session& session) {
    bool any = false;
    for (;;) {
        auto read = session.channel->Read(kReadPiece);
        // Stops at the first non-Data status, including Ended or a failure, so callers check
        // IsRunning themselves.
        if (read.status != HelperChannel::ReadStatus::Data) {
            return any;
        }
        any = true;
        session.unread += read.bytes;
        if (session.unread.size() > kUnreadLimit) {
            throw ExchangeFailure("Android response exceeds limit");
        }
    }
}

// Sends one command line and collects its answer. Output already buffered in session.unread is
// parsed before any read, so an answer the helper wrote earlier is taken without waiting. Every
// failure throws ExchangeFailure, which makes Process drop the session. On success, any bytes
// after the final line stay in unread for the next exchange.
std::string Exchange(Session& session, std::string_view command, const HelperBlock& block,
                     std::chrono::milliseconds timeout) {
    if (!session.channel->IsRunning()) {
        throw ExchangeFailure("Android session connection ended");
    }
    std::string line(command);
    line += '\n';
    // The size check comes first: a 65,536-byte command plus its line feed is refused and nothing
    // is written.
    if (line.size() > kMaxCommandWrite || !session.channel->Write(line)) {
        throw ExchangeFailure("Android command failed");
    }
    const auto deadline = Clock::now() + timeout;
    std::string answer;
    for (;;) {
        bool complete = false;
        try {
            // Turns the over-limit runtime_error into ExchangeFailure, so that a session now out
            // of step with its helper is dropped.
            complete = TakeHelperAnswerLines(session.unread, answer);
        } catch (const std::runtime_error& tooLong) {
            throw ExchangeFailure(tooLong.what());
        }
        if (complete) {
            return answer;
        }
        // Cancellation and the deadline are checked on every pass, so a helper that keeps
        // streaming data without a final line still stops at the deadline.
        if (block.IsCancelled()) {
            throw ExchangeFailure("Android operation cancelled");
        }
        if (Clock::now() >= deadline) {
            throw ExchangeFailure("Android operation timed out");
        }
        auto read = session.channel->Read(kReadPiece);
        switch (read.status) {
            case HelperChannel::ReadStatus::Data:
                session.unread += read.bytes;
                if (session.unread.size() > kUnreadLimit) {
                    throw ExchangeFailure("Android response exceeds limit");
                }
                break;
            case HelperChannel::ReadStatus::Nothing:
                // Nothing waiting from a helper that has exited means no more output will come.
                if (!session.channel->IsRunning()) {
                    throw ExchangeFailure("Android session connection ended");
                }
                session.channel->WaitForOutput(kIdleSleep);
                break;
            case HelperChannel::ReadStatus::Ended:
            case HelperChannel::ReadStatus::PeekFailed:
                throw ExchangeFailure("Android session connection ended");
            case HelperChannel::ReadStatus::ReadFailed:
                throw ExchangeFailure("Android read failed");
        }
    }
}

}  // namespace

// Lines end at a line feed; a carriage return before it is not part of the line.
bool TakeHelperAnswerLines(std::string& unread, std::string& answer) {
    // start marks the first byte not yet consumed. Only consumed lines are erased at the end, so a
    // partial last line stays for later. Example: unread "DIRTY\nA\r\nEND\nX" adds "A\nEND\n" to
    // answer, returns true and leaves unread as "X".
    std::size_t start = 0;
    bool complete = false;
    while (!complete) {
        const std::size_t end = unread.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        std::string_view line(unread.data() + start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line == kDirtyLine) {
            continue;
        }
        answer += line;
        // The limit is checked after the line is appended but before its line feed.
        if (answer.size() > kAnswerTextLimit) {
            throw std::runtime_error("Android response exceeds limit");
        }
        answer += '\n';
        // The answer grows across calls from Exchange; only a final line sets complete, and lines
        // after it are left in unread.
        complete = IsFinalLine(line);
    }
    unread.erase(0, start);
    return complete;
}

// Default wait for channels that cannot wait on a handle: it sleeps the full limit.
void HelperChannel::WaitForOutput(std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
}

// Each pipe is created with the host's end marked: the write end for input and the read end for
// output. The child gets the other ends as its standard input and output.
std::unique_ptr<HelperChannel> LaunchHelperProgram(const std::string& commandLine) {
    std::optional<platform::Pipe> input;
    std::optional<platform::Pipe> output;
    try {
        input = platform::CreatePipe(platform::HostEnd::Write);
    } catch (const platform::PipeInheritanceError&) {
        throw std::runtime_error("Android pipe inheritance failed");
    } catch (const std::system_error&) {
        throw std::runtime_error("Android input unavailable");
    }
    try {
        output = platform::CreatePipe(platform::HostEnd::Read);
    } catch (const platform::PipeInheritanceError&) {
        throw std::runtime_error("Android pipe inheritance failed");
    } catch (const std::system_error&) {
        throw std::runtime_error("Android output unavailable");
    }
    // The command line is split into argv and launched without a shell; an empty command line
    // becomes the same launch failure as a failed start.
    const std::vector<std::string> argv = SplitCommandLine(commandLine);
    platform::OwnedChild child;
    try {
        if (argv.empty()) {
            throw std::system_error(std::make_error_code(std::errc::invalid_argument));
        }
        child = platform::OwnedChild::Launch(argv, {&input->readEnd, &output->writeEnd, nullptr});
    } catch (const std::system_error&) {
        throw std::runtime_error("Android helper launch failed");
    }
    // The child holds its own copies; ours would keep the pipes open after it ends.
    input->readEnd.Close();
    output->writeEnd.Close();
    return std::make_unique<ProgramChannel>(std::move(child), std::move(input->writeEnd),
                                            std::move(output->readEnd));
}

// The lambdas capture the paths by value, so the returned context does not depend on the caller's
// path objects.
HelperPoolContext AdbHelperPoolContext(std::filesystem::path adbPath,
                                       std::filesystem::path appDirectory) {
    HelperPoolContext context;
    context.targetArguments = [adbPath](const std::string& serial, const std::string& transportId) {
        return AdbTargetArguments(adbPath, serial, transportId);
    };
    context.runAdb = [](const std::string& commandLine, std::chrono::milliseconds timeout) {
        return RunAdb(commandLine, timeout, {});
    };
    context.deployCompanion = [adbPath, appDirectory](const std::string& serial,
                                                      const std::string& transportId) {
        // Only the serial, transport id and Ready state are filled in; the other entry fields are
        // left empty.
        const AdbDeviceEntry device{"", serial, "", AdbDeviceState::Ready, transportId};
        return DeployCompanion(adbPath, device, {}, appDirectory);
    };
    return context;
}

// One queue, one worker thread and that worker's sessions. Enqueue and Stop run on caller threads
// and touch only the queue and stopping_, under the mutex. Run, Process and everything they call
// run only on the worker.
class HelperPools::Pool {
  public:
    explicit Pool(std::shared_ptr<const HelperPoolContext> context)
        : context_(std::move(context)), worker_([this] { Run(); }) {}
    ~Pool() { Stop(); }

    bool Enqueue(Job job) {
        {
            std::lock_guard lock(mutex_);
            // Refused once Stop has begun or kHelperQueueLimit jobs are waiting; the job in
            // progress does not count.
            if (stopping_ || queue_.size() >= kHelperQueueLimit) {
                return false;
            }
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

    // A second call, as ~Pool makes after HelperPools::Stop, finds an empty queue and a worker
    // already joined, so it does nothing more.
    void Stop() {
        std::deque<Job> waiting;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // With the queue swapped out under the lock, the woken worker sees stopping_ and no
            // further job. The job it is already running finishes first.
            waiting.swap(queue_);
        }
        wake_.notify_one();
        // Their requesters would otherwise wait for an answer that never comes.
        for (Job& job : waiting) {
            Deliver(job, {HelperAnswerStatus::Failed, std::string(kCancelledAnswer)});
        }
        if (worker_.joinable()) {
            worker_.join();
        }
    }

  private:
    void Run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                // Wakes for a queued job or for Stop; stopping_ is checked before the queue, so no
                // new job starts after Stop.
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) {
                    break;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            Answer answer;
            // Any exception from Process, such as the session limit or a failed deployment,
            // becomes a Failed answer carrying its message, so every dequeued job is delivered.
            try {
                answer = Process(job);
            } catch (const std::exception& error) {
                answer = {HelperAnswerStatus::Failed, error.what()};
            }
            Deliver(job, answer);
        }
        // The worker owns the sessions: their helpers end here, on its thread.
        sessions_.clear();
    }

    static void Deliver(Job& job, const Answer& answer) {
        // A requester that shrank its block gets no answer: the done flag stays clear, and
        // the semaphore still tells it that the request is over.
        job.block->WriteAnswer(answer.status, answer.text);
        // The answer is written before the semaphore is posted, so a requester woken by it finds
        // the answer in place.
        platform::PostNamedSemaphore(job.doneName);
    }

    bool IsAlive(std::uint32_t pid) const {
        return context_->isProcessAlive ? context_->isProcessAlive(pid)
                                        : platform::IsProcessAlive(pid);
    }

    // Steps in order: check cancellation, prune sessions of exited requesters, look up by
    // requester and session id, handle Close, refuse a changed target, start a session if needed,
    // then exchange. Closing an unknown session still returns an Answered status with empty text.
    Answer Process(Job& job) {
        if (job.block->IsCancelled()) {
            return {HelperAnswerStatus::Failed, std::string(kCancelledAnswer)};
        }
        // Dropping sessions of exited requesters also frees slots under kHelperSessionLimit before
        // a new session may be started.
        std::erase_if(sessions_, [this](const auto& s) { return !IsAlive(s->requesterPid); });
        const HelperCommand& command = job.command;
        auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
            return s->requesterPid == job.requesterPid && s->sessionId == command.sessionId;
        });
        if (command.operation == HelperOperation::Close) {
            if (found != sessions_.end()) {
                sessions_.erase(found);
            }
            return {};
        }
        // A changed target is refused, but the existing session keeps running.
        if (found != sessions_.end() && !(*found)->Serves(command)) {
            return {HelperAnswerStatus::Failed, "Helper target changed"};
        }
        if (found == sessions_.end()) {
            sessions_.push_back(StartSession(job));
            // push_back may move the vector's storage, so the iterator is taken again from the new
            // end.
            found = std::prev(sessions_.end());
        }
        Session& session = **found;
        session.lastUse = Clock::now();
        try {
            std::string text = Ask(session, command.command, *job.block);
            // A helper that exited right after its final line is removed now rather than on its
            // next use.
            if (!session.channel->IsRunning()) {
                sessions_.erase(found);
            }
            return {HelperAnswerStatus::Answered, std::move(text)};
        } catch (const ExchangeFailure& failure) {
            // Erasing destroys the session and its channel; the next command for this session id
            // starts a fresh helper.
            sessions_.erase(found);
            return {HelperAnswerStatus::Failed, failure.what()};
        }
    }

    // A poll talks to the helper only when it has written something since the last exchange, or is
    // no longer running; in that case the poll is sent as a read. Example: an empty pipe and empty
    // unread on a running helper return "UNCHANGED\n" at once.
    std::string Ask(Session& session, std::string_view command, const HelperBlock& block) {
        if (command == kPoll) {
            // A helper reports changes with "DIRTY"; without one there is nothing new to fetch.
            if (!DrainAvailable(session) && session.unread.empty() &&
                session.channel->IsRunning()) {
                return std::string(kUnchangedAnswer);
            }
            command = kRead;
        }
        return Exchange(session, command, block, context_->exchangeTimeout);
    }

    // Makes two adb runs. The first lists the package's notification listener services; the second
    // reads the enabled listeners setting. The helper starts only when the listener class appears
    // in the first output and "package/class" appears in the second. Each failure message becomes
    // the requester's answer text.
    void CheckNotificationAccess(const Job& job) const {
        const std::string package = PhonePackage(job.command.debug);
        const AdbRunResult services = context_->runAdb(
            job.targetArguments + std::string(kQueryListeners) + package, kAdbCheckTimeout);
        if (services.output.find(kListenerClass) == std::string::npos) {
            throw std::runtime_error("Update ORU Stream on this device");
        }
        const AdbRunResult enabled = context_->runAdb(
            job.targetArguments + std::string(kEnabledListeners), kAdbCheckTimeout);
        if (enabled.status != AdbRunStatus::Succeeded) {
            throw std::runtime_error("Refresh failed");
        }
        if (enabled.output.find(package + "/" + std::string(kListenerClass)) == std::string::npos) {
            throw std::runtime_error("Notification access is required");
        }
    }

    // Checks the session limit before any adb work, then checks notification access if needed,
    // deploys the companion, builds the launch command line and starts the helper. A throw at any
    // step leaves sessions_ unchanged.
    std::unique_ptr<Session> StartSession(const Job& job) {
        if (sessions_.size() >= kHelperSessionLimit) {
            throw std::runtime_error("Too many helper sessions");
        }
        const HelperCommand& command = job.command;
        if (command.kind == HelperKind::Notifications) {
            CheckNotificationAccess(job);
        }
        const std::string remoteArchive =
            context_->deployCompanion(command.serial, command.transportId);
        // The command line is the target arguments, then the shell launch with CLASSPATH set to
        // the deployed archive, then the entry; for example, the icons helper's line ends in
        // "AppIcons --server".
        const std::string commandLine = job.targetArguments + std::string(kHelperLaunch) +
                                        remoteArchive + std::string(kHelperEntryPrefix) +
                                        HelperEntry(command.kind, command.debug);
        auto session = std::make_unique<Session>();
        // A launchHelper that returns null counts as a failed launch.
        session->channel = context_->launchHelper ? context_->launchHelper(commandLine)
                                                  : LaunchHelperProgram(commandLine);
        if (!session->channel) {
            throw std::runtime_error("Android helper launch failed");
        }
        session->requesterPid = job.requesterPid;
        session->sessionId = command.sessionId;
        session->serial = command.serial;
        session->transportId = command.transportId;
        session->kind = command.kind;
        session->debug = command.debug;
        return session;
    }

    std::shared_ptr<const HelperPoolContext> context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    // Touched only by the worker.
    std::vector<std::unique_ptr<Session>> sessions_;
    // Declared last, so that every other member is already constructed when the constructor starts
    // the thread running Run.
    std::thread worker_;
};

HelperPools::HelperPools(HelperPoolContext context)
    : context_(std::make_shared<const HelperPoolContext>(std::move(context))) {
    // Both pools share one context. Application icons get their own pool, so icon requests never
    // queue behind the other kinds.
    icons_ = std::make_unique<Pool>(context_);
    others_ = std::make_unique<Pool>(context_);
}

HelperPools::~HelperPools() {
    Stop();
}

// Stops icons first, then others. Each Stop returns only after its worker has finished its current
// job and its sessions are cleared.
void HelperPools::Stop() {
    icons_->Stop();
    others_->Stop();
}

// The checks run in order: sender pid, block, command record, adb target, done semaphore. Any
// refusal returns before anything is queued.
std::int32_t HelperPools::Submit(const HelperRequest& request, std::uint32_t senderPid) {
    // The request must name the process that sent it, so one process cannot submit in another's
    // name.
    if (request.requesterPid != senderPid) {
        return kHelperRequestRefused;
    }
    Job job;
    job.block = HelperBlock::Open(request.requesterPid, request.requestId);
    if (!job.block) {
        return kHelperRequestRefused;
    }
    const auto record = job.block->CommandBytes();
    auto command = record ? DecodeHelperCommand(*record) : std::nullopt;
    if (!command) {
        return kHelperRequestRefused;
    }
    try {
        job.targetArguments = context_->targetArguments(command->serial, command->transportId);
    } catch (const std::invalid_argument&) {
        return kHelperRequestRefused;
    }
    job.doneName = HelperDoneName(request.requesterPid, request.requestId);
    // A missing semaphore refuses the request, because Deliver could not wake its requester.
    if (!platform::NamedSemaphoreExists(job.doneName)) {
        return kHelperRequestRefused;
    }
    job.requesterPid = request.requesterPid;
    job.command = std::move(*command);
    // AppIcons commands go to icons_; every other kind goes to others_.
    Pool& pool = job.command.kind == HelperKind::AppIcons ? *icons_ : *others_;
    return pool.Enqueue(std::move(job)) ? kHelperRequestAccepted : kHelperRequestRefused;
}

}  // namespace oru::android
