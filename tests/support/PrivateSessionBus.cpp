/*
 * Starts a dbus-daemon of the test's own and reads the bus address it prints to stdout through a
 * pipe. That address is exported as DBUS_SESSION_BUS_ADDRESS through a ScopedEnv held for the
 * object's life. A failure at any step leaves address_ empty, which running() reports.
 * EmitSettingChanged runs gdbus against whichever session bus the environment then names. The
 * destructor restores the variable before it terminates and reaps the daemon.
 */
#include "tests/support/PrivateSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

#include "platform/Process.h"

extern char** environ;

namespace oru::test {

PrivateSessionBus::PrivateSessionBus() {
    std::array<int, 2> pipe{};
    // O_CLOEXEC keeps the read end out of the daemon. The write end still reaches its stdout
    // because dup2 clears the flag on the copy.
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // pid_ stays -1 when the spawn fails, which skips the read loop and leaves the address empty.
    if (::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ) == 0) {
        pid_ = pid;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // The daemon prints its address once it listens.
    std::string line;
    // The parent's write end is closed before this loop, so read returns 0 once the daemon closes
    // stdout or exits, instead of blocking.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{pipe[0], POLLIN, 0};
        // Polling in 100 ms slices lets the 10-second deadline be checked even when the daemon
        // prints nothing.
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t got = ::read(pipe[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    // Only the first line is the address; anything read after the newline is dropped.
    if (const auto end = line.find('\n'); end != std::string::npos) {
        address_ = line.substr(0, end);
        environment_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    }
}

PrivateSessionBus::~PrivateSessionBus() {
    // The variable is restored first, so nothing started afterwards still names this bus.
    environment_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool PrivateSessionBus::EmitSettingChanged(const std::string& settingNamespace,
                                           const std::string& key, const std::string& value) const {
    // gdbus reads the arguments as GVariant text. Namespace and key are quoted here as strings,
    // but `value` is passed as given, so the caller must supply it already in that form.
    auto run = platform::RunAndCapture(
        {"gdbus", "emit", "--session", "--object-path", "/org/freedesktop/portal/desktop",
         "--signal", "org.freedesktop.portal.Settings.SettingChanged", "'" + settingNamespace + "'",
         "'" + key + "'", value},
        std::chrono::seconds(10));
    return run && run->exitCode == 0;
}

}  // namespace oru::test
