// The offset manager of one offset group: it fetches the group's committed position and
// commits the marked position once per second. It never joins the group: commits go out with
// generation -1 and an empty member id, keyed by the group name only.
//
// librdkafka's own offset store and auto-commit stay off: its auto-commit writes empty metadata
// over ours and rd_kafka_offsets_store() drops the metadata (librdkafka 2.0.2). So the position
// lives here and is committed with rd_kafka_commit_queue() on an explicit list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ktserr/ktserr.h"
#include "metrics/metrics.h"
#include "mq/kafka_handles.h"
#include "mq/mq_internal.h"

namespace mq {

// The metadata stored beside every committed position.
inline constexpr const char* kCommitMetadata = "Next Offset to consume";

// The position of one partition. Marking is lock-free and may come from any thread. The
// acknowledged position is the tallimer_consumer_committed_offset metric (-1: none yet).
class PartitionOffsetManager {
 public:
  PartitionOffsetManager(std::string topic, int32_t partition, int64_t next, std::string meta)
      : topic_(std::move(topic)),
        partition_(partition),
        next_(next),
        meta_(std::move(meta)),
        marked_(next),
        acked_(next),
        committed_(
            metrics::Service().committedOffset.Add(metrics::PartitionLabels(topic_, partition_))) {
    committed_.Set(static_cast<double>(next));
  }

  const std::string& Topic() const { return topic_; }
  int32_t Partition() const { return partition_; }
  // The committed offset when the manager was made (-1 when the group had none) and its
  // metadata (empty when none).
  int64_t NextOffset() const { return next_; }
  const std::string& NextMetadata() const { return meta_; }
  // Raises the position to offset when it is greater than the one held.
  void MarkOffset(int64_t offset);
  // Sets the position to offset, lower ones included: when the partition's offsets start again
  // below it (the topic was made again), the commit must come down with the consumer.
  void ResetOffset(int64_t offset) { marked_.store(offset, std::memory_order_release); }
  int64_t Marked() const { return marked_.load(std::memory_order_acquire); }
  // The last position the broker acknowledged (set as acknowledged, also when lower).
  int64_t Acked() const { return acked_.load(std::memory_order_acquire); }
  void SetAcked(int64_t offset);

 private:
  const std::string topic_;
  const int32_t partition_;
  const int64_t next_;
  const std::string meta_;
  std::atomic<int64_t> marked_;
  std::atomic<int64_t> acked_;
  prometheus::Gauge& committed_;
};

class OffsetManager {
 public:
  // Makes the group's client handle from the client's properties (no broker contact yet).
  static ktserr::Err New(const std::vector<std::pair<std::string, std::string>>& clientProps,
                         const std::string& group, const ClientTuning& tuning,
                         std::unique_ptr<OffsetManager>* out);
  // Stops the commit task without a final commit and destroys the client, waiting for that
  // tuning.clientEndWait at most (DestroyWithin).
  ~OffsetManager();

  // Fetches the group's committed offset of topic/partition (a transient failure retried as the
  // tuning says, under retryTransient's rule) and starts the commit task. Returns the broker's
  // error when the fetch failed for good.
  ktserr::Err ManagePartition(const std::string& topic, int32_t partition,
                              std::shared_ptr<PartitionOffsetManager>* out);

  // Stops the commit task and commits a position not yet acknowledged, with up to three further
  // attempts of at most tuning.finalCommitAttempt each. A commit that never succeeds is logged;
  // the result is still no error, as a failed commit only means re-reading messages.
  ktserr::Err Close();

 private:
  OffsetManager(KafkaPtr rk, QueuePtr results, std::string group, const ClientTuning& tuning);
  void CommitLoop();
  // Sends the marked position when the broker has not acknowledged it yet.
  void CommitIfDirty(bool force);
  // Serves commit results for up to wait.
  void ServeResults(std::chrono::milliseconds wait);
  void OnResult(rd_kafka_resp_err_t err, const rd_kafka_topic_partition_list_t* offsets);
  static void OnResultCb(rd_kafka_t*, rd_kafka_resp_err_t err,
                         rd_kafka_topic_partition_list_t* offsets, void* opaque);
  void StopTask();

  // Destruction order (destructor body): the task is joined first, then results_ goes, then rk_
  // is handed to DestroyWithin (a result that comes later finds no queue: nothing calls back).
  KafkaPtr rk_;
  QueuePtr results_;
  const std::string group_;
  const ClientTuning tuning_;
  std::shared_ptr<PartitionOffsetManager> part_;
  std::thread task_;
  std::atomic<bool> stop_{false};
  // Commit state: touched by the commit task, and by Close once the task has ended.
  int inFlight_ = 0;
  std::chrono::steady_clock::time_point sentAt_;
  bool failing_ = false;
  ktserr::Err lastError_;
};

}  // namespace mq
