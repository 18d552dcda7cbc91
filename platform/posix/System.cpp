/*
 * Gathers small facts about the host and process for the posix layer: a shortened host name,
 * whether the language environment variables point to Indonesian, random bytes from OpenSSL, the
 * executable's file name, and whether a program can be run from the search path. It also writes
 * single debug lines to standard error. The functions share no state and can be called in any
 * order.
 */
#include "platform/System.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace oru::platform {
namespace {

// Host names are cut to at most this many characters after the domain part is dropped.
constexpr std::size_t kComputerNameLength = 15;
// The order sets the precedence: the first variable that is set and not empty decides alone.
constexpr std::array<const char*, 4> kLanguageVariables = {"LANGUAGE", "LC_ALL", "LC_MESSAGES",
                                                           "LANG"};

}  // namespace

std::optional<std::string> ComputerName() {
    // The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
    // stays zero and the name is terminated even when it is truncated.
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return std::nullopt;
    }
    std::string_view name(buffer.data());
    // Keeps only the first label, for example "myhost.local" becomes "myhost"; with no dot, npos
    // keeps the whole name.
    name = name.substr(0, name.find('.'));
    name = name.substr(0, kComputerNameLength);
    // An empty host name, or one that starts with a dot, gives no name.
    if (name.empty()) {
        return std::nullopt;
    }
    return std::string(name);
}

bool IsSystemUiIndonesian() noexcept {
    for (const char* variable : kLanguageVariables) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            // Only the first two characters are compared, so "id_ID.UTF-8" gives true, while a
            // list such as "en_US:id" gives false.
            return std::strncmp(value, "id", 2) == 0;
        }
    }
    return false;
}

bool RandomBytes(std::span<std::uint8_t> out) noexcept {
    // RAND_bytes takes an int length, so a larger span is refused instead of being truncated.
    if (out.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string ExecutableFileName(std::string_view stem) {
    return std::string(stem);
}

// Appends the newline and loops over partial writes until the whole line is written, giving up
// silently when a write returns zero or fails.
void DebugOutput(std::string_view line) noexcept {
    std::string text(line);
    text += '\n';
    std::string_view rest(text);
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Searches each PATH folder first, then /usr/sbin and /sbin; with PATH unset, only those two
// folders are searched.
bool IsProgramInstalled(std::string_view program) {
    std::string folders = "/usr/sbin:/sbin";
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        folders = std::string(path) + ":" + folders;
    }
    std::size_t start = 0;
    while (start <= folders.size()) {
        // When find returns npos, min clamps the end to the string's size, so the last folder is
        // read too; start then becomes size + 1 and the loop ends.
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / program;
        // An empty entry, for example from "::" or a trailing colon, gives end == start and is
        // skipped rather than treated as the current folder.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace oru::platform
