// Input: the helper command record at the head of a helper request's shared block, 66,144
// bytes written by ORU Padlink, e.g. a media sessions "read" for session 9:
//
//   01 00 00 00  00 00 00 00  01 00 00 00  01 00 00 00  09 00 00 00 00 00 00 00
//   "R5CX123" in UTF-16 (256 units) | "7" in UTF-16 (32 units) | "read" 00 ...
//
// Shorter inputs are padded with zeros and longer ones cut. The input is also checked as a
// bare command text against the grammar of each kind. The command ends up on a helper's
// command line, so an accepted one must never carry a line break or a NUL, and one the Host
// accepts must come back unchanged from its own encoding.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "android/PadlinkRecord.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

using namespace oru::android;

bool OneLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void CheckGrammar(std::string_view text) {
    for (HelperKind kind :
         {HelperKind::MediaSessions, HelperKind::Notifications, HelperKind::AppIcons}) {
        if (!IsAllowedHelperCommand(kind, text)) {
            continue;
        }
        Check(OneLine(text), "an allowed command is one line");
        if (kind == HelperKind::AppIcons && text != "@versions") {
            Check(std::all_of(text.begin(), text.end(),
                              [](char c) {
                                  return c == ' ' || c == '.' || c == '_' ||
                                         (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                         (c >= 'A' && c <= 'Z');
                              }),
                  "package lists hold only name characters and blanks");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckGrammar(input);
    std::string bytes(input.substr(0, kHelperCommandSize));
    bytes.resize(kHelperCommandSize, '\0');
    const auto command = DecodeHelperCommand(bytes);
    if (!command) {
        return 0;
    }
    Check(command->sessionId != 0, "a session id");
    Check(!command->serial.empty() && !command->transportId.empty(), "a target");
    Check(!command->debug || command->kind == HelperKind::Notifications,
          "the debug build only for notifications");
    Check(OneLine(command->command), "the command is one line");
    Check(command->operation == HelperOperation::Close ||
              IsAllowedHelperCommand(command->kind, command->command),
          "a command to send follows its kind's grammar");
    const auto again = DecodeHelperCommand(EncodeHelperCommand(*command));
    Check(again && again->command == command->command && again->serial == command->serial &&
              again->transportId == command->transportId && again->kind == command->kind,
          "an accepted record survives encoding");
    return 0;
}
