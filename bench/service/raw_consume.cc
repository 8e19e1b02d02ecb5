// raw-consume BROKERS TOPIC FIRST LAST [--service-fetch] [NAME=VALUE...]: the plain librdkafka
// poll loop over offsets FIRST..LAST of partition 0 (the reference for the service's consume
// rate), with librdkafka's settings as given after LAST. --service-fetch takes the service's own
// fetch and read-ahead settings from its consumer's (mq::ClientProperties: each whose name holds
// "fetch" or begins with "queued."), so that the benchmark follows the service when they change.
// Prints messages, seconds and messages per second, then "settings:" and the NAME=VALUE settings
// given or taken.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mq/consumer.h"
#include "mq/kafka_handles.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s BROKERS TOPIC FIRST LAST [--service-fetch] [NAME=VALUE...]\n",
                 argv[0]);
    return 2;
  }
  const long long first = std::atoll(argv[3]), last = std::atoll(argv[4]);
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", argv[1], err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "tallimer-bench-raw", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_conf_set(conf, "fetch.wait.max.ms", "250", err, sizeof err);
  std::vector<mq::Property> settings;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--service-fetch") == 0) {
      for (const mq::Property& p : mq::ClientProperties(argv[2], argv[1])) {
        if (p.first.find("fetch") != std::string::npos || p.first.rfind("queued.", 0) == 0) {
          settings.push_back(p);
        }
      }
      continue;
    }
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) {
      std::fprintf(stderr, "setting %s: NAME=VALUE expected\n", argv[i]);
      return 2;
    }
    settings.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])), eq + 1);
  }
  for (const mq::Property& p : settings) {
    if (rd_kafka_conf_set(conf, p.first.c_str(), p.second.c_str(), err, sizeof err) !=
        RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "setting %s=%s: %s\n", p.first.c_str(), p.second.c_str(), err);
      return 2;
    }
  }
  mq::KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err));
  if (!rk) {
    std::fprintf(stderr, "%s\n", err);
    return 1;
  }
  rd_kafka_poll_set_consumer(rk.get());
  mq::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), argv[2], 0)->offset = first;
  auto t0 = std::chrono::steady_clock::now();
  rd_kafka_assign(rk.get(), list.get());
  long long n = 0, at = first - 1;
  while (at < last) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk.get(), 1000);
    if (!m) continue;
    if (!m->err) {
      ++n;
      at = m->offset;
    }
    rd_kafka_message_destroy(m);
    if (std::chrono::steady_clock::now() - t0 > std::chrono::minutes(5)) break;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%lld %.3f %.0f\nsettings:", n, s, n / s);
  for (const mq::Property& p : settings) std::printf(" %s=%s", p.first.c_str(), p.second.c_str());
  std::printf("\n");
  rd_kafka_consumer_close(rk.get());
  return at >= last ? 0 : 1;
}
