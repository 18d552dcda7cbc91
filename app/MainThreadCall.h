#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Window.h"

namespace oru {

// A question another thread asks the main thread and waits for, at most for a while. The
// request lives here, shared by both sides, not on the asking thread's stack: when the wait
// times out the call is marked abandoned, and the main thread, whenever it gets to it, neither
// acts on it nor answers.
template <typename Request>
class MainThreadCall {
  public:
    explicit MainThreadCall(Request request) : request_(std::move(request)) {}

    // Main thread: the request to decide, or nullptr once the asker has given up. While the
    // call is taken, the asker waits and the main thread may fill in the request.
    Request* Take() {
        std::lock_guard lock(mutex_);
        if (abandoned_ || taken_) {
            return nullptr;
        }
        taken_ = true;
        return &request_;
    }

    // Main thread: the decision of a taken call.
    void Answer(std::int64_t result) {
        {
            std::lock_guard lock(mutex_);
            result_ = result;
        }
        answered_.notify_all();
    }

    // Asking thread: the decision, or std::nullopt after `timeout`; the call is then
    // abandoned. A decision the main thread has begun still ends on the shared request, which
    // the asker no longer reads.
    std::optional<std::int64_t> Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!answered_.wait_for(lock, timeout, [this] { return result_.has_value(); })) {
            abandoned_ = true;
            return std::nullopt;
        }
        return result_;
    }

    // Asking thread, after Wait gave an answer: the request as the main thread left it.
    const Request& request() const { return request_; }

  private:
    Request request_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<std::int64_t> result_;
    bool taken_ = false;
    bool abandoned_ = false;
};

template <typename Request>
struct MainThreadCallPayload : platform::MessagePayload {
    explicit MainThreadCallPayload(std::shared_ptr<MainThreadCall<Request>> pending)
        : call(std::move(pending)) {}
    std::shared_ptr<MainThreadCall<Request>> call;
};

}  // namespace oru
