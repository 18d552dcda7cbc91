#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/DeviceAuthorization.h"
#include "net/Discovery.h"
#include "net/StreamRequest.h"
#include "platform/Window.h"
#include "session/AudioDevices.h"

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
};

// Made by a worker, owned by the main thread once posted.
struct HostTaskResult : platform::MessagePayload {
    int kind = kTaskStartup;
    bool succeeded = false;
    // Shown in the status line.
    std::string message;
    // Start-up: the audio outputs the streaming engine can capture.
    std::vector<AudioDevice> audioDevices;
    // A receiver search: what it found.
    std::optional<ReceiverSearchResult> search;
    // An encoder probe: what the engine printed.
    std::string probeOutput;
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
};

}  // namespace oru
