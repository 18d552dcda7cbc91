#pragma once

namespace oru::platform {

// Turns the end-of-session signals (SIGTERM from the session manager, SIGINT, SIGHUP) into
// a flag the main loop polls, so the Host shuts down in order instead of dying mid-write.
void WatchSessionEndSignals();
bool SessionEndRequested() noexcept;

// A peer that closes its end while we write must give a write error, not end the process.
void IgnoreBrokenPipes();

}  // namespace oru::platform
