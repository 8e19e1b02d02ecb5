// The cost of a logging call below the current level (goal: a few nanoseconds), and of a
// written line for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "klog/klog.h"

namespace {

const klog::LogFields kLog{klog::kTallimer, klog::kHandler, {}};

void SetUp(const char* level) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  klog::ResetForTest(sink);
  klog::SetLevelSource([level](std::string* l, std::shared_ptr<kzk::LevelChannel>*) {
    *l = level;
    return ktserr::Err();
  });
}

void BM_DisabledDebugf(benchmark::State& state) {
  SetUp("error");
  kLog.Errorf("warm up");  // the set-up runs once, on the first line
  int64_t offset = 42;
  for (auto _ : state) {
    kLog.Debugf("***Tallimer*** Chunk Event %+v at %d", "chunk", offset);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugf);

void BM_WrittenErrorf(benchmark::State& state) {
  SetUp("error");
  for (auto _ : state) kLog.Errorf("error in topic %s handler\n", "ReportingEvents");
}
BENCHMARK(BM_WrittenErrorf);

void BM_WrittenDebugfWithSource(benchmark::State& state) {
  SetUp("debug");
  for (auto _ : state) kLog.Debugf("Tallimer: Initialized and starting to listen");
}
BENCHMARK(BM_WrittenDebugfWithSource);

}  // namespace

BENCHMARK_MAIN();
