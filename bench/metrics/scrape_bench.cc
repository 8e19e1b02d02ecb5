// The CPU cost of one scrape of /metrics without the HTTP round trip: the service's families
// serialized as text and the process figures read from /proc, with every label set the running
// service has. The end prints the share of /proc in a scrape and the scrape as a multiple of the
// hot path's cost, one counter increment.
#include <benchmark/benchmark.h>
#include <prometheus/registry.h>

#include <cstdio>
#include <map>
#include <string>

#include "metrics/metrics.h"

namespace {

std::map<std::string, double> g_ns;  // CPU ns per iteration, by benchmark (the reporter's)

// The label sets of a running service, with values of its order of magnitude.
void Populate() {
  metrics::Metrics& m = metrics::Service();
  for (const char* kind : {"chunk", "file", "metadata", "dbrunhistory"}) {
    m.recordsStored.Add({{"kind", kind}}).Increment(123456789);
  }
  for (const char* table : {"chunkEventTable", "fileChunkInfoTable", "fileEventTable",
                            "metadataEventTable", "jobEventTable"}) {
    m.rowsInserted.Add({{"table", table}}).Increment(987654321);
    m.rowsRejected.Add({{"table", table}}).Increment(12);
  }
  const prometheus::Labels p = metrics::PartitionLabels("ReportingEvents", 0);
  for (auto* f :
       {&m.handledOffset, &m.committedOffset, &m.newestOffset, &m.lag, &m.newestOffsetAge}) {
    f->Add(p).Set(123456789);
  }
  for (int i = 0; i < 1000; ++i) {
    m.batchMessages.Observe(i % 1000 + 1);
    m.dbTransactionSeconds.Observe(0.001 * (i % 100));
  }
}

void BM_Scrape(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Serialize());
}
BENCHMARK(BM_Scrape);

void BM_ProcessFamilies(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::ProcessFamilies("/proc/self"));
}
BENCHMARK(BM_ProcessFamilies);

// Hot-path cost for comparison: one counter increment.
void BM_CounterIncrement(benchmark::State& state) {
  prometheus::Counter& c = metrics::Service().messagesConsumed;
  for (auto _ : state) c.Increment();
}
BENCHMARK(BM_CounterIncrement);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Populate();
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double scrape = g_ns["BM_Scrape"];
  if (scrape > 0) {
    std::printf("\none scrape: %.1f us CPU, of which /proc %.0f%%; = %.0f counter increments\n",
                scrape / 1000, 100 * g_ns["BM_ProcessFamilies"] / scrape,
                g_ns["BM_CounterIncrement"] > 0 ? scrape / g_ns["BM_CounterIncrement"] : 0.0);
  }
  benchmark::Shutdown();
}
