#pragma once

#include <chrono>

namespace oru::platform {

// A signal one thread raises to end another thread's wait at once, so that a thread with
// nothing to do can wait without a time-out and still be stopped. Once raised it stays
// raised until cleared: every wait that takes it returns at once.
class WakeSignal {
  public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Any thread.
    void Raise();
    void Clear();

    // The descriptor a wait watches beside its own; -1 when the system gave none.
    int native() const { return fd_; }
    // How long a wait may block: for ever, or, without a descriptor, only as long as a look
    // at its caller's own flag may be put off.
    int PollTimeout() const;

  private:
    int fd_;
};

}  // namespace oru::platform
