// Input: what a receiver answers to the diagnostics: its capabilities, e.g.
//
//   {"network":{"transport":"wifi","downstreamKbps":866700},
//    "audio":{"route":"hdmi","routeLabel":"HDMI","pcmMaxChannels":8,"ac3":true},
//    "streamSettings":{"width":1920,...,"audioChannels":6,...}}
//
// and its answer to the upload, {"receivedBytes":4194304}. The same bytes serve as both.
// Whatever arrives, the tests must end with a message and no crash, a report must keep its
// fixed lines, and the speaker test must only ever ask for a layout a receiver can play.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "net/NetworkTest.h"
#include "net/ReceiverAudio.h"

namespace {

using oru::fuzz::Check;

oru::ControlResponse Ok(std::string_view body) {
    oru::ControlResponse response;
    response.success = true;
    response.status = 200;
    response.body = std::string(body);
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    std::string played;
    const oru::ControlSender send = [&](const oru::ControlRequest& request) {
        if (request.path == oru::kAudioTestPath) {
            played = request.body;
        }
        return Ok(answer);
    };

    oru::LocalNetworkStatus network;
    network.adapterName = "eth0";
    network.address = "192.168.1.20";
    network.prefixLength = 24;
    int tick = 0;
    const oru::NetworkTestResult speed = oru::RunNetworkTest(
        "192.168.1.50", "K7M2", network,
        oru::NetworkTestServices{.send = send, .now = [&tick] {
                                     return std::chrono::steady_clock::time_point(
                                         std::chrono::milliseconds(++tick * 250));
                                 }});
    Check(!speed.message.empty(), "the network test ends with a message");
    if (speed.success) {
        Check(speed.message.starts_with("PC: eth0 192.168.1.20/24\r\n"), "the adapter line leads");
        Check(speed.message.find("\r\nPort media: 48300 TCP/UDP\r\n") != std::string::npos,
              "the port lines stay");
        Check(speed.message.ends_with("\r\n"), "every line ends with CR LF");
    }

    const oru::ReceiverAudioResult check = oru::CheckReceiverAudio("192.168.1.50", "K7M2", send);
    Check(!check.message.empty(), "the audio check ends with a message");
    const oru::ReceiverAudioResult speakers =
        oru::TestReceiverSpeakers("192.168.1.50", "K7M2", send);
    Check(!speakers.message.empty(), "the speaker test ends with a message");
    if (!played.empty()) {
        Check(played == "{\"channels\":2}" || played == "{\"channels\":6}" ||
                  played == "{\"channels\":8}",
              "only a layout a receiver plays is asked for");
    }
    return 0;
}
