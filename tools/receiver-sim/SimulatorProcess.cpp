#include "tools/receiver-sim/SimulatorProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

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
    const char* source = std::getenv("ORU_SOURCE_DIR");
    const std::filesystem::path root =
        source != nullptr
            ? std::filesystem::path(source)
            : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return root / "tools" / "receiver-sim" / "receiver_sim.py";
}

SimulatorProcess::SimulatorProcess(const std::filesystem::path& folder,
                                   const std::filesystem::path& scenario, bool record)
    : record_(record ? folder / "record.jsonl" : std::filesystem::path()),
      output_(folder / "sim.out") {
    const auto ready = folder / "sim.ready";
    std::vector<std::string> args = {
        "python3",      Script().string(), "--address",  kLoopback,        "--port",        "0",
        "--ready-file", ready.string(),    "--duration", kLifetimeSeconds, "--no-discovery"};
    if (!scenario.empty()) {
        args.insert(args.end(), {"--scenario", scenario.string()});
    }
    if (record) {
        args.insert(args.end(), {"--record", record_.string()});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) == 0) {
        pid_ = pid;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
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
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// "receiver-sim listening on 127.0.0.1 tcp 40123 fingerprint 3f2a..."
std::string SimulatorProcess::Fingerprint() const {
    const std::string text = ReadText(output_);
    const std::string marker = " fingerprint ";
    const std::size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size(), 64);
}

std::vector<std::string> SimulatorProcess::RecordLines() const {
    std::vector<std::string> lines;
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
