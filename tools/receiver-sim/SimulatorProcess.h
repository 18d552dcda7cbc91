#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/receiver-sim/PeerProcess.h"

// The receiver simulator as a child process, for tests and benchmarks: on a free loopback
// port, no discovery, stopped by SIGTERM on destruction.
namespace oru::test {

class SimulatorProcess {
  public:
    // `folder` receives the ready file, the simulator's output and, when asked, its record.
    // An empty `scenario` uses the simulator's default one.
    SimulatorProcess(const std::filesystem::path& folder,
                     const std::filesystem::path& scenario = {}, bool record = false);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    void Stop();

    // 0 when it did not start.
    std::uint16_t port() const { return port_; }
    // The fingerprint of its certificate, as it prints it when it starts.
    std::string Fingerprint() const;
    // The recorded requests, one JSON line each.
    std::vector<std::string> RecordLines() const;

    static std::filesystem::path Script();

  private:
    std::filesystem::path record_;
    std::filesystem::path output_;
    std::unique_ptr<PeerProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace oru::test
