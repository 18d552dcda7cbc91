/*
 * Starts a program through posix_spawnp with standard input from /dev/null and standard output and
 * error both going to one freshly truncated file, then keeps its pid until Stop or the destructor
 * sends SIGTERM and reaps it.
 */
#include "tools/receiver-sim/PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace oru::test {

PeerProcess::PeerProcess(std::vector<std::string> args, const std::filesystem::path& output) {
    // The argv pointers point into the strings of `args`, so `args` must stay alive and unchanged
    // until posix_spawnp has returned.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, which is why that value goes
    // to strerror below.
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error(args[0] + " cannot be started: " + std::strerror(failed));
    }
    pid_ = pid;
}

PeerProcess::~PeerProcess() {
    Stop();
}

void PeerProcess::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Resetting to -1 makes a later Stop, including the one in the destructor, do nothing.
        pid_ = -1;
    }
}

}  // namespace oru::test
