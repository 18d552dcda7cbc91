#pragma once

#include <functional>
#include <memory>

namespace oru::platform {

// Turns the end-of-session signals (SIGTERM from the session manager, SIGINT, SIGHUP) into
// a flag the main loop polls, so the Host shuts down in order instead of dying mid-write.
void WatchSessionEndSignals();
bool SessionEndRequested() noexcept;

// The same signals, reported as a call: `ended` runs on a thread of the watcher's own, once
// per signal, while the watcher lives. One watcher at a time.
class SessionEndWatcher {
  public:
    explicit SessionEndWatcher(std::function<void()> ended);
    ~SessionEndWatcher();
    SessionEndWatcher(const SessionEndWatcher&) = delete;
    SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A peer that closes its end while we write must give a write error, not end the process.
void IgnoreBrokenPipes();

}  // namespace oru::platform
