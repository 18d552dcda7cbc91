#pragma once

#include <cstdint>
#include <string>

namespace oru {

// A receiver's request as the control server hands it to the main thread to decide: a stream
// to start, or (capabilityQuery) which display the Host window has chosen. The main thread
// only reads it, except captureOutput, which it fills for a capability query.
struct StreamRequest {
    std::string peerAddress;
    std::string accessCode;
    std::string receiverId;
    std::string receiverName;
    std::string launchMode;
    bool autoPairConfirmed = false;
    // The receiver answered HTTP 401 to automatic pairing.
    bool receiverRejectedAutoPair = false;
    bool capabilityQuery = false;
    std::string captureOutput;
    std::int32_t sessionWidth = 0;
    std::int32_t sessionHeight = 0;
};

}  // namespace oru
