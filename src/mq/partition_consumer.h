// The partition consumer: the records of one topic partition from a start offset onward,
// fetched by librdkafka's fetch thread into a queue of this consumer's own. It joins no group
// (librdkafka's per-partition consumer), so a slow handler never makes it leave one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ktserr/ktserr.h"
#include "mq/kafka_handles.h"

namespace mq {

// The absolute offset to start at for wanted: -1 is the newest offset, -2 the oldest kept; a
// wanted offset above the newest becomes the newest, one below the oldest kept becomes the
// oldest kept (the messages still kept are never skipped). Reads the partition's watermarks
// from its leader, repeating the request under retryTransient's rule (`retries`, `pause`).
ktserr::Err ResolveStart(rd_kafka_t* client, const std::string& topic, int32_t partition,
                         int64_t wanted, std::chrono::milliseconds timeout, int retries,
                         std::chrono::milliseconds pause, int64_t* start);

class PartitionConsumer {
 public:
  // Starts fetching topic/partition at the absolute offset start.
  static ktserr::Err Open(rd_kafka_t* client, const std::string& topic, int32_t partition,
                          int64_t start, std::unique_ptr<PartitionConsumer>* out);
  ~PartitionConsumer();

  // Waits up to wait for entries (records or consumer errors) and appends up to max of them.
  // Returns as soon as one entry is there. One thread at a time.
  void Poll(std::chrono::milliseconds wait, size_t max, std::vector<MessagePtr>* out);
  // Makes a Poll in progress (or the next one) return at once. Any thread.
  void Wake();
  // Fetches from offset on, also after the fetcher stopped on an out-of-range position (where
  // rd_kafka_seek() fails with "Erroneous state"). Entries not taken yet are dropped.
  ktserr::Err Restart(int64_t offset);
  // Stops fetching; entries not taken yet are dropped.
  ktserr::Err Close();

  const std::string& Topic() const { return name_; }
  int32_t Partition() const { return partition_; }

 private:
  PartitionConsumer(rd_kafka_t* client, std::string name, int32_t partition, TopicPtr topic,
                    QueuePtr queue)
      : client_(client),
        name_(std::move(name)),
        partition_(partition),
        topic_(std::move(topic)),
        queue_(std::move(queue)) {}

  static constexpr std::chrono::milliseconds kNudgeInterval{10};
  static constexpr std::chrono::milliseconds kNudgeTimeout{10};
  void Nudge();

  rd_kafka_t* const client_;  // outlives this consumer
  const std::string name_;
  const int32_t partition_;
  // Destruction order: fetching stops (destructor body), then queue_, then topic_.
  TopicPtr topic_;
  QueuePtr queue_;
  bool started_ = true;
  std::vector<rd_kafka_message_t*> raw_;  // Poll's buffer
  int64_t next_ = -1;  // the offset after the last record Poll handed out (-1: none yet)
  std::chrono::steady_clock::time_point lastNudge_;
};

}  // namespace mq
