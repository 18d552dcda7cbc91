// A stand-in for ORU Padlink: it talks to the Host's bridge socket as ORU Padlink does and
// prints what the Host answers. Installed beside a Host (or a test's app directory) as
// "oru-padlink", the bridge accepts it.
//
//   oru-padlink [--socket PATH] status [--request N]
//   oru-padlink [--socket PATH] record --kind K [--request N] [--serial S] [--transport T]
//               [--command C] [--receiver NAME,ADDRESS,CODE]... [--version V] [--size BYTES]
//               [--then-kind K2 [--after-ms MS]] [--linger-ms MS]
//
// With --then-kind the same process sends a second record of kind K2, MS milliseconds after
// the first was answered: a window action that only the sender of an earlier one may ask
// for (stopping the cast it started). With --linger-ms it stays MS milliseconds after the
// last answer, as ORU Padlink's window stays open: the Host acts on a window action only
// while its sender still runs, and a busy Host may get to it a moment later.
//   oru-padlink [--socket PATH] helper --kind K --session N --serial S --transport T
//               [--command C] [--close] [--debug] [--request N]
//
// Output: "result <value>", then for a status reply "reply ..." lines, and for a helper
// request "status <0|1>", "length <bytes>" and the answer text. Exit code 0 when the Host
// answered, 2 when the bridge could not be reached or the answer was cut short.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "android/HelperBlock.h"
#include "android/PadlinkRecord.h"
#include "platform/Folders.h"
#include "platform/LocalSocket.h"
#include "platform/NamedSemaphore.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"

namespace {

using namespace oru::android;
using oru::platform::Socket;

constexpr std::chrono::milliseconds kIoTimeout{5000};
constexpr std::chrono::seconds kHelperWait{30};

struct Options {
    std::string mode;
    std::map<std::string, std::string> values;
    std::vector<std::string> receivers;
    bool close = false;
    bool debug = false;

    std::string Get(const std::string& name, const std::string& fallback = "") const {
        auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    std::uint64_t Number(const std::string& name, std::uint64_t fallback) const {
        auto found = values.find(name);
        return found == values.end() ? fallback : std::stoull(found->second);
    }
};

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--close") {
            options.close = true;
        } else if (argument == "--debug") {
            options.debug = true;
        } else if (argument.starts_with("--") && i + 1 < argc) {
            if (argument == "--receiver") {
                options.receivers.push_back(argv[++i]);
            } else {
                options.values[argument.substr(2)] = argv[++i];
            }
        } else if (options.mode.empty()) {
            options.mode = argument;
        } else {
            return std::nullopt;
        }
    }
    return options.mode.empty() ? std::nullopt : std::optional(options);
}

std::string Le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::uint32_t ReadLe32(const std::string& bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return value;
}

std::optional<std::int32_t> Exchange(const Socket& socket, std::uint32_t tag,
                                     const std::string& payload) {
    if (!oru::platform::SendAll(
            socket, Le32(tag) + Le32(static_cast<std::uint32_t>(payload.size())) + payload)) {
        return std::nullopt;
    }
    const auto result = oru::platform::ReceiveExactly(socket, 4);
    if (!result) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(ReadLe32(*result));
}

// Texts on one line each: line breaks and tabs shown escaped.
std::string OneLine(const std::string& text) {
    std::string line;
    for (char c : text) {
        line += c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
    }
    return line;
}

void PrintReply(const PadlinkRecord& reply) {
    std::cout << "reply kind=" << reply.kind << " request=" << reply.requestId
              << " busy=" << reply.busy << " activity=" << reply.activity
              << " third=" << reply.third << " owner=" << reply.castOwner
              << " running=" << reply.setupRunning << " succeeded=" << reply.setupSucceeded
              << " receivers=" << reply.receiverCount << "\n";
    std::cout << "reply destination=" << reply.destination << "\n";
    for (std::uint32_t i = 0; i < reply.receiverCount; ++i) {
        const auto& texts = reply.receivers[i].texts;
        std::cout << "reply receiver=" << texts[0] << "|" << texts[1] << "|" << texts[2] << "\n";
    }
    std::cout << "reply serial=" << reply.serial << " transport=" << reply.transportId << "\n";
    std::cout << "reply message=" << reply.message << "\n";
    std::cout << "reply report=" << OneLine(reply.report) << "\n";
}

PadlinkRecord RecordFrom(const Options& options, std::uint32_t kind) {
    PadlinkRecord record;
    record.version = static_cast<std::uint32_t>(options.Number("version", kPadlinkRecordVersion));
    record.kind = kind;
    record.requestId = static_cast<std::uint32_t>(options.Number("request", 1));
    record.serial = options.Get("serial");
    record.transportId = options.Get("transport");
    record.command = options.Get("command");
    for (const std::string& receiver : options.receivers) {
        if (record.receiverCount == kMaxPadlinkReceivers) {
            break;
        }
        auto& texts = record.receivers[record.receiverCount++].texts;
        std::size_t start = 0;
        for (std::size_t i = 0; i < kReceiverTextCount; ++i) {
            const std::size_t end = receiver.find(',', start);
            texts[i] = receiver.substr(start, end == std::string::npos ? end : end - start);
            start = end == std::string::npos ? receiver.size() : end + 1;
        }
    }
    return record;
}

int SendRecord(const Socket& socket, const Options& options, std::uint32_t kind) {
    std::string bytes = EncodePadlinkRecord(RecordFrom(options, kind));
    bytes.resize(options.Number("size", kPadlinkRecordSize), '\0');
    const auto result = Exchange(socket, kPadlinkRecordTag, bytes);
    if (!result) {
        std::cout << "no answer\n";
        return 2;
    }
    std::cout << "result " << *result << "\n";
    if (kind == static_cast<std::uint32_t>(PadlinkKind::StatusQuery) && *result == 1) {
        const auto header = oru::platform::ReceiveExactly(socket, 8);
        if (!header || ReadLe32(*header) != kPadlinkRecordTag) {
            std::cout << "no reply\n";
            return 2;
        }
        const auto payload = oru::platform::ReceiveExactly(socket, ReadLe32(header->substr(4)));
        const auto reply = payload ? DecodePadlinkRecord(*payload) : std::nullopt;
        if (!reply) {
            std::cout << "invalid reply\n";
            return 2;
        }
        PrintReply(*reply);
    }
    return 0;
}

int SendHelperRequest(const Socket& socket, const Options& options) {
    const auto pid = static_cast<std::uint32_t>(oru::platform::CurrentProcessId());
    const std::uint64_t requestId = options.Number("request", 1);
    HelperCommand command;
    command.debug = options.debug;
    command.kind = static_cast<HelperKind>(options.Number("kind", 1));
    command.operation = options.close ? HelperOperation::Close : HelperOperation::Command;
    command.sessionId = options.Number("session", 1);
    command.serial = options.Get("serial");
    command.transportId = options.Get("transport");
    command.command = options.Get("command");

    HelperBlock block(
        oru::platform::SharedMemory::Create(HelperBlockName(pid, requestId), kHelperBlockSize));
    block.SetCommandBytes(EncodeHelperCommand(command));
    oru::platform::NamedSemaphore done(HelperDoneName(pid, requestId));
    const auto result =
        Exchange(socket, kHelperRequestTag, EncodeHelperRequest({1, pid, requestId}));
    if (!result) {
        std::cout << "no answer\n";
        return 2;
    }
    std::cout << "result " << *result << "\n";
    if (*result < 0) {
        return 0;
    }
    if (!done.WaitFor(kHelperWait) || !block.IsDone()) {
        std::cout << "no helper answer\n";
        return 2;
    }
    const std::string answer = block.AnswerText();
    std::cout << "status " << static_cast<std::uint32_t>(block.AnswerStatus()) << "\n"
              << "length " << answer.size() << "\n"
              << answer;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::cerr << "usage: oru-padlink [--socket PATH] status|record|helper [options]\n";
        return 2;
    }
    try {
        const std::filesystem::path socketPath =
            options->values.contains("socket") ? std::filesystem::path(options->Get("socket"))
                                               : oru::platform::RuntimeFolder() / "padlink.sock";
        auto socket = oru::platform::ConnectLocal(socketPath, kIoTimeout);
        if (!socket) {
            std::cout << "bridge unavailable\n";
            return 2;
        }
        if (options->mode == "status") {
            return SendRecord(*socket, *options, 1);
        }
        if (options->mode == "record") {
            int code = SendRecord(*socket, *options,
                                  static_cast<std::uint32_t>(options->Number("kind", 1)));
            if (code == 0 && options->values.contains("then-kind")) {
                // The bridge serves one connection at a time: this one ends first.
                socket.reset();
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(options->Number("after-ms", 0)));
                const auto again = oru::platform::ConnectLocal(socketPath, kIoTimeout);
                if (!again) {
                    std::cout << "bridge unavailable\n";
                    return 2;
                }
                code = SendRecord(*again, *options,
                                  static_cast<std::uint32_t>(options->Number("then-kind", 1)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(options->Number("linger-ms", 0)));
            return code;
        }
        if (options->mode == "helper") {
            return SendHelperRequest(*socket, *options);
        }
    } catch (const std::exception& error) {
        std::cout << "failed: " << error.what() << "\n";
        return 2;
    }
    std::cerr << "unknown mode " << options->mode << "\n";
    return 2;
}
