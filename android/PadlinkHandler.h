#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "android/CompanionSetup.h"
#include "android/HelperPools.h"
#include "android/PadlinkRecord.h"

// What ORU Padlink's messages do in the Host once their sender is known to be ORU Padlink,
// whatever carried them (the main window's WM_COPYDATA on Windows, the bridge's local socket
// on Linux): records are validated and copied, setup requests go to the setup service, helper
// requests to the helper pools, and one window action at a time waits for the main thread.
namespace oru::android {

// The source label of a cast that ORU Padlink started.
inline constexpr std::string_view kPadlinkSourceLabel = "ORU Padlink";
// Shown when the receiver ORU Padlink chose is no longer among the saved ones.
inline constexpr std::string_view kPadlinkDestinationChanged =
    "Destination changed. Refresh the receiver list in ORU Padlink.";

inline constexpr std::int32_t kRecordAccepted = 1;
inline constexpr std::int32_t kRecordRefused = 0;

// The Host states that refuse window actions, as reported in status replies.
struct PadlinkHostFlags {
    bool busy = false;
    bool activity = false;
    bool third = false;
};

// A window action (record kinds 2 to 4) waiting for the main thread.
struct PadlinkWindowAction {
    PadlinkRecord record;
    std::uint32_t senderPid = 0;
};

// What the handler needs of the rest of the Host.
struct PadlinkHostContext {
    // Whether a process still runs. Empty: platform::IsProcessAlive.
    std::function<bool(std::uint32_t pid)> isProcessAlive;
    // Whether the Host is closing; every message is refused then. Empty: never.
    std::function<bool()> isClosing;
    // The busy, activity and third states. Empty: none holds.
    std::function<PadlinkHostFlags()> hostFlags;
    // Whether the process `pid` started the current cast. Empty: none did.
    std::function<bool(std::uint32_t pid)> isCastOwner;
    // The current destination's name. Empty: "".
    std::function<std::string()> destinationName;
    // The saved receivers, three texts each (name, address, code), in list order; only the
    // first 16 are reported. Empty: none.
    std::function<std::vector<PadlinkReceiverEntry>()> savedReceivers;
    // Hands a setup request (kinds 6 to 10) to the setup service. Empty: refused.
    std::function<bool(const SetupRequest& request)> submitSetup;
    // The setup service's state for status replies. Empty: a default state.
    std::function<SetupStatus()> setupSnapshot;
    // Wakes the main thread (message 0x8006), which then calls TakeWindowAction. False when
    // it cannot be woken. Empty: window actions are refused.
    std::function<bool()> postWindowAction;
    // Queues a helper request of `senderPid` with the helper pools (HelperPools::Submit); the
    // handler must then be destroyed before the pools. Empty: refused.
    std::function<std::int32_t(const HelperRequest& request, std::uint32_t senderPid)>
        submitHelperRequest;
};

// The answer to one message: its 32-bit result and, for an accepted status query, the reply
// record's bytes.
struct PadlinkAnswer {
    std::int32_t result = kRecordRefused;
    std::optional<std::string> reply;
};

class PadlinkHandler {
  public:
    explicit PadlinkHandler(PadlinkHostContext context);
    PadlinkHandler(const PadlinkHandler&) = delete;
    PadlinkHandler& operator=(const PadlinkHandler&) = delete;

    // An "ORPL" payload of the ORU Padlink process `pid`.
    PadlinkAnswer HandleRecord(std::string_view bytes, std::uint32_t pid);
    // An "ORHP" payload of the ORU Padlink process `pid`: the helper pools' value, or
    // kHelperRequestRefused.
    std::int32_t HandleHelperRequest(std::string_view bytes, std::uint32_t pid);

    // The stored window action, taken by the main thread once woken; another action is
    // accepted only after this. std::nullopt when there is none or its sender has exited.
    std::optional<PadlinkWindowAction> TakeWindowAction();

  private:
    bool IsClosing() const;
    bool IsAlive(std::uint32_t pid) const;
    std::int32_t HandleWindowAction(const PadlinkRecord& record, std::uint32_t pid);
    PadlinkRecord StatusReply(const PadlinkRecord& query, std::uint32_t pid) const;

    PadlinkHostContext context_;
    std::mutex mutex_;
    std::uint32_t currentSender_ = 0;  // the ORU Padlink process being served
    std::optional<PadlinkWindowAction> pendingAction_;
};

// The saved receiver whose first two texts (name and address) equal those of the record's
// first receiver entry, as a window action of kind 3 names it.
std::optional<std::size_t> FindPadlinkReceiver(const PadlinkRecord& record,
                                               const std::vector<PadlinkReceiverEntry>& saved);

}  // namespace oru::android
