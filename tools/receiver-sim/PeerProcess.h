#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A peer program for tests and benchmarks (a simulator, a namespace holder), running until
// its owner stops it: found on PATH, standard input from /dev/null, standard output and error
// written to `output`. It ends with SIGTERM, so that a simulator can still write out what it
// recorded.
namespace oru::test {

class PeerProcess {
  public:
    // Throws std::runtime_error naming the program when it cannot be started.
    PeerProcess(std::vector<std::string> args, const std::filesystem::path& output);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Sends SIGTERM and waits for the program to end; nothing when it was stopped already.
    void Stop();
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
};

}  // namespace oru::test
