// Round trips per second of GetConfigParam (an exists and a get on one TLS session) on one
// thread and on four threads sharing the session, against a private server, beside the official
// Java client doing the same two requests in a loop on the same server.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzk/kzk.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> ReadEnv(const std::string& file) {
  std::map<std::string, std::string> env;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// GetConfigParam calls per second over `threads` threads, `perThread` calls each.
double Measure(int threads, int perThread) {
  std::vector<std::thread> pool;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([perThread] {
      std::string v;
      for (int i = 0; i < perThread; ++i) {
        if (kzk::GetConfigParam("kafkauri", &v)) std::abort();
      }
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return threads * perThread / secs;
}

}  // namespace

int main() {
  const std::string dir = ZK_BENCH_DIR;
  const std::string script = ZK_FIXTURE_SCRIPT;
  if (std::system(("/usr/bin/python3 " + script + " start " + dir + " bench").c_str()) != 0) {
    std::fprintf(stderr, "cannot start the ZooKeeper server\n");
    return 1;
  }
  auto env = ReadEnv(dir + "/bench.env");
  std::ifstream pwin(env["ZK_DIGEST_PASSWORD_FILE"]);
  std::string password;
  std::getline(pwin, password);
  ::setenv("ZK_URI", env["ZK_URI"].c_str(), 1);
  ::setenv("ZK_DIGEST_USER", env["ZK_DIGEST_USER"].c_str(), 1);
  ::setenv("ZK_DIGEST_PASSWORD_FILE", env["ZK_DIGEST_PASSWORD_FILE"].c_str(), 1);
  if (::chdir(env["ZK_CLIENT_DIR"].c_str()) != 0) return 1;

  std::string v;
  if (ktserr::Err err = kzk::GetConfigParam("kafkauri", &v)) {
    std::fprintf(stderr, "store: %s\n", err.Text().c_str());
    return 1;
  }
  // The Java client on the same server and node.
  std::string keystore = dir + "/java-client.pem";
  Run("cat " + dir + "/pki/client.key " + dir + "/pki/client.pem > " + keystore);
  std::string jars = "/usr/share/java/";
  std::string cp = jars + "zookeeper.jar:" + jars + "zookeeper-jute.jar:";
  for (const char* j : {"netty-codec", "netty-resolver", "netty-handler", "netty-transport",
                        "netty-buffer", "netty-common", "slf4j-api", "slf4j-nop"}) {
    cp += jars + j + ".jar:";
  }
  std::string classes = dir + "/java";
  Run("mkdir -p " + classes + " && javac -cp " + cp + " -d " + classes + " " + ZK_BENCH_SOURCE_DIR +
      "/ZkRef.java 2>&1");
  auto java = [&]() -> double {
    std::string out = Run("java -cp " + cp + classes + " ZkRef " + env["ZK_URI"] + " " + keystore +
                          " " + env["ZK_CA_CERT"] + " " + env["ZK_DIGEST_USER"] + ":" + password +
                          " /quillmere/kyr/config/kafkauri 3000 3000 2>&1");
    size_t at = out.find("pairs_per_sec=");
    if (at == std::string::npos) {
      std::fprintf(stderr, "Java reference failed: %s\n", out.c_str());
      return 0;
    }
    return std::atof(out.c_str() + at + 14);
  };

  // Rounds alternate between the two clients so that load from elsewhere on the host touches
  // both alike; the best round of each is compared.
  Measure(1, 1000);  // warm-up (the server's JIT included)
  double bestOne = 0, bestFour = 0, bestJava = 0;
  for (int round = 1; round <= 3; ++round) {
    double one = Measure(1, 3000);
    double four = Measure(4, 1500);
    double j = java();
    std::printf(
        "round %d: ours 1 thread %6.0f, ours 4 threads %6.0f, Java 1 thread %6.0f pairs/s\n", round,
        one, four, j);
    bestOne = std::max(bestOne, one);
    bestFour = std::max(bestFour, four);
    bestJava = std::max(bestJava, j);
  }
  std::printf("GetConfigParam (exists+get), 1 thread : %8.0f pairs/s (best of 3)\n", bestOne);
  std::printf("GetConfigParam (exists+get), 4 threads: %8.0f pairs/s (best of 3)\n", bestFour);
  if (bestJava > 0) {
    std::printf("Java client exists+get,      1 thread : %8.0f pairs/s (best of 3)\n", bestJava);
    std::printf("ratio ours/Java (1 thread)            : %8.2f\n", bestOne / bestJava);
  }
  std::system(("/usr/bin/python3 " + script + " stop " + dir).c_str());
  return 0;
}
