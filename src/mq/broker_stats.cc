// How many brokers the consumer's client is connected to, from librdkafka's statistics.
#include <rapidjson/document.h>

#include <string>

#include "metrics/metrics.h"
#include "mq/kafka_handles.h"
#include "mq/mq_internal.h"

namespace mq {
namespace {

int OnStats(rd_kafka_t*, char* json, size_t len, void*) {
  const int up = BrokersUp(std::string_view(json, len));
  if (up >= 0) metrics::Service().kafkaBrokersUp.Set(up);
  return 0;  // librdkafka frees the text
}

}  // namespace

int BrokersUp(std::string_view statsJson) {
  rapidjson::Document d;
  d.Parse(statsJson.data(), statsJson.size());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("brokers") || !d["brokers"].IsObject()) {
    return -1;
  }
  int up = 0;
  // By index: clang 14 in C++20 finds rapidjson's iterator comparison ambiguous.
  const auto& brokers = d["brokers"];
  const auto first = brokers.MemberBegin();
  for (rapidjson::SizeType i = 0; i < brokers.MemberCount(); ++i) {
    const auto& v = first[i].value;
    // Bootstrap and logical entries have no node id: only the brokers themselves count.
    if (!v.IsObject() || !v.HasMember("nodeid") || !v["nodeid"].IsInt() ||
        v["nodeid"].GetInt() < 0 || !v.HasMember("state") || !v["state"].IsString()) {
      continue;
    }
    up += std::string_view(v["state"].GetString()) == "UP";
  }
  return up;
}

void SetBrokerStats(rd_kafka_conf_t* conf) {
  char errstr[256];
  rd_kafka_conf_set(conf, "statistics.interval.ms", "1000", errstr, sizeof errstr);
  rd_kafka_conf_set_stats_cb(conf, OnStats);
}

}  // namespace mq
