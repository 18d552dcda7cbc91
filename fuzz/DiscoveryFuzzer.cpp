// Input: one discovery datagram as it arrives from the LAN, either a receiver's discover
// request to the Host or a receiver's answer to the Host's search probe, e.g.
//
//   {"product":"ORU Stream Receiver","command":"discover","protocolVersion":3}
//   {"product":"ORU Stream Receiver","protocolVersion":2,"device":"Living Room","deviceId":"tv-1"}
//
// Anyone on the network can send these, so no datagram may crash the checks, a receiver
// taken from one must carry text the window can show and store, and one receiver never
// enters the list twice.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Utf.h"
#include "fuzz/FuzzCheck.h"
#include "net/Discovery.h"

namespace {

using oru::fuzz::Check;

constexpr std::string_view kRequest =
    R"({"product":"ORU Stream Receiver","command":"discover","protocolVersion":3})";
constexpr std::string_view kForeignRequest =
    R"({"product":"ORU Stream Receiver ","command":"discover","protocolVersion":3})";
constexpr std::string_view kSource = "192.0.2.7";
constexpr std::string_view kOtherSource = "192.0.2.8";

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void CheckRequest(std::string_view input) {
    const bool accepted = oru::IsDiscoveryRequest(input);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()),
                                              input.size());
    Check(oru::IsDiscoveryRequest(bytes) == accepted, "both forms of the check agree");
    Check(!accepted || (Contains(input, "\"product\"") && Contains(input, "\"command\"") &&
                        Contains(input, "\"protocolVersion\"")),
          "an accepted request names all three members");
    // The first occurrence of each member decides, whatever follows it.
    Check(oru::IsDiscoveryRequest(std::string(kRequest) + std::string(input)),
          "a valid request stays valid with anything after it");
    Check(!oru::IsDiscoveryRequest(std::string(kForeignRequest) + std::string(input)),
          "a foreign product stays foreign with anything after it");
}

void CheckReceiver(const oru::DiscoveredReceiver& receiver, std::string_view input) {
    Check(oru::IsValidUtf8(receiver.name) && oru::IsValidUtf8(receiver.deviceId),
          "names and ids are UTF-8");
    // Unescaping only shortens; a byte that is not UTF-8 becomes three.
    Check(receiver.name.size() <= 3 * input.size() && receiver.deviceId.size() <= 3 * input.size(),
          "values come from the datagram");
}

void CheckAnswer(std::string_view input) {
    std::vector<oru::DiscoveredReceiver> found;
    const bool taken = oru::CollectSearchAnswer(input, kSource, found);
    Check(found.size() == (taken ? 1U : 0U), "taking adds exactly one receiver");
    if (!taken) {
        return;
    }
    Check(Contains(input, "\"protocolVersion\""), "a taken answer names its version");
    Check(found[0].address == kSource, "the address is the datagram's source");
    CheckReceiver(found[0], input);
    Check(!oru::CollectSearchAnswer(input, kSource, found), "the same address is taken once");
    const bool again = oru::CollectSearchAnswer(input, kOtherSource, found);
    Check(again == found[0].deviceId.empty(),
          "another address is a new receiver unless its id is known");

    const oru::ReceiverSearchResult result = oru::CompleteSearch(found, kOtherSource, "");
    Check(result.success && result.receivers == found, "found receivers make a success");
    Check(result.selectedAddress == (again ? kOtherSource : kSource),
          "the selected address wins when it was found");
}

void CheckInfoAnswer(std::string_view input) {
    std::vector<oru::DiscoveredReceiver> found;
    if (oru::CollectInfoAnswer(input, kSource, found)) {
        Check(found.size() == 1 && found[0].address == kSource && found[0].deviceId.empty(),
              "a direct answer gives the asked address and no id");
        CheckReceiver(found[0], input);
    } else {
        Check(found.empty(), "a refused direct answer adds nothing");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckRequest(input);
    CheckAnswer(input);
    CheckInfoAnswer(input);
    return 0;
}
