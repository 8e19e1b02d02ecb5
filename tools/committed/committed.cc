// tallimer-committed BROKERS GROUP TOPIC [PARTITION]: prints the offset group's committed
// position for the partition as "OFFSET<TAB>METADATA" (-1001 when nothing is committed).
// A read-only look at what the service committed; it joins no group and commits nothing.
#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mq/kafka_handles.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s BROKERS GROUP TOPIC [PARTITION]\n", argv[0]);
    return 2;
  }
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", argv[1], err, sizeof err) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "group.id", argv[2], err, sizeof err) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err) !=
          RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    std::fprintf(stderr, "configuration: %s\n", err);
    return 1;
  }
  mq::kafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err));
  if (!rk) {
    std::fprintf(stderr, "client: %s\n", err);
    return 1;
  }
  mq::partitionListPtr list(
      rd_kafka_topic_partition_list_new(1));
  int32_t partition = argc == 5 ? std::atoi(argv[4]) : 0;
  rd_kafka_topic_partition_list_add(list.get(), argv[3], partition);
  rd_kafka_resp_err_t e = rd_kafka_committed(rk.get(), list.get(), 10000);
  if (e == RD_KAFKA_RESP_ERR_NO_ERROR) e = list->elems[0].err;
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "committed: %s\n", rd_kafka_err2str(e));
    return 1;
  }
  const rd_kafka_topic_partition_t& tp = list->elems[0];
  std::string metadata(static_cast<const char*>(tp.metadata), tp.metadata ? tp.metadata_size : 0);
  std::printf("%lld\t%s\n", static_cast<long long>(tp.offset), metadata.c_str());
  return 0;
}
