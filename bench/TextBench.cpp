// Lookups per second for the first and the last key of the text table: the scan is linear,
// so the last key is the worst case a window pays while painting.
#include <benchmark/benchmark.h>

#include "app/Text.h"
#include "app/TextTable.h"
#include "app/UiLanguage.h"

namespace {

void LookUp(benchmark::State& state, const char* key) {
    oru::ExchangeUiLanguage(oru::kUiLanguageEnglish);
    for (auto _ : state) {
        benchmark::DoNotOptimize(oru::Text(key));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TextFirstKey(benchmark::State& state) {
    LookUp(state, oru::TextTable.front().key);
}
void BM_TextLastKey(benchmark::State& state) {
    LookUp(state, oru::TextTable.back().key);
}
void BM_TextUnknownKey(benchmark::State& state) {
    LookUp(state, "no_such_key_in_table");
}

// The automatic preference asks the desktop language at every lookup.
void BM_TextLastKeyAutomatic(benchmark::State& state) {
    oru::ExchangeUiLanguage(oru::kUiLanguageAuto);
    for (auto _ : state) {
        benchmark::DoNotOptimize(oru::Text(oru::TextTable.back().key));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TextFirstKey);
BENCHMARK(BM_TextLastKey);
BENCHMARK(BM_TextUnknownKey);
BENCHMARK(BM_TextLastKeyAutomatic);

}  // namespace
