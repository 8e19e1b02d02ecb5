#include "mq/partition_consumer.h"

#include "mq/mq.h"

#include <thread>

namespace mq {

ktserr::Err resolveStart(rd_kafka_t* client, const std::string& topic, int32_t partition,
                         int64_t wanted, std::chrono::milliseconds timeout, int retries,
                         std::chrono::milliseconds pause, int64_t* start) {
  int64_t low = 0, high = 0;
  ktserr::Err err;
  for (int attempt = 0; attempt <= retries; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(pause);
    rd_kafka_resp_err_t code = rd_kafka_query_watermark_offsets(
        client, topic.c_str(), partition, &low, &high, static_cast<int>(timeout.count()));
    if (code == RD_KAFKA_RESP_ERR_NO_ERROR) {
      err = {};
      break;
    }
    err = kafkaErr(code, "reading the offsets of " + topic + "/" + std::to_string(partition));
    if (!err.Retriable()) break;
  }
  if (err) return err;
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

ktserr::Err partitionConsumer::Open(rd_kafka_t* client, const std::string& topic,
                                    int32_t partition, int64_t start,
                                    std::unique_ptr<partitionConsumer>* out) {
  topicPtr rkt(rd_kafka_topic_new(client, topic.c_str(), nullptr));
  if (!rkt) return kafkaErr(rd_kafka_last_error(), "opening topic " + topic);
  queuePtr queue(rd_kafka_queue_new(client));
  if (rd_kafka_consume_start_queue(rkt.get(), partition, start, queue.get()) == -1) {
    return kafkaErr(rd_kafka_last_error(),
                    "consuming " + topic + "/" + std::to_string(partition));
  }
  out->reset(new partitionConsumer(topic, partition, std::move(rkt), std::move(queue)));
  return {};
}

partitionConsumer::~partitionConsumer() { Close(); }

void partitionConsumer::Poll(std::chrono::milliseconds wait, size_t max,
                             std::vector<messagePtr>* out) {
  // rd_kafka_consume_batch_queue() waits for a full batch until its timeout, so take what is
  // there without waiting, and wait for one entry only when nothing is.
  raw_.resize(max);
  ssize_t n = rd_kafka_consume_batch_queue(queue_.get(), 0, raw_.data(), max);
  for (ssize_t i = 0; i < n; i++) out->emplace_back(raw_[i]);
  if (n > 0) return;
  if (rd_kafka_message_t* m = rd_kafka_consume_queue(queue_.get(), static_cast<int>(wait.count()))) {
    out->emplace_back(m);
  }
}

void partitionConsumer::Wake() { rd_kafka_queue_yield(queue_.get()); }

ktserr::Err partitionConsumer::Restart(int64_t offset) {
  if (auto err = Close()) return err;
  if (rd_kafka_consume_start_queue(topic_.get(), partition_, offset, queue_.get()) == -1) {
    return kafkaErr(rd_kafka_last_error(), "consuming " + name_ + " from " +
                                               std::to_string(offset));
  }
  started_ = true;
  return {};
}

ktserr::Err partitionConsumer::Close() {
  if (!started_) return {};
  started_ = false;
  if (rd_kafka_consume_stop(topic_.get(), partition_) == -1) {
    return kafkaErr(rd_kafka_last_error(), "stopping " + name_);
  }
  return {};
}

}  // namespace mq
