#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/ControlServerContext.h"

// One request of a receiver to the control server, from its text to the answer, without the
// connection around it: what the server thread does between reading the request and writing
// the answer.
namespace oru {

class SettingsStore;

inline constexpr std::string_view kReceiverProduct = "ORU Stream Receiver";
inline constexpr std::int32_t kReceiverProtocolVersion = 3;
// The network test sends at most this many bytes after its line.
inline constexpr std::int32_t kLongestNetworkTest = 4'194'304;

// The fields the server reads from a request line. A sample line:
//
//   {"product":"ORU Stream Receiver","command":"startCast","protocolVersion":3,
//    "receiverId":"tv-4f2a9c","accessCode":"k7m2","receiverName":"Living room",
//    "launchMode":"steam_game:570","sessionWidth":1920,"sessionHeight":1080}
//
// (one line on the wire). Every field is optional: a missing text reads as "", a missing or
// non-numeric integer as 0.
struct ControlRequestFields {
    std::string product;
    std::string command;
    std::int32_t protocolVersion = 0;
    std::string receiverId;
    std::string accessCode;
    std::string receiverName;
    std::string launchMode;
    std::int32_t sessionWidth = 0;
    std::int32_t sessionHeight = 0;
    std::string appId;
    std::int32_t responseLength = 0;
    std::string codec;
    std::string hdr;
};

ControlRequestFields ScanControlRequest(std::string_view text);

// Whether the request comes from a receiver of the product and protocol this Host speaks.
bool IsCurrentReceiver(const ControlRequestFields& request);

struct ControlAnswer {
    // One JSON line, line feed included.
    std::string text;
    // Bytes of "S" that follow the line (the network test).
    std::size_t testStreamBytes = 0;
    // Whether both directions are shut down before the close.
    bool shutdownSocket = true;
};

// The answer to a request from a receiver whose identity is trusted. May call the receiver
// back, ask the main thread, read the Steam library or run the engine's probe; exceptions
// from those (a file, the engine) pass through, and the connection then gets no answer.
ControlAnswer AnswerControlRequest(const ControlRequestFields& request,
                                   std::string_view peerAddress,
                                   const ControlServerContext& context);

// The answer to a request whose identity check raised `change`; a stream request of a
// current receiver also hands the change to the user's review.
ControlAnswer AnswerIdentityChange(const ControlRequestFields& request,
                                   std::string_view peerAddress,
                                   const ReceiverIdentityChange& change,
                                   const ControlServerContext& context);

}  // namespace oru
