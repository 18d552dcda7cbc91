#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "android/AdbRunner.h"
#include "android/PadlinkRecord.h"

// The helper sessions behind ORU Padlink's helper requests: long-lived programs on Android
// devices (media sessions, notifications, application icons), started over adb and spoken to
// line by line. Two pools serve them, one for application icons and one for the other kinds,
// each with its own queue of at most 8 waiting requests, its own worker thread, and at most 8
// sessions.
//
// The line protocol: the Host writes one command line; the helper answers with lines, the
// last of which is "END", "PENDING", "UNCHANGED", "UNAVAILABLE", "UNSUPPORTED" or begins
// with "ERROR" TAB. "DIRTY" lines (the helper saying that something changed) are skipped. A
// sample exchange with the media sessions helper:
//
//   > read
//   < DIRTY
//   < 1\tcom.spotify.music\tPLAYING\t183000
//   < END
namespace oru::android {

inline constexpr std::size_t kHelperQueueLimit = 8;
inline constexpr std::size_t kHelperSessionLimit = 8;
inline constexpr std::chrono::milliseconds kHelperExchangeTimeout{8000};

// Moves the complete lines of a helper's `unread` output into `answer`, each followed by a line
// feed, skipping "DIRTY"; true once the answer's final line was taken (what follows it stays
// unread). std::runtime_error "Android response exceeds limit" when the answer text grows past
// 1,048,576 bytes.
bool TakeHelperAnswerLines(std::string& unread, std::string& answer);

// A running helper program and the two pipes to it. Destroying it ends the program.
class HelperChannel {
  public:
    enum class ReadStatus {
        Data,        // bytes were read
        Nothing,     // nothing waiting right now
        Ended,       // the output pipe is closed
        PeekFailed,  // asking what is waiting failed
        ReadFailed,  // the read itself failed
    };
    struct ReadResult {
        ReadStatus status = ReadStatus::Nothing;
        std::string bytes;
    };

    virtual ~HelperChannel() = default;
    virtual bool IsRunning() = 0;
    // Writes all of `bytes` in one write; false when it fails or is short.
    virtual bool Write(std::string_view bytes) = 0;
    // Reads at most `limit` waiting bytes without blocking.
    virtual ReadResult Read(std::size_t limit) = 0;
    // Waits at most `limit` for output; by default simply that long.
    virtual void WaitForOutput(std::chrono::milliseconds limit);
};

// Starts a command line (Windows quoting, run without a shell) as a long-lived child whose
// standard input and output are pipes to the Host; standard error goes with its output.
// std::runtime_error "Android input unavailable", "Android output unavailable", "Android pipe
// inheritance failed" or "Android helper launch failed".
std::unique_ptr<HelperChannel> LaunchHelperProgram(const std::string& commandLine);

// What the pools need of the adb runner and the companion deployment. The Host wires
// AdbTargetArguments, RunAdb and DeployCompanion with its adb client; tests pass fakes.
struct HelperPoolContext {
    // The adb target arguments (the quoted adb path and " -t <id>" or " -s <serial>");
    // throws std::invalid_argument for an invalid target, which refuses the request.
    std::function<std::string(const std::string& serial, const std::string& transportId)>
        targetArguments;
    // Runs one adb command line to completion.
    std::function<AdbRunResult(const std::string& commandLine, std::chrono::milliseconds timeout)>
        runAdb;
    // Puts the companion archive on the device and returns its remote path; throws
    // std::runtime_error with the deployment's text.
    std::function<std::string(const std::string& serial, const std::string& transportId)>
        deployCompanion;
    // Starts a helper; empty: LaunchHelperProgram.
    std::function<std::unique_ptr<HelperChannel>(const std::string& commandLine)> launchHelper;
    // Whether a requester still runs; empty: the system's process table.
    std::function<bool(std::uint32_t pid)> isProcessAlive;
    // How long one exchange may take.
    std::chrono::milliseconds exchangeTimeout = kHelperExchangeTimeout;
};

// The pools' context for the Host: the adb client at `adbPath` and the companion archive in
// `appDirectory`; helpers are started with LaunchHelperProgram.
HelperPoolContext AdbHelperPoolContext(std::filesystem::path adbPath,
                                       std::filesystem::path appDirectory);

// The value answered for an accepted helper request, and for a refused one.
inline constexpr std::int32_t kHelperRequestAccepted = 1;
inline constexpr std::int32_t kHelperRequestRefused = -1;

class HelperPools {
  public:
    explicit HelperPools(HelperPoolContext context);
    ~HelperPools();
    HelperPools(const HelperPools&) = delete;
    HelperPools& operator=(const HelperPools&) = delete;

    // Checks a helper request of the process `senderPid` (whose identity the caller has
    // verified), opens its shared block, validates the command record and its adb target and
    // queues it with the pool of its kind. kHelperRequestAccepted, or kHelperRequestRefused
    // when anything fails, the pool is stopping or 8 requests already wait in it. Never blocks
    // on a helper.
    std::int32_t Submit(const HelperRequest& request, std::uint32_t senderPid);

    // Refuses new requests, answers the waiting ones "Cancelled", lets each worker finish its
    // current request, and ends every helper. Called by the destructor.
    void Stop();

  private:
    class Pool;
    std::unique_ptr<Pool> icons_;
    std::unique_ptr<Pool> others_;
    std::shared_ptr<const HelperPoolContext> context_;
};

}  // namespace oru::android
