/*
 * Runs a PulseAudio daemon of the test's own from a startup script written into the private
 * folders, and reads the server's state back by running pactl and parsing its text output. Start
 * replaces any running daemon and blocks until `pactl info` succeeds. Stop terminates it and
 * removes the socket file, so a later Start can bind the same path. Every sink query runs pactl
 * afresh and yields an empty result when pactl fails or the sink is absent.
 */
#include "tests/support/PrivateSoundServer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/Process.h"

namespace oru::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Folders are tried in PATH order and the first executable match wins; an unset PATH falls
    // back to /usr/bin:/bin.
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " is not installed");
}

// The block of `pactl list sinks` that describes `sink`.
std::string SinkBlock(const std::string& listing, const std::string& sink) {
    // The tab and trailing newline keep "Speakers" from matching a longer sink name that merely
    // starts with it.
    const std::string marker = "\tName: " + sink + "\n";
    const std::size_t at = listing.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = listing.find("\nSink #", at);
    // The block runs from the name line to the next "\nSink #" header, or to the end of the
    // listing for the last sink.
    return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string Field(const std::string& block, const std::string& name) {
    const std::string marker = "\t" + name + ": ";
    const std::size_t at = block.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = at + marker.size();
    // A field on the block's last line has no newline; find then gives npos, and substr clamps the
    // count to the rest of the block.
    return block.substr(from, block.find('\n', from) - from);
}

}  // namespace

// folders_ is declared first in the class, so root() is ready when socket_, script_ and server_
// are built from it; reordering the members would break this.
PrivateSoundServer::PrivateSoundServer()
    : socket_(folders_.root() / "pulse-native"),
      script_(folders_.root() / "server.pa"),
      server_("PULSE_SERVER", "unix:" + (folders_.root() / "pulse-native").string()),
      // The daemon must not find the user's session bus either.
      bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {
    // The native protocol listens on socket_ without authentication, and two null sinks are
    // created with Speakers as the default.
    WriteFileText(script_, "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                               socket_.string() +
                               "\n"
                               "load-module module-null-sink sink_name=Speakers "
                               "sink_properties=device.description=Speakers\n"
                               "load-module module-null-sink sink_name=Headphones "
                               "sink_properties=device.description=Headphones\n"
                               "set-default-sink Speakers\n");
    Start();
}

PrivateSoundServer::~PrivateSoundServer() {
    Stop();
}

void PrivateSoundServer::Start() {
    // Stop first, so Start also serves as a restart on the same socket.
    Stop();
    // The daemon dies with the test even when the test is killed or aborts, so it never
    // outlives it holding the test runner's output.
    daemon_ = std::make_unique<platform::ChildProcess>(
        FindProgram("setpriv"),
        std::vector<std::string>{"--pdeathsig", "KILL", "--", FindProgram("pulseaudio").string(),
                                 "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                 "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                                 "--log-level=error", "-F", script_.string()},
        folders_.root());
    // Waits through Eventually until pactl reaches the new daemon, and throws if it never does.
    if (!Eventually([this] { return Pactl({"info"}).has_value(); })) {
        throw std::runtime_error("the private PulseAudio daemon did not start");
    }
}

void PrivateSoundServer::Stop() {
    if (daemon_) {
        daemon_->Terminate();
        daemon_.reset();
        std::error_code ignored;
        // A missing socket is not an error; the error code is ignored.
        std::filesystem::remove(socket_, ignored);
    }
}

void PrivateSoundServer::Freeze(bool frozen) {
    // A no-op while stopped. SIGSTOP leaves the socket open but the daemon silent, and SIGCONT
    // resumes it.
    if (daemon_) {
        ::kill(static_cast<pid_t>(daemon_->pid()), frozen ? SIGSTOP : SIGCONT);
    }
}

std::optional<std::string> PrivateSoundServer::Pactl(
    const std::vector<std::string>& arguments) const {
    // The server is named explicitly on each call, in addition to PULSE_SERVER.
    std::vector<std::string> argv = {"pactl", "--server=" + server()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto run = platform::RunAndCapture(argv, 10s);
    if (!run || run->exitCode != 0) {
        return std::nullopt;
    }
    return run->output;
}

std::string PrivateSoundServer::DefaultSink() const {
    std::string name = Pactl({"get-default-sink"}).value_or("");
    // get-default-sink ends with a newline, which is stripped so callers compare bare names.
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

bool PrivateSoundServer::Muted(const std::string& sink) const {
    // Only the exact line "Mute: yes\n" counts, so a failed pactl or any other reply reads as
    // unmuted.
    return Pactl({"get-sink-mute", sink}).value_or("") == "Mute: yes\n";
}

std::string PrivateSoundServer::ModuleOf(const std::string& sink) const {
    return SinkField(sink, "Owner Module");
}

// The short listing's lines: index, name, driver, sample format, state, separated by tabs.
std::string PrivateSoundServer::SpecOf(const std::string& sink) const {
    std::istringstream lines(Pactl({"list", "short", "sinks"}).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> columns;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            columns.push_back(cell);
        }
        // Lines with fewer than four columns are skipped; the fourth column is the sample spec.
        if (columns.size() > 3 && columns[1] == sink) {
            return columns[3];
        }
    }
    return {};
}

std::string PrivateSoundServer::ChannelMapOf(const std::string& sink) const {
    return SinkField(sink, "Channel Map");
}

std::string PrivateSoundServer::DescriptionOf(const std::string& sink) const {
    return SinkField(sink, "Description");
}

std::string PrivateSoundServer::SinkField(const std::string& sink, const std::string& name) const {
    // Fetches the full listing on every call, so each value reflects the server at that moment.
    return Field(SinkBlock(Pactl({"list", "sinks"}).value_or(""), sink), name);
}

}  // namespace oru::test
