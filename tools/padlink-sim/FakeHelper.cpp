// A stand-in for a helper program on an Android device, started the way the Host starts adb:
// `oru-fake-helper -s <scenario> shell -T CLASSPATH=... app_process / <entry>`. It reads
// command lines on standard input and answers by its scenario (the "serial"):
//
//   echo      "GOT <command>", "END"
//   dirty     "DIRTY", "GOT <command>", "END", and "DIRTY" again after the answer
//   crlf      as echo, every line ended by CR LF
//   pending   "step", "PENDING"
//   big-<n>   a line of n "x", "END"
//   silent    nothing
//   exit      ends at the first command
//
// Each command line received is appended to the file named by ORU_FAKE_HELPER_LOG, so tests
// can tell whether the Host asked the helper at all. The launch arguments are written to it
// first, as "ARGS <arguments>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

void Log(const std::string& line) {
    if (const char* path = std::getenv("ORU_FAKE_HELPER_LOG")) {
        std::ofstream(path, std::ios::app | std::ios::binary) << line << '\n';
    }
}

void Say(const std::string& text) {
    std::cout << text << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario;
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if ((argument == "-s" || argument == "-t") && i + 1 < argc && scenario.empty()) {
            scenario = argv[i + 1];
        }
        arguments += (i > 1 ? " " : "") + std::string(argument);
    }
    Log("ARGS " + arguments);
    std::string command;
    while (std::getline(std::cin, command)) {
        Log(command);
        if (scenario == "echo") {
            Say("GOT " + command + "\nEND\n");
        } else if (scenario == "dirty") {
            Say("DIRTY\nGOT " + command + "\nEND\nDIRTY\n");
        } else if (scenario == "crlf") {
            Say("GOT " + command + "\r\nEND\r\n");
        } else if (scenario == "pending") {
            Say("step\nPENDING\n");
        } else if (scenario.starts_with("big-")) {
            Say(std::string(std::stoul(scenario.substr(4)), 'x') + "\nEND\n");
        } else if (scenario == "exit") {
            return 0;
        }
    }
    return 0;
}
