// tallimer-devbroker: a one-broker Kafka cluster for tests, benchmarks and the local stack.
//
//   tallimer-devbroker ADDRESS_FILE [--topic NAME[:PARTITIONS]]... [--lifetime SECONDS]
//
// Hosts librdkafka's mock cluster on a random 127.0.0.1 port with the topic "ReportingEvents"
// (one partition) and every --topic given, then writes the bootstrap address to ADDRESS_FILE
// (whole, by rename). SIGUSR1 takes the broker down, SIGUSR2 brings it back; SIGHUP reads a
// round-trip time in milliseconds from ADDRESS_FILE.rtt and delays each of the broker's responses
// by it (0 for none); SIGTERM or SIGINT stops the process. --lifetime ends it anyway after that
// many seconds (default 3600), so a forgotten broker or a hung control call cannot outlive a test
// run.
//
// Not for production: no TLS, no authentication, at most 5 MiB kept per partition.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ksys/files.h"
#include "mq/kafka_handles.h"

namespace {

struct ClusterDeleter {
  void operator()(rd_kafka_mock_cluster_t* mc) const { rd_kafka_mock_cluster_destroy(mc); }
};

constexpr int32_t kBrokerId = 1;  // the mock cluster numbers its brokers from 1

int Usage() {
  std::fprintf(stderr,
               "usage: tallimer-devbroker ADDRESS_FILE [--topic NAME[:PARTITIONS]]... "
               "[--lifetime SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string addressFile = argv[1];
  std::vector<std::pair<std::string, int>> topics{{"ReportingEvents", 1}};
  unsigned lifetime = 3600;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--topic" && i + 1 < argc) {
      std::string t = argv[++i];
      int parts = 1;
      if (auto colon = t.rfind(':'); colon != std::string::npos) {
        parts = std::atoi(t.c_str() + colon + 1);
        t.resize(colon);
      }
      if (t.empty() || parts < 1) return Usage();
      topics.emplace_back(t, parts);
    } else if (a == "--lifetime" && i + 1 < argc) {
      lifetime = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return Usage();
    }
  }

  // librdkafka's threads inherit this mask, so the signals reach sigwait below only. SIGALRM
  // stays deliverable: its default action ends the process even when a control call hangs.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  if (lifetime > 0) alarm(lifetime);

  char errstr[512];
  mq::ConfPtr conf(rd_kafka_conf_new());
  // The hosting handle has no brokers of its own; log_level 4 keeps librdkafka's notice about
  // that out of the log.
  for (auto [name, value] :
       {std::pair{"client.id", "tallimer-devbroker"}, std::pair{"log_level", "4"}}) {
    if (rd_kafka_conf_set(conf.get(), name, value, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "devbroker: %s\n", errstr);
      return 1;
    }
  }
  mq::KafkaPtr rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!rk) {
    std::fprintf(stderr, "devbroker: %s\n", errstr);
    return 1;
  }
  conf.release();  // owned by rk now
  std::unique_ptr<rd_kafka_mock_cluster_t, ClusterDeleter> cluster(
      rd_kafka_mock_cluster_new(rk.get(), 1));
  if (!cluster) {
    std::fprintf(stderr, "devbroker: cannot create the mock cluster\n");
    return 1;
  }
  for (const auto& [name, parts] : topics) {
    rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster.get(), name.c_str(), parts, 1);
    if (err) {
      std::fprintf(stderr, "devbroker: topic %s: %s\n", name.c_str(), rd_kafka_err2str(err));
      return 1;
    }
  }
  std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster.get());
  if (ktserr::Err err = ksys::WriteFileAtomically(addressFile, bootstrap + "\n", 0644, true)) {
    std::fprintf(stderr, "devbroker: cannot write %s: %s\n", addressFile.c_str(),
                 err.Text().c_str());
    return 1;
  }
  std::printf("devbroker: listening on %s\n", bootstrap.c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      rd_kafka_mock_broker_set_down(cluster.get(), kBrokerId);
      std::printf("devbroker: broker down\n");
    } else if (sig == SIGUSR2) {
      rd_kafka_mock_broker_set_up(cluster.get(), kBrokerId);
      std::printf("devbroker: broker up\n");
    } else if (sig == SIGHUP) {
      int rtt = -1;
      std::ifstream in(addressFile + ".rtt");
      if (in >> rtt && rtt >= 0) {
        rd_kafka_mock_broker_set_rtt(cluster.get(), kBrokerId, rtt);
        std::printf("devbroker: round-trip time %d ms\n", rtt);
      } else {
        std::printf("devbroker: no round-trip time in %s.rtt\n", addressFile.c_str());
      }
    } else {
      std::printf("devbroker: stopping\n");
      std::fflush(stdout);
      break;
    }
    std::fflush(stdout);
  }
  cluster.reset();
  rk.reset();
  return 0;
}
