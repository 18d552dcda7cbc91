/*
 * Answers small questions about the running Windows system: the computer's name, whether the
 * interface language is Indonesian, random bytes from the system generator, whether a program is
 * on the search path, and how executables are named. It also writes diagnostic lines. Text
 * crossing the wide Windows calls goes through Widen and Narrow.
 */
#include "platform/System.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <string>

#include "platform/win32/Wide.h"

namespace oru::platform {

std::optional<std::string> ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On entry the length is the buffer's capacity; on success it becomes the count of characters
    // written, without the NUL.
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &length) || length == 0) {
        return std::nullopt;
    }
    return win32::Narrow(std::wstring_view(name, length));
}

bool IsSystemUiIndonesian() noexcept {
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_INDONESIAN;
}

bool RandomBytes(std::span<std::uint8_t> out) noexcept {
    // One call takes at most a ULONG of bytes.
    while (!out.empty()) {
        // A 3 GiB request takes three calls: 1 GiB, 1 GiB, then 1 GiB.
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(
                ::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        out = out.subspan(chunk);
    }
    return true;
}

bool IsProgramInstalled(std::string_view program) {
    auto wide = win32::Widen(program);
    if (!wide || wide->empty()) {
        return false;
    }
    wchar_t found[MAX_PATH];
    // With a null path, the system's default search order applies.
    return ::SearchPathW(nullptr, wide->c_str(), L".exe", MAX_PATH, found, nullptr) != 0;
}

std::string ExecutableFileName(std::string_view stem) {
    std::string name(stem);
    name += ".exe";
    return name;
}

void DebugOutput(std::string_view line) noexcept {
    try {
        std::string text(line);
        text.push_back('\n');
        if (auto wide = win32::Widen(text)) {
            ::OutputDebugStringW(wide->c_str());
        }
        // This runs even when widening fails, so the line still reaches stderr.
        std::fwrite(text.data(), 1, text.size(), stderr);
    } catch (...) {
        // Diagnostics never fail the caller.
    }
}

}  // namespace oru::platform
