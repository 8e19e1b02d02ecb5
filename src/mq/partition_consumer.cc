#include "mq/partition_consumer.h"

#include "mq/mq.h"

namespace mq {

ktserr::Err ResolveStart(rd_kafka_t* client, const std::string& topic, int32_t partition,
                         int64_t wanted, std::chrono::milliseconds timeout, int retries,
                         std::chrono::milliseconds pause, int64_t* start) {
  int64_t low = 0, high = 0;
  rd_kafka_resp_err_t code = RetryTransient(retries, pause, [&] {
    return QueryWatermarks(client, topic, partition, timeout, &low, &high);
  });
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return KafkaErr(code, "reading the offsets of " + topic + "/" + std::to_string(partition));
  }
  *start = ClampStart(wanted, low, high);
  return {};
}

int64_t ClampStart(int64_t wanted, int64_t oldest, int64_t newest) {
  if (wanted == RD_KAFKA_OFFSET_END || wanted > newest) return newest;
  if (wanted == RD_KAFKA_OFFSET_BEGINNING || wanted < oldest) return oldest;
  return wanted;
}

int64_t PreferredNext(int64_t committed, bool storedFound, int64_t stored) {
  return storedFound && stored > committed ? stored : committed;
}

ktserr::Err PartitionConsumer::Open(rd_kafka_t* client, const std::string& topic, int32_t partition,
                                    int64_t start, std::unique_ptr<PartitionConsumer>* out) {
  TopicPtr rkt(rd_kafka_topic_new(client, topic.c_str(), nullptr));
  if (!rkt) return KafkaErr(rd_kafka_last_error(), "opening topic " + topic);
  QueuePtr queue(rd_kafka_queue_new(client));
  if (rd_kafka_consume_start_queue(rkt.get(), partition, start, queue.get()) == -1) {
    return KafkaErr(rd_kafka_last_error(), "consuming " + topic + "/" + std::to_string(partition));
  }
  out->reset(new PartitionConsumer(client, topic, partition, std::move(rkt), std::move(queue)));
  return {};
}

PartitionConsumer::~PartitionConsumer() { Close(); }

void PartitionConsumer::Poll(std::chrono::milliseconds wait, size_t max,
                             std::vector<MessagePtr>* out) {
  // rd_kafka_consume_batch_queue() waits for a full batch until its timeout, so take what is
  // there without waiting, and wait for one entry only when nothing is.
  raw_.resize(max);
  ssize_t n = rd_kafka_consume_batch_queue(queue_.get(), 0, raw_.data(), max);
  for (ssize_t i = 0; i < n; i++) {
    if (!raw_[i]->err) next_ = raw_[i]->offset + 1;
    out->emplace_back(raw_[i]);
  }
  if (n > 0) return;
  Nudge();
  if (rd_kafka_message_t* m =
          rd_kafka_consume_queue(queue_.get(), static_cast<int>(wait.count()))) {
    if (!m->err) next_ = m->offset + 1;
    out->emplace_back(m);
  }
}

// librdkafka 2.0.2 stops fetching while its queue holds more than the read-ahead bounds and
// decides again only when the partition's broker thread next wakes, up to a second later: a
// backlog then drains in bursts of the read-ahead with the consumer idle in between. When the
// queue has run dry while records are known to wait on the broker (the high watermark of the
// last fetch lies past what was taken), a watermark request to that broker wakes the thread,
// which fetches at once. Only the request matters: its answer is not waited for long.
void PartitionConsumer::Nudge() {
  int64_t low = 0, high = 0;
  if (next_ < 0 ||
      rd_kafka_get_watermark_offsets(client_, name_.c_str(), partition_, &low, &high) !=
          RD_KAFKA_RESP_ERR_NO_ERROR ||
      high <= next_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - lastNudge_ < kNudgeInterval) return;
  lastNudge_ = now;
  // One ListOffsets request to the leader (not a watermark query: see QueryWatermarks).
  ListOffset(client_, name_, partition_, RD_KAFKA_OFFSET_END, kNudgeTimeout, &high);
}

void PartitionConsumer::Wake() { rd_kafka_queue_yield(queue_.get()); }

ktserr::Err PartitionConsumer::Restart(int64_t offset) {
  if (auto err = Close()) return err;
  next_ = -1;
  if (rd_kafka_consume_start_queue(topic_.get(), partition_, offset, queue_.get()) == -1) {
    return KafkaErr(rd_kafka_last_error(),
                    "consuming " + name_ + " from " + std::to_string(offset));
  }
  started_ = true;
  return {};
}

ktserr::Err PartitionConsumer::Close() {
  if (!started_) return {};
  started_ = false;
  if (rd_kafka_consume_stop(topic_.get(), partition_) == -1) {
    return KafkaErr(rd_kafka_last_error(), "stopping " + name_);
  }
  return {};
}

}  // namespace mq
