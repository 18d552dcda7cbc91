/*
 * Answers whether the desktop has a default handler for a URL scheme. The scheme must contain only
 * lowercase letters, digits, '+', '-' or '.'; a valid one is passed to xdg-mime's default query
 * with a five-second limit.
 */
#include "platform/Shell.h"

#include <string>

#include "platform/Process.h"

namespace oru::platform {
namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(5);

bool IsSchemeName(std::string_view scheme) {
    // An empty scheme, or one with any other character, is refused before a process is started.
    if (scheme.empty()) {
        return false;
    }
    for (char c : scheme) {
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool HasUrlHandler(std::string_view scheme) {
    if (!IsSchemeName(scheme)) {
        return false;
    }
    auto run = RunAndCapture(
        {"xdg-mime", "query", "default", "x-scheme-handler/" + std::string(scheme)}, kQueryTimeout);
    if (!run || run->exitCode != 0) {
        return false;
    }
    // A query that succeeds but prints only whitespace means no handler is set.
    return run->output.find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace oru::platform
