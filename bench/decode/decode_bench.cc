// Decoding and dispatch of realistic messages, against a plain RapidJSON parse of the same text,
// and the preparation of a whole batch. Prints messages/s per record kind and, at the end, the
// ratio of each to the RapidJSON parse.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <map>
#include <string>

#include "collector/collector.h"
#include "db/store.h"
#include "kalmsg/kalmsg.h"
#include "klog/klog.h"

namespace {

struct Sample {
  const char* kind;
  const char* json;
};

const Sample kSamples[] = {
    {"chunk",
     R"({"chunkid":"6f1c1f0e-8a57-4c1e-9b7a-2f5d1b0c9e11","objectid":"0b8e2d4a-1c3f-4e5a-8d7b-)"
     R"(6a9c0e1f2b3d","targetid":12,"targetname":"aws-s3-archive-target","bucketname":"kyr-tie)"
     R"(ring-bucket-eu-west-1","size":4194304,"usecount":3,"isupload":true,"timestamp":"2024-0)"
     R"(3-05T07:08:09.123456789Z"})"},
    {"file",
     R"({"file_id":"9a0b1c2d-3e4f-5a6b-7c8d-9e0f1a2b3c4d","chunkids":[{"chunkid":"6f1c1f0e-8a5)"
     R"(7-4c1e-9b7a-2f5d1b0c9e11","offset":0},{"chunkid":"7a2d2f1f-9b68-4d2f-8c8b-3a6e2c1d0f22)"
     R"(","offset":4194304}],"tier_id":2,"target_id":12,"agentname":"agent-01","vol_name":"vo)"
     R"(l1","target_name":"aws-s3-archive","bucket_name":"kyr-bucket","file_size":8388608,"fi)"
     R"(le_job_id":4411,"jobstarttime":"2024-03-05T07:00:00Z","jobendtime":"2024-03-05T07:30:)"
     R"(00Z","is_upload":true,"is_delete":false,"time_stamp":"2024-03-05T07:08:09Z"})"},
    {"metadata",
     R"({"fileid":"9a0b1c2d-3e4f-5a6b-7c8d-9e0f1a2b3c4d","parentid":"1b2c3d4e-5f6a-7b8c-9d0e)"
     R"(-1f2a3b4c5d6e","name":"quarterly-report-2024-Q1-final-version-with-appendices.pdf","me)"
     R"(ta_job_id":4411,"isfile":true})"},
    {"job",
     R"({"ID":4411,"Instance":2,"ClTierID":3,"StartTime":"2024-03-05T07:00:00.5+02:00","EndT)"
     R"(ime":"2024-03-05T07:30:00Z","Status":"Completed","ErrorDetails":"","TriggerSource":"S)"
     R"(cheduler","StopSource":"Finished","FilesMigrated":1200,"DataSize":987654321,"FilesDel)"
     R"(eted":4,"DataSizeDeleted":4096,"LastUpdateTime":"2024-03-05T07:30:00.25Z","EstimatedS)"
     R"(pace":123456789,"EstimateForRecall":1,"PolicyID":7})"},
};

// Takes every batch and stores nothing.
class NullStore final : public db::Store {
 public:
  ktserr::Err Init() override { return {}; }
  ktserr::Err ShutDown() override { return {}; }
  ktserr::Err SaveBatch(const db::Batch&, const db::Position*, db::BatchOutcome* out) override {
    *out = db::BatchOutcome{};
    return {};
  }
  ktserr::Err ReadPosition(const std::string&, const std::string&, int32_t, int64_t*,
                           bool* found) override {
    *found = false;
    return {};
  }
  ktserr::Err SetPosition(const std::string&, const std::string&, int32_t, int64_t) override {
    return {};
  }
  ktserr::Err OtherSessions(int64_t* count) override {
    *count = 0;
    return {};
  }
  ktserr::Err ProbeWrite(const std::string&, const std::string&, int32_t) override { return {}; }
};

void Rate(benchmark::State& state, const Sample& s) {
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::strlen(s.json)));
}

void BM_RapidJSONDocument(benchmark::State& state, const Sample& s) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(s.json);
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  Rate(state, s);
}

void BM_RapidJSONSax(benchmark::State& state, const Sample& s) {
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::StringStream in(s.json);
    rapidjson::BaseReaderHandler<> handler;
    benchmark::DoNotOptimize(reader.Parse<rapidjson::kParseIterativeFlag>(in, handler));
  }
  Rate(state, s);
}

void BM_Decode(benchmark::State& state, const Sample& s) {
  for (auto _ : state) {
    kalmsg::Event ev;
    benchmark::DoNotOptimize(kalmsg::Decode(s.json, &ev));
    benchmark::DoNotOptimize(ev);
  }
  Rate(state, s);
}

void BM_DecodeDispatch(benchmark::State& state, const Sample& s) {
  NullStore store;
  const collector::Dispatch dispatch(store);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch.ProcessConsumed(mq::Message{"", s.json, "", 0}));
  }
  Rate(state, s);
}

// A batch of the service's largest size, the four kinds in turn, made into rows and a position as
// the receive task does before handing it to the store (nothing is stored).
void BM_PrepareBatch(benchmark::State& state) {
  mq::Batch batch{"tallimer", "ReportingEvents", 0, {}, nullptr};
  const size_t n = static_cast<size_t>(state.range(0));
  for (size_t i = 0; i < n; ++i) {
    batch.messages.push_back(mq::Message{"", kSamples[i % std::size(kSamples)].json,
                                         "ReportingEvents", static_cast<int64_t>(i)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(collector::PrepareBatch(batch));
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

// A time value's text as the store binds it, once per time column of every row.
void BM_TimeText(benchmark::State& state, std::string (*format)(const kalmsg::TimePoint&)) {
  kalmsg::TimePoint t;
  kalmsg::ParseRFC3339("2024-03-05T07:08:09.123456789+02:00", &t);
  for (auto _ : state) benchmark::DoNotOptimize(format(t));
}

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    // Ratios of CPU time per message: to a RapidJSON Document parse and to a RapidJSON SAX
    // parse with a handler that does nothing.
    std::printf("\n%-10s %14s %14s %16s %18s %13s\n", "kind", "decode msgs/s", "+dispatch/s",
                "decode/document", "dispatch/document", "dispatch/sax");
    for (const Sample& s : kSamples) {
      double doc = Get("RapidJSONDocument/", s.kind);
      double sax = Get("RapidJSONSax/", s.kind);
      double dec = Get("Decode/", s.kind);
      double dis = Get("DecodeDispatch/", s.kind);
      if (doc <= 0 || sax <= 0 || dec <= 0 || dis <= 0) continue;
      std::printf("%-10s %14.0f %14.0f %16.2f %18.2f %13.2f\n", s.kind, 1e9 / dec, 1e9 / dis,
                  dec / doc, dis / doc, dis / sax);
    }
  }

 private:
  double Get(const std::string& prefix, const char* kind) const {
    auto it = ns_.find(prefix + kind);
    return it == ns_.end() ? -1 : it->second;
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Production runs at error level or above: the per-event debug line is not written.
  std::FILE* devnull = std::fopen("/dev/null", "w");
  klog::ResetForTest(devnull);
  klog::KlogInit(klog::Logger{nullptr, "error", ""});
  for (const Sample& s : kSamples) {
    benchmark::RegisterBenchmark((std::string("RapidJSONDocument/") + s.kind).c_str(),
                                 BM_RapidJSONDocument, s);
    benchmark::RegisterBenchmark((std::string("RapidJSONSax/") + s.kind).c_str(), BM_RapidJSONSax,
                                 s);
    benchmark::RegisterBenchmark((std::string("Decode/") + s.kind).c_str(), BM_Decode, s);
    benchmark::RegisterBenchmark((std::string("DecodeDispatch/") + s.kind).c_str(),
                                 BM_DecodeDispatch, s);
  }
  benchmark::RegisterBenchmark("PrepareBatch", BM_PrepareBatch)->Arg(3000);
  benchmark::RegisterBenchmark("TimeText/mysql", BM_TimeText, kalmsg::FormatMySQL);
  benchmark::RegisterBenchmark("TimeText/sqlserver", BM_TimeText, kalmsg::FormatSQLServer);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
