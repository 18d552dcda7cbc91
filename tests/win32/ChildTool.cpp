// What the process tests start:
//   child_tool print <count> <text>   writes <text> <count> times, exits with 3
//   child_tool args <arguments...>    writes each argument (UTF-8) on a line of its own
//   child_tool sleep <ms>             sleeps
//   child_tool spawn-sleeper [event]  starts "child_tool sleep 60000", writes its process id
//                                     and a line feed, sets the named event when given, then
//                                     sleeps
//   child_tool launch <code> [...]    starts "child_tool sleep 60000", writes its process id
//                                    and a line feed, then exits with <code> (as a launcher
//                                    that started a game does); further arguments are ignored
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/Wide.h"

namespace {

void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    // Bytes as written: no line feed turned into a carriage return and a line feed.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    const std::wstring mode = argv[1];
    if (mode == L"print" && argc == 4) {
        const int count = std::stoi(argv[2]);
        const std::string text = oru::platform::win32::Narrow(argv[3]).value_or("?");
        for (int index = 0; index < count; ++index) {
            Write(text);
        }
        std::fflush(stdout);
        return 3;
    }
    if (mode == L"args") {
        for (int index = 2; index < argc; ++index) {
            Write(oru::platform::win32::Narrow(argv[index]).value_or("?") + "\n");
        }
        return 0;
    }
    if (mode == L"sleep" && argc == 3) {
        ::Sleep(static_cast<DWORD>(std::stoul(argv[2])));
        return 0;
    }
    if (mode == L"launch" && argc >= 3) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"child_tool sleep 60000";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process)) {
            return 4;
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        Write(std::to_string(process.dwProcessId) + "\n");
        std::fflush(stdout);
        return std::stoi(argv[2]);
    }
    if (mode == L"spawn-sleeper") {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"child_tool sleep 60000";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process)) {
            return 4;
        }
        Write(std::to_string(process.dwProcessId) + "\n");
        std::fflush(stdout);
        if (argc == 3) {
            HANDLE started = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
            if (started == nullptr || !::SetEvent(started)) {
                return 5;
            }
        }
        ::Sleep(60000);
        return 0;
    }
    return 2;
}
