// The consumer behind mq::Consumer, and the options' work on it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mq/kafka_handles.h"
#include "mq/mq.h"
#include "mq/mq_internal.h"
#include "mq/offset_position.h"
#include "mq/partition_consumer.h"
#include "mq/partition_metrics.h"
#include "mq/pipeline.h"
#include "mq/poison.h"

namespace mq {

using Property = std::pair<std::string, std::string>;

// The client settings for consuming topic from brokers, without TLS.
std::vector<Property> ClientProperties(const std::string& topic, const std::string& brokers);
// The TLS settings made from the chosen files.
std::vector<Property> TlsProperties(const TlsSettings& tls);

// Composes the parts: the client, the offset position (ManageOffset), the poison rule
// (DeadLetter), and from Handle on the partition consumer, the partition's metrics and the
// pipeline. NewConsumer, Handle and Close run on the caller's thread.
class kafkaConsumer final : public Consumer {
 public:
  kafkaConsumer(std::string topic, ClientTuning tuning)
      : topic_(std::move(topic)), tuning_(std::move(tuning)) {}
  // Stops the pipeline and the metrics' tasks and releases every handle (no final commit: that
  // is Close's), in the members' order below.
  ~kafkaConsumer() override = default;

  ktserr::Err Handle(BatchHandler h) override;
  void CommitOffset(int64_t o) override;
  int64_t Offset() const override { return offset_.load(std::memory_order_acquire); }
  ktserr::Err Close() override;

  // Creates the client with up to three attempts: each must get an answer from a broker within
  // the metadata retries' time.
  ktserr::Err Connect(std::vector<Property> props);
  // The ManageOffset option's work.
  ktserr::Err ManageOffset(const std::string& group, StoredPosition stored);
  // The DeadLetter option's work.
  void SetPoisonPolicy(PoisonPolicy policy) {
    poison_ = std::make_unique<PoisonRule>(std::move(policy), topic_);
  }
  // The Prepare option's work.
  void SetPreparer(BatchPreparer p) { prepare_ = std::move(p); }

 private:
  const std::string topic_;
  const ClientTuning tuning_;
  std::vector<Property> clientProps_;
  BatchPreparer prepare_;               // may be empty
  std::unique_ptr<PoisonRule> poison_;  // empty without DeadLetter
  std::atomic<int64_t> offset_{-1};

  // Destruction order (reverse of declaration): the pipeline first (its stages use every part
  // above it; a handler call in progress is waited for), then the metrics' tasks (they read the
  // client), the partition consumer, the offset position (its commit task and client of its
  // own), the client's main queue server and the client last.
  KafkaPtr client_;
  std::unique_ptr<MainQueueServer> events_;   // serves client_'s errors; goes before client_
  std::unique_ptr<OffsetPosition> position_;  // empty without ManageOffset
  std::unique_ptr<PartitionConsumer> partconsumer_;
  std::unique_ptr<PartitionMetrics> metrics_;
  std::unique_ptr<Pipeline> pipeline_;
  bool closed_ = false;
};

}  // namespace mq
