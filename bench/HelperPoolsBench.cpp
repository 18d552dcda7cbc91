// Helper exchanges per second through a helper pool, against the stand-in helper program,
// which answers every command at once. Each round is what ORU Padlink's helper request
// costs the Host: the command record read from the shared block and checked, the request
// queued, the command written to the helper, its answer read line by line, the answer stored
// in the block and the "-done" semaphore posted. Beside it, in the same run, the bare round
// trip through the helper's pipes without the pool, and a "poll" answered "UNCHANGED" without
// asking the helper, which is the pool's own overhead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "android/HelperBlock.h"
#include "android/HelperPools.h"
#include "base/CommandLine.h"
#include "platform/NamedSemaphore.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"

namespace {

using namespace oru::android;
using namespace std::chrono_literals;

constexpr std::uint64_t kRequestId = 1;

std::uint32_t OwnPid() {
    return static_cast<std::uint32_t>(oru::platform::CurrentProcessId());
}

HelperPoolContext Context() {
    HelperPoolContext context;
    context.targetArguments = [](const std::string& serial, const std::string&) {
        return oru::QuoteArgument(ORU_FAKE_HELPER) + " -s " + oru::QuoteArgument(serial);
    };
    context.deployCompanion = [](const std::string&, const std::string&) {
        return std::string("/data/local/tmp/oru-padlink/bench/oru-padlink.jar");
    };
    return context;
}

void Exchanges(benchmark::State& state, const std::string& text) {
    HelperPools pools(Context());
    HelperCommand command;
    command.sessionId = 1;
    command.serial = "echo";
    command.transportId = "7";
    command.command = text;
    HelperBlock block(oru::platform::SharedMemory::Create(HelperBlockName(OwnPid(), kRequestId),
                                                          kHelperBlockSize));
    block.SetCommandBytes(EncodeHelperCommand(command));
    oru::platform::NamedSemaphore done(HelperDoneName(OwnPid(), kRequestId));
    const HelperRequest request{kHelperRequestVersion, OwnPid(), kRequestId};
    // The first request starts the helper; the rounds measure a running session.
    pools.Submit(request, OwnPid());
    done.WaitFor(10s);
    for (auto _ : state) {
        if (pools.Submit(request, OwnPid()) != kHelperRequestAccepted || !done.WaitFor(10s)) {
            state.SkipWithError("request not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answer_bytes"] = static_cast<double>(block.AnswerText().size());
}

void ReadThroughPool(benchmark::State& state) {
    Exchanges(state, "read");
}

void UnchangedPoll(benchmark::State& state) {
    Exchanges(state, "poll");
}

void BarePipeRoundTrip(benchmark::State& state) {
    auto channel = LaunchHelperProgram(oru::QuoteArgument(ORU_FAKE_HELPER) + " -s echo");
    const std::string expected = "GOT read\nEND\n";
    for (auto _ : state) {
        channel->Write("read\n");
        std::string answer;
        while (answer.size() < expected.size()) {
            auto read = channel->Read(4096);
            if (read.status == HelperChannel::ReadStatus::Data) {
                answer += read.bytes;
            } else if (read.status != HelperChannel::ReadStatus::Nothing) {
                state.SkipWithError("helper ended");
                return;
            }
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(ReadThroughPool)->UseRealTime()->MinTime(3.0);
BENCHMARK(UnchangedPoll)->UseRealTime()->MinTime(2.0);
BENCHMARK(BarePipeRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
