#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/Wide.h"

namespace oru::platform::win32 {

// A job object; with `killOnClose` its members end when its last handle closes.
UniqueHandle NewJob(bool killOnClose);

struct Started {
    UniqueHandle process;
    DWORD pid = 0;
};

struct SpawnOptions {
    HANDLE output = nullptr;  // null: NUL
    HANDLE job = nullptr;     // null: none
    DWORD flags = 0;
    std::filesystem::path workingDirectory;
};

// Starts `program` (a full path) with standard input and error on NUL, in `job` before its
// first instruction, inheriting no handle but its standard ones. `error` gets the system's
// reason when it cannot start.
std::optional<Started> Spawn(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments, const SpawnOptions& options,
                             DWORD& error);

}  // namespace oru::platform::win32
