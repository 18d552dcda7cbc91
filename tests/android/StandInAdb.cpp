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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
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
