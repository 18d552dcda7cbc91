#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The fixed-layout messages ORU Padlink exchanges with the Host: the 35,688-byte record for
// status queries, window actions and setup requests, the 16-byte helper request, and the
// 66,144-byte helper command record that heads the shared block of a helper request. Every
// integer is little-endian; the record's texts are UTF-16 code units and must hold a NUL
// within their capacity. Inside the Host every text is UTF-8.
namespace oru::android {

// The 32-bit message tags, sent as little-endian values.
inline constexpr std::uint32_t kPadlinkRecordTag = 0x4F52504C;  // "ORPL"
inline constexpr std::uint32_t kHelperRequestTag = 0x4F524850;  // "ORHP"

inline constexpr std::size_t kPadlinkRecordSize = 35688;
inline constexpr std::uint32_t kPadlinkRecordVersion = 2;
inline constexpr std::uint32_t kMaxPadlinkReceivers = 16;
inline constexpr std::size_t kReceiverTextCount = 3;

// Capacities in UTF-16 units, NUL included.
inline constexpr std::size_t kDestinationUnits = 512;
inline constexpr std::size_t kReceiverTextUnits = 256;
inline constexpr std::size_t kSerialUnits = 256;
inline constexpr std::size_t kTransportIdUnits = 32;
inline constexpr std::size_t kMessageUnits = 512;
inline constexpr std::size_t kReportUnits = 4096;
inline constexpr std::size_t kCommandUnits = 128;

enum class PadlinkKind : std::uint32_t {
    StatusQuery = 1,
    // 2 to 4: window actions.
    ActionFirst = 2,
    SelectReceiver = 3,
    OwnerAction = 4,
    StatusReply = 5,
    // 6 to 10: setup requests.
    SetupFirst = 6,
    SetupLast = 10,
};

inline constexpr std::uint32_t kFirstPadlinkKind = 1;
inline constexpr std::uint32_t kLastPadlinkKind = 10;

struct PadlinkReceiverEntry {
    std::array<std::string, kReceiverTextCount> texts;
};

struct PadlinkRecord {
    std::uint32_t version = kPadlinkRecordVersion;
    std::uint32_t kind = 0;
    std::uint32_t requestId = 0;
    std::uint32_t receiverCount = 0;
    std::uint32_t busy = 0;
    std::uint32_t activity = 0;
    std::uint32_t third = 0;
    std::uint32_t castOwner = 0;
    std::string destination;
    std::array<PadlinkReceiverEntry, kMaxPadlinkReceivers> receivers;
    std::string serial;
    std::string transportId;
    std::string message;
    std::string report;
    std::string command;
    std::uint32_t setupRunning = 0;
    std::uint32_t setupSucceeded = 0;
};

// Reads a record. std::nullopt when the size is not 35,688 bytes, the version is not 2, the
// kind is outside 1 to 10, more than 16 receivers are counted, or a text field has no NUL
// within its capacity or is not well-formed UTF-16 before it.
std::optional<PadlinkRecord> DecodePadlinkRecord(std::string_view bytes);

// Writes a record of exactly 35,688 bytes. Each text is cut to its capacity less the NUL
// (never inside a surrogate pair); bytes that are not UTF-8 become U+FFFD.
std::string EncodePadlinkRecord(const PadlinkRecord& record);

// --- Helper requests and the helper command record ---

inline constexpr std::size_t kHelperRequestSize = 16;
inline constexpr std::uint32_t kHelperRequestVersion = 1;

struct HelperRequest {
    std::uint32_t version = kHelperRequestVersion;
    std::uint32_t requesterPid = 0;
    std::uint64_t requestId = 0;
};

// std::nullopt unless the payload has 16 bytes, version 1 and a request id other than 0.
std::optional<HelperRequest> DecodeHelperRequest(std::string_view bytes);
std::string EncodeHelperRequest(const HelperRequest& request);

inline constexpr std::size_t kHelperCommandSize = 66144;
inline constexpr std::uint32_t kHelperCommandVersion = 1;
inline constexpr std::size_t kHelperSerialUnits = 256;
inline constexpr std::size_t kHelperTransportIdUnits = 32;
// The command's UTF-8 bytes fill the record after the fixed fields.
inline constexpr std::size_t kHelperCommandTextOffset = 600;
inline constexpr std::size_t kHelperCommandTextBytes =
    kHelperCommandSize - kHelperCommandTextOffset;

enum class HelperKind : std::uint32_t { MediaSessions = 1, Notifications = 2, AppIcons = 3 };
enum class HelperOperation : std::uint32_t { Command = 1, Close = 2 };

struct HelperCommand {
    std::uint32_t version = kHelperCommandVersion;
    bool debug = false;
    HelperKind kind = HelperKind::MediaSessions;
    HelperOperation operation = HelperOperation::Command;
    std::uint64_t sessionId = 0;
    std::string serial;
    std::string transportId;
    std::string command;
};

// Reads and validates a helper command record: version 1; debug flag 0 or 1, and 1 only with
// notifications; kind 1 to 3; operation 1 or 2; session id not 0; serial and transport id
// non-empty and NUL-terminated; command NUL-terminated without CR or LF and, for operation 1,
// allowed for its kind (IsAllowedHelperCommand). std::nullopt on any failure.
std::optional<HelperCommand> DecodeHelperCommand(std::string_view bytes);
// Writes the 66,144-byte record; texts too long for their fields are cut.
std::string EncodeHelperCommand(const HelperCommand& command);

// The command grammar of each kind:
//   media sessions: "read", "poll", or "<session 1..2147483647> <verb> <value 0..2^63-1>" with
//                   the verb "play", "pause", "previous", "next" or "seek" (the value is a
//                   non-negative signed 64-bit number);
//   notifications:  "read", "poll", or "dismiss" TAB key (printable ASCII and tabs);
//   app icons:      "@versions", or 1 to 8 blank-separated package names of 1 to 255
//                   letters, digits, "." and "_" holding at least one ".".
bool IsAllowedHelperCommand(HelperKind kind, std::string_view command);

}  // namespace oru::android
