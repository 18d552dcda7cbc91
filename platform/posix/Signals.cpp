#include "platform/Signals.h"

#include <signal.h>

#include <atomic>

namespace oru::platform {
namespace {

std::atomic<bool> g_sessionEnd{false};

void OnSessionEnd(int) {
    g_sessionEnd.store(true);
}

}  // namespace

void WatchSessionEndSignals() {
    struct sigaction action {};
    action.sa_handler = OnSessionEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

bool SessionEndRequested() noexcept {
    return g_sessionEnd.load();
}

void IgnoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace oru::platform
