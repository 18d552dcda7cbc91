/*
 * Runs the receiver simulator script under python3 through a PeerProcess, then polls the ready
 * file in `folder` until it holds the port the simulator chose or 30 seconds pass. Fingerprint and
 * RecordLines read back the output and record files the simulator writes beside it, and they can
 * be called at any time, even after Stop. Stop, or destruction, drops the PeerProcess, which sends
 * SIGTERM and waits, so the simulator can still write out its record.
 */
#include "tools/receiver-sim/SimulatorProcess.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace oru::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kStartLimit = 30s;
// A safety net for a run that dies without stopping it; it is stopped much sooner.
constexpr const char* kLifetimeSeconds = "600";

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::filesystem::path SimulatorProcess::Script() {
    // The build's own source tree unless a test points elsewhere; never this file's name,
    // which a shared compiler cache keeps relative to the build folder.
    const char* source = std::getenv("ORU_SOURCE_DIR");
    const std::filesystem::path root =
        source != nullptr ? std::filesystem::path(source) : std::filesystem::path(ORU_SOURCE_TREE);
    return root / "tools" / "receiver-sim" / "receiver_sim.py";
}

SimulatorProcess::SimulatorProcess(const std::filesystem::path& folder,
                                   const std::filesystem::path& scenario, bool record)
    : record_(record ? folder / "record.jsonl" : std::filesystem::path()),
      output_(folder / "sim.out") {
    const auto ready = folder / "sim.ready";
    // Port 0 lets the simulator pick a free port; it reports the chosen number through the ready
    // file.
    std::vector<std::string> args = {
        "python3",      Script().string(), "--address",  kLoopback,        "--port",        "0",
        "--ready-file", ready.string(),    "--duration", kLifetimeSeconds, "--no-discovery"};
    if (!scenario.empty()) {
        args.insert(args.end(), {"--scenario", scenario.string()});
    }
    if (record) {
        args.insert(args.end(), {"--record", record_.string()});
    }
    try {
        process_ = std::make_unique<PeerProcess>(std::move(args), output_);
    } catch (const std::runtime_error&) {
        return;  // port() stays 0: the simulator did not start
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The ready file may not exist yet or may still be empty; any read that yields no number
    // sleeps 50 ms and tries again, and port_ stays 0 once the deadline passes.
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        std::istringstream in(ReadText(ready));
        unsigned port = 0;
        if (in >> port) {
            port_ = static_cast<std::uint16_t>(port);
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
}

SimulatorProcess::~SimulatorProcess() {
    Stop();
}

void SimulatorProcess::Stop() {
    // Destroying the PeerProcess sends SIGTERM and waits for the exit; a second call finds the
    // pointer empty and does nothing.
    process_.reset();
}

// "receiver-sim listening on 127.0.0.1 tcp 40123 fingerprint 3f2a..."
std::string SimulatorProcess::Fingerprint() const {
    const std::string text = ReadText(output_);
    const std::string marker = " fingerprint ";
    const std::size_t at = text.find(marker);
    // Takes the 64 characters after the marker, or fewer when the text ends sooner; empty when the
    // marker has not been printed.
    return at == std::string::npos ? std::string() : text.substr(at + marker.size(), 64);
}

std::vector<std::string> SimulatorProcess::RecordLines() const {
    std::vector<std::string> lines;
    // record_ is empty only when the simulator was started without recording, so there is no file
    // to read.
    if (record_.empty()) {
        return lines;
    }
    std::istringstream in(ReadText(record_));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace oru::test
