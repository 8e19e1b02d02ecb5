// tallimer-committed BROKERS GROUP TOPIC [PARTITION] [-X NAME=VALUE]...: prints the offset
// group's committed position for the partition as "OFFSET<TAB>METADATA" (-1001 when nothing is
// committed). -X sets a client property (e.g. security.protocol=ssl and the ssl.* files).
// A read-only look at what the service committed; it joins no group and commits nothing.
#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mq/kafka_handles.h"

int main(int argc, char** argv) {
  std::vector<const char*> positional;
  std::vector<std::pair<std::string, std::string>> props{{"enable.auto.commit", "false"}};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-X" && i + 1 < argc && std::string(argv[i + 1]).find('=') != std::string::npos) {
      std::string p = argv[++i];
      props.emplace_back(p.substr(0, p.find('=')), p.substr(p.find('=') + 1));
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() < 3 || positional.size() > 4) {
    std::fprintf(stderr, "usage: %s BROKERS GROUP TOPIC [PARTITION] [-X NAME=VALUE]...\n", argv[0]);
    return 2;
  }
  props.emplace_back("bootstrap.servers", positional[0]);
  props.emplace_back("group.id", positional[1]);
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      std::fprintf(stderr, "configuration: %s\n", err);
      return 1;
    }
  }
  mq::KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err));
  if (!rk) {
    std::fprintf(stderr, "client: %s\n", err);
    return 1;
  }
  mq::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  int32_t partition = positional.size() == 4 ? std::atoi(positional[3]) : 0;
  rd_kafka_topic_partition_list_add(list.get(), positional[2], partition);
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
