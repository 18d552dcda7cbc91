#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace oru::platform {
class ChildProcess;
}

namespace oru::test {

// A PulseAudio daemon of the test's own, in a temporary folder, with two null sinks
// "Speakers" (the default) and "Headphones". While it lives, PULSE_SERVER points at its socket
// and HOME and the XDG folders at private ones, so nothing reaches the user's sound server.
// pactl, run against it, is the test's independent view of the server.
class PrivateSoundServer {
  public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Ends the daemon: its clients see the server vanish.
    void Stop();
    // A fresh daemon on the same socket, with the two sinks again.
    void Start();
    // Stops and continues the daemon: a server that is there but does not answer.
    void Freeze(bool frozen);

    const UserFolders& folders() const { return folders_; }
    std::string server() const { return "unix:" + socket_.string(); }

    // pactl's standard output, or std::nullopt when it failed.
    std::optional<std::string> Pactl(const std::vector<std::string>& arguments) const;
    std::string DefaultSink() const;
    bool Muted(const std::string& sink) const;
    // The module index and the "s16le 6ch 48000Hz" sample spec of a sink; "" when absent.
    std::string ModuleOf(const std::string& sink) const;
    std::string SpecOf(const std::string& sink) const;
    std::string ChannelMapOf(const std::string& sink) const;
    std::string DescriptionOf(const std::string& sink) const;
    std::string SinkField(const std::string& sink, const std::string& name) const;

  private:
    UserFolders folders_;
    std::filesystem::path socket_;
    std::filesystem::path script_;
    ScopedEnv server_;
    ScopedEnv bus_;
    std::unique_ptr<platform::ChildProcess> daemon_;
};

}  // namespace oru::test
