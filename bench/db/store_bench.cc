// One-row saves per second through the store (each a batch of one: a transaction of its own),
// against a plain Connector/C loop of the same prepared statement, each execution in a
// transaction of its own, on the same server in the same run. Then SaveBatch with 1,000 chunk
// rows per transaction on both insert paths, as a ratio to the ceiling of one prepared
// single-row autocommit insert per event (the plain loop without transactions). Starts its own
// MariaDB (the test fixture's script) and stops it at the end.
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/datastore.h"
#include "klog/klog.h"
#include "support/multi_row_store.h"

namespace {

constexpr const char* kInsert =
    "INSERT INTO fileChunkInfoTable (fileid,chunkid,chunkoffset) VALUES (?,?,?)";

std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct Params final : db::ParamSource {
  db::DBCreds creds;
  ktserr::Err Creds(db::DBCreds* out) override { return *out = creds, ktserr::Err(); }
  ktserr::Err SecureInfo(db::DBSecureInfo* out) override {
    out->secure = "no";
    return {};
  }
  ktserr::Err ConnParam(std::string* out) override { return out->clear(), ktserr::Err(); }
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// rows/s of the plain loop: one connection, one prepared statement, N executions, each in a
// transaction of its own when txn.
double PlainLoop(const std::map<std::string, std::string>& env, int n, bool txn) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, env.at("DB_HOST").c_str(), env.at("DB_USER").c_str(),
                          env.at("DB_PASS").c_str(), "KYRReporting",
                          static_cast<unsigned>(std::stoul(env.at("DB_PORT"))), nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::exit(1);
  }
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, kInsert, std::char_traits<char>::length(kInsert)) != 0) {
    std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(s));
    std::exit(1);
  }
  std::string fileid = "plain-file", chunkid = "plain-chunk";
  unsigned long flen = fileid.size(), clen = chunkid.size();
  long long offset = 0;
  MYSQL_BIND b[3] = {};
  b[0].buffer_type = MYSQL_TYPE_STRING;
  b[0].buffer = fileid.data();
  b[0].buffer_length = flen;
  b[0].length = &flen;
  b[1].buffer_type = MYSQL_TYPE_STRING;
  b[1].buffer = chunkid.data();
  b[1].buffer_length = clen;
  b[1].length = &clen;
  b[2].buffer_type = MYSQL_TYPE_LONGLONG;
  b[2].buffer = &offset;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    offset = i;
    if (txn && mysql_query(m, "START TRANSACTION") != 0) {
      std::fprintf(stderr, "begin: %s\n", mysql_error(m));
      std::exit(1);
    }
    if (mysql_stmt_bind_param(s, b) != 0 || mysql_stmt_execute(s) != 0) {
      std::fprintf(stderr, "execute: %s\n", mysql_stmt_error(s));
      std::exit(1);
    }
    if (txn && mysql_commit(m) != 0) {
      std::fprintf(stderr, "commit: %s\n", mysql_error(m));
      std::exit(1);
    }
  }
  const double rate = n / Seconds(std::chrono::steady_clock::now() - start);
  mysql_stmt_close(s);
  mysql_close(m);
  return rate;
}

// The store with its batches' insert path chosen (multiRow).
using Store = testsupport::MultiRowStore;

double StoreLoop(db::sqlDb& store, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const db::Value row[] = {std::string("store-file"), std::string("store-chunk"), int64_t{i}};
    if (ktserr::Err err = store.SaveFileChunkInfoEvent(row)) {
      std::fprintf(stderr, "save: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
  return n / Seconds(std::chrono::steady_clock::now() - start);
}

// rows/s of SaveBatch: batches of `per` chunk-event rows, each with its position, one
// transaction each.
double BatchLoop(db::sqlDb& store, int batches, int per, int64_t* offset) {
  std::vector<db::Batch> prepared(static_cast<size_t>(batches));
  for (db::Batch& b : prepared) {
    for (int i = 0; i < per; ++i) {
      kalmsg::ChunkEvent e;
      e.ChunkID = std::string("8d2c1f0e-5a7b-4c3d-9e1f-").append(std::to_string(100000000000 + i));
      e.ObjectID = "3f6a9b2c-1d4e-4f5a-8b7c-6d9e0f1a2b3c";
      e.TargetName = "cloud target";
      e.BucketName = "reporting-bucket";
      e.TargetId = 7;
      e.Size = 4194304;
      e.Usecount = 1;
      e.IsUpload = true;
      e.Timestamp = "2024-03-05T07:08:09Z";
      b.AddChunk(static_cast<size_t>(i), std::move(e));
    }
  }
  db::BatchOutcome out;
  const auto start = std::chrono::steady_clock::now();
  for (const db::Batch& b : prepared) {
    const db::Position p{"bench", "ReportingEvents", 0, *offset, *offset + per};
    *offset += per;
    if (ktserr::Err err = store.SaveBatch(b, &p, &out); err || !out.rejected.empty()) {
      std::fprintf(stderr, "batch: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
  return static_cast<double>(batches) * per / Seconds(std::chrono::steady_clock::now() - start);
}

int Ctl(const std::string& args) { return std::system((std::string(DB_CTL) + " " + args).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  const std::string dir = DB_BENCH_DIR;
  if (Ctl("start " + dir + " " + dir + ".env") != 0) return 1;
  const auto env = ReadEnv(dir + ".env");
  klog::KlogInit(klog::Logger{.LogLevel = "error"});

  auto params = std::make_unique<Params>();
  params->creds = {env.at("DB_HOST") + ":" + env.at("DB_PORT"), env.at("DB_USER"),
                   env.at("DB_PASS")};
  Store store(std::move(params));
  if (ktserr::Err err = store.Init()) {
    std::fprintf(stderr, "Init: %s\n", err.Text().c_str());
    Ctl("stop " + dir);
    return 1;
  }
  StoreLoop(store, n / 10);  // warm the paths up
  PlainLoop(env, n / 10, true);
  PlainLoop(env, n / 10, false);
  // Alternate them so that drift of the machine hits all alike; report the medians.
  std::vector<double> plainTxn, plain, viaStore;
  for (int round = 0; round < 5; ++round) {
    plainTxn.push_back(PlainLoop(env, n, true));
    plain.push_back(PlainLoop(env, n, false));
    viaStore.push_back(StoreLoop(store, n));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double t = median(plainTxn), p = median(plain), s = median(viaStore);
  std::printf("rows per round: %d, rounds: %zu\n", n, plain.size());
  std::printf("plain Connector/C prepared insert, autocommit:        %.0f rows/s\n", p);
  std::printf("plain Connector/C prepared insert, a transaction each: %.0f rows/s\n", t);
  std::printf("store SaveFileChunkInfoEvent (a batch of one each):    %.0f rows/s\n", s);
  std::printf("ratio store/plain in a transaction each:               %.3f (goal >= 0.95)\n",
              s / t);

  // Batches of 1,000 chunk rows, each one transaction with its position row: array binding
  // (MariaDB) and the prepared multi-row inserts used for MySQL servers.
  constexpr int kPerBatch = 1000;
  const int batches = std::max(10, n * 10 / kPerBatch);
  int64_t offset = 0;
  for (bool multiRow : {false, true}) {
    store.multiRow = multiRow;
    BatchLoop(store, 2, kPerBatch, &offset);  // warm up
    std::vector<double> rates;
    for (int round = 0; round < 5; ++round) {
      rates.push_back(BatchLoop(store, batches, kPerBatch, &offset));
    }
    std::sort(rates.begin(), rates.end());
    std::printf(
        "SaveBatch, %d chunk rows per batch, %s: %.0f rows/s (%.1f x the single-row "
        "ceiling)\n",
        kPerBatch, multiRow ? "multi-row inserts" : "array binding   ", rates[rates.size() / 2],
        rates[rates.size() / 2] / p);
  }
  store.ShutDown();
  Ctl("stop " + dir);
  return 0;
}
