// raw-consume BROKERS TOPIC FIRST LAST: the plain librdkafka poll loop over offsets FIRST..LAST of
// partition 0 (the reference for the service's consume rate). Prints messages, seconds and
// messages per second.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mq/kafka_handles.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s BROKERS TOPIC FIRST LAST\n", argv[0]);
    return 2;
  }
  const long long first = std::atoll(argv[3]), last = std::atoll(argv[4]);
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", argv[1], err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "tallimer-bench-raw", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_conf_set(conf, "fetch.wait.max.ms", "250", err, sizeof err);
  mq::kafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err));
  if (!rk) {
    std::fprintf(stderr, "%s\n", err);
    return 1;
  }
  rd_kafka_poll_set_consumer(rk.get());
  mq::partitionListPtr list(
      rd_kafka_topic_partition_list_new(1));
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
  std::printf("%lld %.3f %.0f\n", n, s, n / s);
  rd_kafka_consumer_close(rk.get());
  return at >= last ? 0 : 1;
}
