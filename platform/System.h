#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oru::platform {

// The host name's first label, at most 15 characters, as a NetBIOS name would be.
std::optional<std::string> ComputerName();

// Whether the desktop's interface language is Indonesian: the first of LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG that is set (non-empty) begins with "id". Allocation-free.
bool IsSystemUiIndonesian() noexcept;

// Cryptographically strong random bytes; false when the generator fails.
bool RandomBytes(std::span<std::uint8_t> out) noexcept;

// Whether `program` is an executable file in a folder of PATH or in the system's
// administration folders (/usr/sbin, /sbin), where tools such as modprobe live.
bool IsProgramInstalled(std::string_view program);

// The file name of a program called `stem` on this system: the stem itself here, the stem
// with ".exe" on Windows.
std::string ExecutableFileName(std::string_view stem);

// One diagnostic line for a developer watching the process (standard error).
void DebugOutput(std::string_view line) noexcept;

}  // namespace oru::platform
