// A stand-in for the adb client that builds for Linux and for Windows alike, so the runner and
// the launcher are shown on both systems with the same cases. Its arguments are steps, done
// in order:
//
//   out <text>             writes <text> to standard output
//   err <text>             writes <text> to standard error
//   flood <bytes> <hex>    writes the bytes given in hexadecimal over and over, <bytes> in all
//   cat                    copies standard input to standard output until it ends, then "end\n"
//   lines                  answers each line of standard input with "got <line>\n" until it ends
//   sleep <ms>             waits
//   exit <code>            ends with that exit code (the default is 0)
//
// Given "-t <id>" or "-s <serial>" first, it plays one phone instead, as adb reaches it: serial
// "R5CX123" on transport "7", Android API level 33 and the phone app at versionCode 52. The
// folder named by ORU_STAND_IN_DEVICE is its storage (a remote path /x/y is <folder>/x/y), and
// every invocation is appended to "invocations.log" there, its arguments separated by tabs.
// It answers "get-serialno", "push <local> <remote>", and through "shell": "getprop
// ro.build.version.sdk", "dumpsys package <package>", "sha256sum <path>", "mkdir -p <path>",
// "mv <from> <to>", the companion's "CLASSPATH=<archive> app_process / <entry> --version"
// ("ORU_PL_JAR|1"), and the companion itself ("-T CLASSPATH=<archive> app_process / <entry>
// --package <package>"): "HELLO|ORU_PL_JAR|1", the report "STATE|1|52", "APK|Ready|52|1",
// "END", and then it waits for its input to end. Anything else: "error: unknown command", exit
// 1; another target: "error: device not found", exit 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Hex.h"
#include "base/Sha256.h"

namespace {

void Write(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

constexpr std::string_view kSerial = "R5CX123";
constexpr std::string_view kTransport = "7";
constexpr std::string_view kCompanion = "com.vantori.desktop.PlCompanion";

[[noreturn]] void Fail(std::string_view text) {
    Write(stderr, std::string(text) + "\n");
    std::exit(1);
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class Phone {
  public:
    explicit Phone(std::filesystem::path storage) : storage_(std::move(storage)) {}

    std::filesystem::path Local(std::string_view remote) const {
        return storage_ / std::filesystem::path(std::string(remote)).relative_path();
    }

    int Run(const std::vector<std::string>& words) {
        if (words.size() == 1 && words[0] == "get-serialno") {
            Write(stdout, std::string(kSerial) + "\n");
            return 0;
        }
        if (words.size() == 3 && words[0] == "push") {
            const auto data = ReadFile(words[1]);
            if (!data) {
                Fail("adb: error: cannot stat '" + words[1] + "'");
            }
            std::ofstream(Local(words[2]), std::ios::binary) << *data;
            Write(stdout, words[1] + ": 1 file pushed, 0 skipped.\n");
            return 0;
        }
        if (words.empty() || words[0] != "shell") {
            Fail("error: unknown command");
        }
        return Shell({words.begin() + 1, words.end()});
    }

  private:
    int Shell(const std::vector<std::string>& words) {
        const auto is = [&](std::initializer_list<std::string_view> expected) {
            return std::equal(words.begin(), words.end(), expected.begin(), expected.end());
        };
        if (is({"getprop", "ro.build.version.sdk"})) {
            Write(stdout, "33\n");
        } else if (words.size() == 3 && words[0] == "dumpsys" && words[1] == "package") {
            Write(stdout, "Packages:\n  versionCode=52 minSdk=31 targetSdk=34\n");
        } else if (words.size() == 2 && words[0] == "sha256sum") {
            const auto data = ReadFile(Local(words[1]));
            if (!data) {
                Fail("sha256sum: " + words[1] + ": No such file or directory");
            }
            const auto digest = oru::Sha256(*data);
            Write(stdout, oru::LowerHex(digest) + "  " + words[1] + "\n");
        } else if (words.size() == 3 && words[0] == "mkdir" && words[1] == "-p") {
            std::filesystem::create_directories(Local(words[2]));
        } else if (words.size() == 3 && words[0] == "mv") {
            std::error_code error;
            std::filesystem::rename(Local(words[1]), Local(words[2]), error);
            if (error) {
                Fail("mv: " + error.message());
            }
        } else if (words.size() == 5 && words[0].starts_with("CLASSPATH=") &&
                   words[1] == "app_process" && words[3] == kCompanion && words[4] == "--version") {
            Archive(words[0]);
            Write(stdout, "ORU_PL_JAR|1\n");
        } else if (words.size() == 7 && words[0] == "-T" && words[1].starts_with("CLASSPATH=") &&
                   words[2] == "app_process" && words[4] == kCompanion && words[5] == "--package") {
            Archive(words[1]);
            Write(stdout, "HELLO|ORU_PL_JAR|1\nSTATE|1|52\nAPK|Ready|52|1\nEND\n");
            std::string ignored(std::istreambuf_iterator<char>(std::cin), {});
        } else {
            Fail("error: unknown command");
        }
        return 0;
    }

    // The archive a CLASSPATH names must be on the phone.
    void Archive(std::string_view classPath) {
        const auto remote = classPath.substr(classPath.find('=') + 1);
        if (!std::filesystem::is_regular_file(Local(remote))) {
            Fail("Error: Could not find or load main class");
        }
    }

    std::filesystem::path storage_;
};

int PlayPhone(int argc, char** argv) {
    const char* storage = std::getenv("ORU_STAND_IN_DEVICE");
    if (storage == nullptr) {
        Fail("error: no device");
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    {
        std::string line;
        for (const auto& argument : arguments) {
            line += (line.empty() ? "" : "\t") + argument;
        }
        std::ofstream(std::filesystem::path(storage) / "invocations.log",
                      std::ios::app | std::ios::binary)
            << line << "\n";
    }
    const std::string_view option = arguments[0];
    if (arguments.size() < 2 || (option == "-t" && arguments[1] != kTransport) ||
        (option == "-s" && arguments[1] != kSerial)) {
        Fail("error: device not found");
    }
    return Phone(storage).Run({arguments.begin() + 2, arguments.end()});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "-t" || std::string_view(argv[1]) == "-s")) {
        return PlayPhone(argc, argv);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view step = argv[i];
        const bool hasValue = i + 1 < argc;
        if (step == "out" && hasValue) {
            Write(stdout, argv[++i]);
        } else if (step == "err" && hasValue) {
            Write(stderr, argv[++i]);
        } else if (step == "flood" && i + 2 < argc) {
            const std::size_t total = std::stoul(argv[++i]);
            const std::string pattern = FromHex(argv[++i]);
            std::string block;
            while (block.size() < 65536) {
                block += pattern;
            }
            for (std::size_t written = 0; written < total;) {
                const std::size_t piece = std::min(block.size(), total - written);
                std::fwrite(block.data(), 1, piece, stdout);
                written += piece;
            }
            std::fflush(stdout);
        } else if (step == "cat") {
            std::string all(std::istreambuf_iterator<char>(std::cin), {});
            Write(stdout, all + "end\n");
        } else if (step == "lines") {
            std::string line;
            while (std::getline(std::cin, line)) {
                Write(stdout, "got " + line + "\n");
            }
        } else if (step == "sleep" && hasValue) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[++i])));
        } else if (step == "exit" && hasValue) {
            return std::stoi(argv[++i]);
        } else {
            Write(stderr, "stand-in adb: unknown step " + std::string(step) + "\n");
            return 99;
        }
    }
    return 0;
}
