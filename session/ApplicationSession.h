#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ProcessGroup.h"

// Around each stream the Host runs the user's commands for the chosen launch mode (one to
// prepare, one to undo, one started and forgotten) and, for the Steam modes, opens Steam's URL
// and watches what that started, so that the stream ends when the game does.
namespace oru {

class SettingsStore;

inline constexpr const char* kSessionNotPrepared = "Application session is not prepared";
inline constexpr const char* kSetupCommandFailed =
    "Application prep/undo command failed or timed out";
inline constexpr const char* kCannotLaunchCommand = "Cannot launch application command";
inline constexpr const char* kNoCommandProcessor = "Cannot locate Windows command processor";
inline constexpr const char* kCannotTrackSetupCommand = "Cannot track setup command";
inline constexpr const char* kCannotCreateLaunchGroup = "Cannot create application process group";
inline constexpr const char* kCannotTrackCommand = "Cannot track application process group";
inline constexpr const char* kCannotResumeCommand = "Cannot resume application command";
inline constexpr const char* kInvalidSteamLaunchMode = "Invalid Steam launch mode";
inline constexpr const char* kWorkingDirectoryMissing =
    "Application working directory does not exist";
inline constexpr const char* kExitTimeoutTooLong = "Application exit timeout exceeds 60 seconds";

// How long a preparation or undo command may run.
inline constexpr std::chrono::milliseconds kSetupCommandTimeout{30000};
// A Steam launcher that ends successfully this soon only handed the URL to a running Steam.
inline constexpr std::chrono::nanoseconds kAutoDetachWindow{5'000'000'000};
inline constexpr std::uint32_t kLongestExitTimeout = 60;
// How often a closing application is checked while it gets its exit timeout.
inline constexpr std::chrono::milliseconds kLaunchExitPollInterval{20};

// The commands and watch rules of one launch mode, stored as "App_<profile key>_<field>".
struct ApplicationProfile {
    std::string workingDirectory;  // empty: the Host's own
    std::string prepCommand;
    std::string undoCommand;
    std::string detachedCommand;
    bool waitAll = true;
    bool autoDetach = true;
    std::uint32_t exitTimeout = 5;  // seconds
};

// Reads the profile of `profileKey` ("desktop", "steam_big_picture", "steam_game"). An
// "exit_timeout" is read like a C++ stoul: leading blanks skipped, characters after the digits
// ignored; a text without leading digits throws std::invalid_argument, a number beyond 32 bits
// std::out_of_range.
ApplicationProfile ReadApplicationProfile(SettingsStore& settings, std::string_view profileKey);

struct ApplicationSessionOptions {
    // The command the Steam URL is appended to (after one blank); it runs through the system's
    // command processor. Empty: the desktop's own (platform::UrlOpenCommand).
    std::string urlLauncher;
    std::chrono::milliseconds setupTimeout = kSetupCommandTimeout;
};

// Runs `command` through the system's command processor in a process group of its own, in
// `workingDirectory` unless that is empty. Throws `noGroupFailure` when no group can be made
// for it, kNoCommandProcessor, kCannotLaunchCommand, kCannotTrackCommand or
// kCannotResumeCommand when it cannot start (it is then ended before it runs).
platform::ProcessGroup RunCommand(const std::string& command,
                                  const std::filesystem::path& workingDirectory,
                                  const char* noGroupFailure = kCannotCreateLaunchGroup);

// Runs `command` to its end, at most `timeout`; whatever it left running is ended with it.
// Throws kSetupCommandFailed when it runs too long or exits with another code than 0,
// kCannotTrackSetupCommand or one of RunCommand's texts when it cannot start.
void RunSetupCommand(const std::string& command, const std::filesystem::path& workingDirectory,
                     std::chrono::milliseconds timeout = kSetupCommandTimeout);

// The application side of one stream at a time. All members may be called from any thread.
class ApplicationSession {
  public:
    explicit ApplicationSession(SettingsStore& settings, ApplicationSessionOptions options = {});
    // Resets: what was launched is closed and the undo command runs.
    ~ApplicationSession();
    ApplicationSession(const ApplicationSession&) = delete;
    ApplicationSession& operator=(const ApplicationSession&) = delete;

    // The stored profile of `profileKey` (see ReadApplicationProfile).
    ApplicationProfile ReadProfile(std::string_view profileKey);

    // Resets, checks `profile`, runs its preparation and starts its detached command. Throws
    // std::runtime_error with one of the texts above (or a filesystem error while checking the
    // working directory); the session is then not prepared.
    void Prepare(const ApplicationProfile& profile);

    // Opens the URL of a Steam mode ("steam_big_picture", "steam_game:<id>") inside a launch
    // group; the desktop launches nothing. Only the first call per preparation does anything.
    // Throws kSessionNotPrepared, kInvalidSteamLaunchMode or one of RunCommand's texts.
    void Launch(std::string_view modeText);

    // The watch rule, for each status poll: true when the stream must end because the launched
    // application has. Does nothing (false) when another call holds the session.
    bool PollLaunch();

    // Asks the launched windows to close, gives them the exit timeout, ends the launch group,
    // then runs the undo command when a preparation was in force. Never throws.
    void Reset() noexcept;

  private:
    void ResetLocked() noexcept;
    void CloseLaunchGroup() noexcept;

    SettingsStore& settings_;
    const ApplicationSessionOptions options_;
    std::mutex mutex_;
    ApplicationProfile profile_;
    std::optional<platform::ProcessGroup> launchGroup_;
    bool prepared_ = false;
    bool launched_ = false;
    std::chrono::steady_clock::time_point launchTime_{};
};

}  // namespace oru
