#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "android/PadlinkHandler.h"
#include "platform/Socket.h"
#include "platform/WakeSignal.h"

// The bridge through which ORU Padlink reaches the Host: a Unix stream socket "padlink.sock"
// in the runtime folder (mode 0600), served by one thread that accepts only ORU Padlink
// itself: a peer of the Host's own user whose executable is "oru-padlink" in the Host's
// directory.
//
// Framing. A message is a 4-byte tag (little-endian 32-bit value), a 4-byte little-endian
// payload length and the payload. The tag 0x4F52504C ("ORPL") carries a 35,688-byte
// PadlinkRecord, the tag 0x4F524850 ("ORHP") a 16-byte helper request. Every message is
// answered with a 4-byte little-endian signed result: 1 or 0 for a record, the helper pools'
// value or -1 for a helper request. A status query (record kind 1) that is answered 1 is
// followed on the same connection by the status reply, an "ORPL" message of kind 5. A
// connection may carry several messages one after the other; a message with another tag or a
// wrong length is answered as refused (if its tag is known) and ends the connection. Like a
// window handling one message at a time, the bridge serves one connection at a time; one that
// stays silent for a second is closed. A helper request of process 4242 for request id 1,
// and its answer:
//
//   > 50 48 52 4F  10 00 00 00  01 00 00 00  92 10 00 00  01 00 00 00 00 00 00 00
//   < 01 00 00 00
//
// A status query (kind 1, request id 7) and its answer, the result and then the reply:
//
//   > 4C 50 52 4F  68 8B 00 00  02 00 00 00  01 00 00 00  07 00 00 00  ... (35,688 bytes)
//   < 01 00 00 00  4C 50 52 4F  68 8B 00 00  02 00 00 00  05 00 00 00  07 00 00 00  ...
//
// The bridge thread checks the sender and hands each message to a PadlinkHandler, which only
// validates, copies and queues: setup requests go to the setup service, helper requests to the
// helper pools, window actions to the main thread.
namespace oru::android {

inline constexpr std::string_view kPadlinkSocketName = "padlink.sock";
inline constexpr std::string_view kPadlinkExecutableName = "oru-padlink";

// What the bridge needs of the rest of the Host: the handler's context, and the socket and
// the sender check.
struct PadlinkBridgeContext : PadlinkHostContext {
    // Empty: "padlink.sock" in platform::RuntimeFolder().
    std::filesystem::path socketPath;
    // The only program allowed to talk to the bridge. Empty: "oru-padlink" in the Host's
    // directory.
    std::filesystem::path senderExecutable;
    // The executable of a process. Empty: platform::ProcessImage (/proc/<pid>/exe).
    std::function<std::optional<std::filesystem::path>(std::uint32_t pid)> processImage;
    // The user whose peers are served. Empty: the Host's own.
    std::optional<std::uint32_t> userId;
};

class PadlinkBridge {
  public:
    // Listens on the socket and starts the bridge thread. Throws std::runtime_error
    // "ORU Padlink bridge unavailable" when the socket cannot be set up.
    explicit PadlinkBridge(PadlinkBridgeContext context);
    // Stops the thread and removes the socket.
    ~PadlinkBridge();
    PadlinkBridge(const PadlinkBridge&) = delete;
    PadlinkBridge& operator=(const PadlinkBridge&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // The stored window action, taken by the main thread once woken; another action is
    // accepted only after this. std::nullopt when there is none or its sender has exited.
    std::optional<PadlinkWindowAction> TakeWindowAction();

  private:
    void Serve();
    void ServeConnection(const platform::Socket& connection);
    bool IsPadlink(std::uint32_t pid, std::uint32_t uid) const;

    PadlinkBridgeContext context_;
    std::filesystem::path socketPath_;
    std::filesystem::path senderExecutable_;
    std::uint32_t userId_ = 0;
    platform::Socket listener_;
    PadlinkHandler handler_;

    std::atomic<bool> stopping_{false};
    // Ends the wait for ORU Padlink's next connection when the bridge stops.
    platform::WakeSignal stop_;
    std::thread thread_;
};

}  // namespace oru::android
