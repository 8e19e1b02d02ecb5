// The operators' view of the group's position and the service's broker settings.
#include "mq/ops.h"

#include <cstdlib>
#include <cstring>

#include "mq/consumer.h"
#include "mq/kafka_handles.h"
#include "mq/mq_internal.h"
#include "mq/offset_manager.h"

namespace mq {
namespace {

// Implements GroupClient over one librdkafka consumer handle that never subscribes; each method
// makes one synchronous request bounded by timeoutMs_.
class KafkaGroupClient final : public GroupClient {
 public:
  // The timeout is narrowed to int milliseconds, the unit librdkafka's calls take.
  KafkaGroupClient(KafkaPtr rk, std::chrono::milliseconds timeout)
      : rk_(std::move(rk)), timeoutMs_(static_cast<int>(timeout.count())) {}

  ktserr::Err Committed(const std::string& topic, int32_t partition, int64_t* next,
                        std::string* metadata) override {
    PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_t* elem =
        rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
    // The call's own result covers the request as a whole and elem->err covers this partition, so
    // both are checked.
    rd_kafka_resp_err_t code = rd_kafka_committed(rk_.get(), list.get(), timeoutMs_);
    if (code == RD_KAFKA_RESP_ERR_NO_ERROR) code = elem->err;
    if (code != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaErr(code, "reading the committed offset");
    *next = elem->offset == RD_KAFKA_OFFSET_INVALID ? -1 : elem->offset;
    metadata->clear();
    // Metadata is read only with a valid offset, so a missing commit always yields empty metadata.
    if (*next >= 0 && elem->metadata != nullptr) {
      metadata->assign(static_cast<const char*>(elem->metadata), elem->metadata_size);
    }
    return {};
  }

  ktserr::Err Watermarks(const std::string& topic, int32_t partition, int64_t* oldest,
                         int64_t* newest) override {
    rd_kafka_resp_err_t code = QueryWatermarks(
        rk_.get(), topic, partition, std::chrono::milliseconds(timeoutMs_), oldest, newest);
    if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return KafkaErr(code, "reading the offsets of " + topic + "/" + std::to_string(partition));
    }
    return {};
  }

  ktserr::Err Commit(const std::string& topic, int32_t partition, int64_t next) override {
    PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_t* elem =
        rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
    elem->offset = next;
    // The terminating zero is left out: metadata_size carries the byte count, and Committed reads
    // it back by that size.
    const size_t n = std::strlen(kCommitMetadata);
    elem->metadata = std::malloc(n);  // freed by the list
    // On allocation failure nothing is sent, and the list is still freed by its owner.
    if (elem->metadata == nullptr) return ktserr::Plain("out of memory");
    std::memcpy(elem->metadata, kCommitMetadata, n);
    elem->metadata_size = n;
    // A synchronous commit of this explicit list, so the code checked below is the broker's answer
    // for this partition.
    rd_kafka_resp_err_t code = rd_kafka_commit(rk_.get(), list.get(), /*async=*/0);
    if (code == RD_KAFKA_RESP_ERR_NO_ERROR) code = elem->err;
    if (code != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaErr(code, "committing the offset");
    return {};
  }

 private:
  KafkaPtr rk_;
  const int timeoutMs_;
};

}  // namespace

ktserr::Err ServiceConnection(Settings* out, bool* secure) {
  // Cleared so that the result holds only this call's settings.
  out->clear();
  std::string brokers;
  if (ktserr::Err err = getConfig(&brokers, secure)) return err;
  // The connection settings of the consumer's client, without what only consuming needs.
  for (const Property& p : ClientProperties("", brokers)) {
    if (p.first == "bootstrap.servers" || p.first == "api.version.request" ||
        p.first == "broker.version.fallback" || p.first.rfind("socket.", 0) == 0) {
      out->push_back(p);
    }
  }
  if (*secure) {
    TlsSettings tls;
    if (ktserr::Err err = initTLS(&tls)) return err;
    for (const Property& p : TlsProperties(tls)) out->push_back(p);
  }
  return {};
}

ktserr::Err GroupClient::Open(const Settings& connection, const std::string& group,
                              std::chrono::milliseconds timeout,
                              std::unique_ptr<GroupClient>* out) {
  Settings props = connection;
  // Appended after the connection settings. With auto commit and offset store off, the only
  // commits are Commit's explicit ones.
  props.insert(props.end(), {{"client.id", "tallimerctl"},
                             {"group.id", group},
                             {"enable.auto.commit", "false"},
                             {"enable.auto.offset.store", "false"}});
  ConfPtr conf;
  if (ktserr::Err err = NewConf(props, &conf)) return err;
  char errstr[512];
  KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!rk) return ktserr::Plain(errstr);
  // rd_kafka_new takes conf only on success, so the release comes after the null check; on failure
  // ConfPtr still frees it.
  conf.release();  // owned by rk now
  const rd_kafka_metadata_t* md = nullptr;
  // Serves as a reachability check: Open fails when no broker answers within timeout, and the
  // metadata itself is not used.
  rd_kafka_resp_err_t code =
      rd_kafka_metadata(rk.get(), 0, nullptr, &md, static_cast<int>(timeout.count()));
  // Owned at once, so the metadata is freed on the error return as well.
  MetadataPtr owned(md);
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaErr(code, "no Kafka broker answered");
  *out = std::make_unique<KafkaGroupClient>(std::move(rk), timeout);
  return {};
}

}  // namespace mq
