/*
 * Reads a launch mode's profile from the settings store and drives the application side of one
 * stream. Prepare checks the profile and runs its preparation and detached commands. Launch opens
 * a Steam URL inside a tracked process group, and PollLaunch decides from that group whether the
 * stream should end. Reset closes the group and runs the undo command. These four share profile_,
 * launchGroup_ and the prepared_ and launched_ flags under mutex_, and Launch throws unless a
 * Prepare has succeeded since the last reset. Process groups come from platform::ProcessGroup, and
 * their failure codes are mapped onto the header's error texts.
 */
#include "session/ApplicationSession.h"

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/SettingsStore.h"
#include "base/LaunchMode.h"
#include "base/Utf.h"
#include "platform/System.h"

namespace oru {
namespace {

// Boolean fields are on only when the stored text is exactly this, so "true" or "yes" read as off.
constexpr std::string_view kEnabled = "1";

// A stored field's key suffix, and the text it reads as when the store has no value for it.
struct ProfileField {
    std::string_view name;
    std::string_view absent;  // what an unset value reads as
};

constexpr ProfileField kWorkingDirectory{"working_directory", ""};
constexpr ProfileField kPrepCommand{"prep_command", ""};
constexpr ProfileField kUndoCommand{"undo_command", ""};
constexpr ProfileField kDetachedCommand{"detached_command", ""};
// Unset switches read as on and an unset timeout as 5 seconds, the same as ApplicationProfile's
// own member defaults.
constexpr ProfileField kWaitAll{"wait_all", "1"};
constexpr ProfileField kAutoDetach{"auto_detach", "1"};
constexpr ProfileField kExitTimeout{"exit_timeout", "5"};

std::string ReadField(SettingsStore& settings, std::string_view profileKey,
                      const ProfileField& field) {
    // For profile key "steam_game" and field exit_timeout this builds
    // "App_steam_game_exit_timeout".
    const std::string name = "App_" + std::string(profileKey) + "_" + std::string(field.name);
    return settings.ReadString(name, field.absent);
}

// Seconds as the settings window never writes them but a hand-edited value may hold them:
// "5s" counts as 5, " 7" as 7.
std::uint32_t ParseExitTimeout(const std::string& text) {
    const unsigned long seconds = std::stoul(text);
    // Where unsigned long is wider than 32 bits, stoul accepts 4294967296, so the cap is checked
    // here and reported the way stoul reports its own overflow.
    if (seconds > std::numeric_limits<std::uint32_t>::max()) {
        throw std::out_of_range("stoul");
    }
    return static_cast<std::uint32_t>(seconds);
}

// A name that is missing altogether, rather than one that cannot be looked at.
bool IsNotFound(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

void CheckWorkingDirectory(const std::filesystem::path& directory) {
    // An empty directory stands for the Host's own and needs no check.
    if (directory.empty()) {
        return;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(directory, error);
    // Only errors other than not-found throw the filesystem error. A missing path leaves a
    // not-found status, which the next check turns into kWorkingDirectoryMissing, as it does for a
    // path that names a file.
    if (error && !IsNotFound(error)) {
        throw std::filesystem::filesystem_error("status", directory, error);
    }
    if (!std::filesystem::is_directory(status)) {
        throw std::runtime_error(kWorkingDirectoryMissing);
    }
}

const char* CommandFailureText(platform::CommandFailure failure, const char* noGroupFailure) {
    switch (failure) {
        case platform::CommandFailure::kNoCommandProcessor:
            return kNoCommandProcessor;
        case platform::CommandFailure::kNoGroup:
            return noGroupFailure;
        case platform::CommandFailure::kNotTracked:
            return kCannotTrackCommand;
        case platform::CommandFailure::kNotResumed:
            return kCannotResumeCommand;
        case platform::CommandFailure::kNotStarted:
            // kNotStarted, like any value this switch does not list, falls through to the generic
            // launch text.
            break;
    }
    return kCannotLaunchCommand;
}

// Applied in the constructor's initializer list because options_ is const once built.
ApplicationSessionOptions WithDesktopUrlOpener(ApplicationSessionOptions options) {
    if (options.urlLauncher.empty()) {
        options.urlLauncher = platform::UrlOpenCommand();
    }
    return options;
}

}  // namespace

ApplicationProfile ReadApplicationProfile(SettingsStore& settings, std::string_view profileKey) {
    ApplicationProfile profile;
    profile.workingDirectory = ReadField(settings, profileKey, kWorkingDirectory);
    profile.prepCommand = ReadField(settings, profileKey, kPrepCommand);
    profile.undoCommand = ReadField(settings, profileKey, kUndoCommand);
    profile.detachedCommand = ReadField(settings, profileKey, kDetachedCommand);
    profile.waitAll = ReadField(settings, profileKey, kWaitAll) == kEnabled;
    profile.autoDetach = ReadField(settings, profileKey, kAutoDetach) == kEnabled;
    profile.exitTimeout = ParseExitTimeout(ReadField(settings, profileKey, kExitTimeout));
    return profile;
}

platform::ProcessGroup RunCommand(const std::string& command,
                                  const std::filesystem::path& workingDirectory,
                                  const char* noGroupFailure) {
    platform::CommandFailure failure{};
    std::optional<platform::ProcessGroup> group =
        platform::ProcessGroup::StartCommand(command, workingDirectory, failure);
    if (!group) {
        throw std::runtime_error(CommandFailureText(failure, noGroupFailure));
    }
    return std::move(*group);
}

void RunSetupCommand(const std::string& command, const std::filesystem::path& workingDirectory,
                     std::chrono::milliseconds timeout) {
    platform::ProcessGroup group = RunCommand(command, workingDirectory, kCannotTrackSetupCommand);
    // WaitExit gives no code when the timeout passes. An empty optional compares unequal to 0, so
    // the group is ended with 1 and the call throws, just as for a non-zero exit.
    const std::optional<int> exitCode = group.WaitExit(timeout);
    // Whatever the command left running ends with it, whether it succeeded or not.
    group.End(exitCode == 0 ? 0 : 1);
    if (exitCode != 0) {
        throw std::runtime_error(kSetupCommandFailed);
    }
}

ApplicationSession::ApplicationSession(SettingsStore& settings, ApplicationSessionOptions options)
    : settings_(settings), options_(WithDesktopUrlOpener(std::move(options))) {}

ApplicationSession::~ApplicationSession() {
    // Goes through the same locked reset, so a session destroyed mid-stream still closes its
    // launch group and runs its undo command.
    Reset();
}

ApplicationProfile ApplicationSession::ReadProfile(std::string_view profileKey) {
    return ReadApplicationProfile(settings_, profileKey);
}

void ApplicationSession::Prepare(const ApplicationProfile& profile) {
    std::lock_guard lock(mutex_);
    // Any earlier session is closed and undone first. prepared_ stays false until the preparation
    // below succeeds, so a throw from either check leaves the session unprepared.
    ResetLocked();
    profile_ = profile;
    CheckWorkingDirectory(Utf8Path(profile_.workingDirectory));
    // Checked before the preparation runs, so a 61-second timeout fails before any command has
    // touched the PC.
    if (profile_.exitTimeout > kLongestExitTimeout) {
        throw std::runtime_error(kExitTimeoutTooLong);
    }
    if (!profile_.prepCommand.empty()) {
        RunSetupCommand(profile_.prepCommand, Utf8Path(profile_.workingDirectory),
                        options_.setupTimeout);
    }
    // Set before the detached command so that, if it fails, ResetLocked runs the undo command for
    // the preparation that did succeed.
    prepared_ = true;
    if (!profile_.detachedCommand.empty()) {
        const std::optional<platform::CommandFailure> failure = platform::StartDetachedCommand(
            profile_.detachedCommand, Utf8Path(profile_.workingDirectory));
        if (failure) {
            ResetLocked();
            throw std::runtime_error(CommandFailureText(*failure, kCannotLaunchCommand));
        }
    }
}

void ApplicationSession::Launch(std::string_view modeText) {
    std::lock_guard lock(mutex_);
    if (!prepared_) {
        throw std::runtime_error(kSessionNotPrepared);
    }
    if (launched_) {
        return;
    }
    launched_ = true;
    const std::optional<LaunchMode> mode = ResolveLaunchMode(modeText);
    if (!mode) {
        throw std::runtime_error(kInvalidSteamLaunchMode);
    }
    // The desktop mode has no URL. Nothing is launched, launchGroup_ stays empty, and PollLaunch
    // keeps returning false.
    if (mode->url.empty()) {
        return;
    }
    // The launcher text and the URL are joined with one blank into a single command line for the
    // command processor.
    launchGroup_ =
        RunCommand(options_.urlLauncher + " " + mode->url, Utf8Path(profile_.workingDirectory));
    // Taken once the launcher has started; PollLaunch measures the auto-detach window from this
    // point.
    launchTime_ = std::chrono::steady_clock::now();
}

bool ApplicationSession::PollLaunch() {
    // try_to_lock keeps status polls from blocking behind Prepare or Reset, which may each wait up
    // to the setup timeout for a command.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || !launchGroup_) {
        return false;
    }
    const std::optional<int> exitCode = launchGroup_->ExitCode();
    // The launcher is still running, so there is nothing to decide yet.
    if (!exitCode) {
        return false;
    }
    if (*exitCode == 0 && profile_.autoDetach &&
        std::chrono::steady_clock::now() - launchTime_ < kAutoDetachWindow) {
        // The launcher only handed the URL to a Steam that was already running: the stream
        // goes on, no longer tied to anything we started.
        launchGroup_.reset();
        return false;
    }
    // With waitAll, the stream lasts while any member of the group lives; without it, the
    // launcher's own exit ends the stream. For example, a launcher that exits 0 after 8 s while
    // the game still runs gives false until the game's last process ends.
    return !(profile_.waitAll && launchGroup_->LiveMembers() > 0);
}

void ApplicationSession::Reset() noexcept {
    std::lock_guard lock(mutex_);
    ResetLocked();
}

void ApplicationSession::CloseLaunchGroup() noexcept {
    if (!launchGroup_) {
        return;
    }
    try {
        launchGroup_->RequestWindowsClose();
        // The deadline is exitTimeout seconds after the close request. With 5 seconds and the 20
        // ms poll interval, the loop checks about 250 times at most.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(profile_.exitTimeout);
        while (launchGroup_->LiveMembers() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kLaunchExitPollInterval);
        }
    } catch (const std::exception& error) {
        platform::DebugOutput(error.what());
    }
    launchGroup_->End(0);
    launchGroup_.reset();
}

void ApplicationSession::ResetLocked() noexcept {
    // Cleared first so that Launch acts again after the next preparation.
    launched_ = false;
    // The launched application is closed before the undo command, so the undo runs only once the
    // application is gone.
    CloseLaunchGroup();
    // Without a successful preparation there is nothing to undo. A failed prep command leaves
    // prepared_ false, so its undo never runs.
    if (!prepared_) {
        return;
    }
    prepared_ = false;
    if (profile_.undoCommand.empty()) {
        return;
    }
    try {
        RunSetupCommand(profile_.undoCommand, Utf8Path(profile_.workingDirectory),
                        options_.setupTimeout);
    } catch (const std::exception& error) {
        platform::DebugOutput(error.what());
    }
}

}  // namespace oru
