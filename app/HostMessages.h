#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/CastSession.h"
#include "net/DeviceAuthorization.h"
#include "net/Discovery.h"
#include "net/StreamRequest.h"
#include "platform/Window.h"
#include "session/AudioDevices.h"
#include "session/GamepadSupport.h"

// What other threads hand the main thread. The private numbers are the Host's message
// contract; the three below 0x8000 are requests that arrive from outside the window (a
// close from the uninstaller, the end of the session, a menu command) and keep the numbers
// of the window messages they stand for.
namespace oru {

inline constexpr std::uint32_t kCloseMessage = 0x0010;
inline constexpr std::uint32_t kEndSessionMessage = 0x0016;
inline constexpr std::uint32_t kCommandMessage = 0x0111;

inline constexpr std::uint32_t kTaskResultMessage = 0x8001;
inline constexpr std::uint32_t kTrayMessage = 0x8002;
inline constexpr std::uint32_t kWakeMessage = 0x8003;
inline constexpr std::uint32_t kStreamDecisionMessage = 0x8004;
inline constexpr std::uint32_t kIdentityChangeMessage = 0x8005;
inline constexpr std::uint32_t kPadlinkActionMessage = 0x8006;
// A worker's Yes/No question for the user (the takeover of a receiver in use); the worker
// waits for the answer.
inline constexpr std::uint32_t kWorkerQuestionMessage = 0x8007;

// The kinds of background operation, each reporting one HostTaskResult.
enum HostTaskKind : int {
    kTaskStartup = 0,
    kTaskCast = 1,
    kTaskReceiverStream = 2,
    kTaskStopCast = 3,
    kTaskFindReceivers = 4,
    kTaskPair = 5,
    kTaskNetworkTest = 6,
    kTaskGamepadInstall = 7,
    kTaskGamepadUninstall = 8,
    kTaskAudioAnalysis = 9,
    kTaskStreamSettings = 10,
    kTaskEncoderProbe = 11,
    kTaskSpeakerTest = 12,
    kTaskCamera = 19,
};

// Made by a worker, owned by the main thread once posted.
struct HostTaskResult : platform::MessagePayload {
    int kind = kTaskStartup;
    bool succeeded = false;
    // Shown in the status line.
    std::string message;
    // Start-up: the audio outputs the streaming engine can capture.
    std::vector<AudioDevice> audioDevices;
    // Start-up: the name of the output chosen for streaming; std::nullopt: the default one.
    std::optional<std::string> audioOutput;
    // A receiver search: what it found.
    std::optional<ReceiverSearchResult> search;
    // An encoder probe: what the engine printed.
    std::string probeOutput;
    // A connect: its result, with the cast parameters it carries through.
    std::optional<ConnectResult> connect;
    // A cast: its result, and what was asked, so that it can be asked again after a review.
    std::optional<CastResult> cast;
    std::optional<CastRequest> castRequest;
    // A gamepad install or uninstall: what it did, and (an install) the driver as it left it.
    InstallResult gamepadInstall;
    DriverStatus gamepadStatus;
    // A camera task: what the main thread does with its outcome.
    std::function<void()> then;
};

// A window command (menu item, button) handed in from outside the window's own input.
struct CommandPayload : platform::MessagePayload {
    CommandPayload(int commandId, int notification) : id(commandId), code(notification) {}
    int id;
    int code;
};

// What the notification-area icon reports. The events keep the numbers of the window
// messages the icon stands for: a double-click restores the window, the menu opening
// refreshes its check marks, a menu item is a command.
inline constexpr std::uint32_t kTrayContextMenu = 0x007B;
inline constexpr std::uint32_t kTrayDoubleClick = 0x0203;
inline constexpr std::uint32_t kTrayMenuCommand = 0x0111;

struct TrayPayload : platform::MessagePayload {
    TrayPayload(std::uint32_t trayEvent, int commandId) : event(trayEvent), command(commandId) {}
    std::uint32_t event;
    int command;
};

// A receiver or phone whose identity is unknown or changed, for the user to review; with the
// stream request that ran into it, when one did.
struct IdentityChangePayload : platform::MessagePayload {
    IdentityChangePayload(ReceiverIdentityChange identityChange,
                          std::optional<StreamRequest> streamRequest)
        : change(std::move(identityChange)), request(std::move(streamRequest)) {}
    ReceiverIdentityChange change;
    std::optional<StreamRequest> request;
    // Without a request: what runs again once the change is trusted (a connect or a cast of
    // the window that ran into it).
    std::function<void()> repeat;
};

// The answer a worker waits for. The first answer counts; once nobody on the main thread can
// answer any more (every WorkerQuestion::Asker is gone: the message was dropped with the
// window, or the dialog showing it was destroyed), the answer is No.
class WorkerQuestion {
  public:
    void Answer(bool yes) {
        {
            std::lock_guard lock(mutex_);
            if (!answer_) {
                answer_ = yes;
            }
        }
        answered_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        answered_.wait(lock, [this] { return answer_.has_value(); });
        return *answer_;
    }

    // What the main thread holds while it may still answer.
    class Asker {
      public:
        explicit Asker(std::shared_ptr<WorkerQuestion> question) : question_(std::move(question)) {}
        ~Asker() { question_->Answer(false); }
        Asker(const Asker&) = delete;
        Asker& operator=(const Asker&) = delete;
        void Answer(bool yes) { question_->Answer(yes); }

      private:
        std::shared_ptr<WorkerQuestion> question_;
    };

  private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<bool> answer_;
};

struct WorkerQuestionPayload : platform::MessagePayload {
    WorkerQuestionPayload(std::string questionTitle, std::string questionText,
                          std::shared_ptr<WorkerQuestion> question)
        : title(std::move(questionTitle)),
          text(std::move(questionText)),
          asker(std::make_shared<WorkerQuestion::Asker>(std::move(question))) {}
    std::string title;
    std::string text;
    std::shared_ptr<WorkerQuestion::Asker> asker;
};

}  // namespace oru
