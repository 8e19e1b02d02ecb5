// The partition's metrics (metrics/metrics.h): the handled offset, the newest offset (from the
// fetch replies, else read from the partition's leader), its age, the lag between the newest
// offset and the next to consume, and how long the oldest event not stored yet has waited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ksync/mutex.h"
#include "metrics/metrics.h"
#include "mq/kafka_handles.h"
#include "mq/mq_internal.h"

namespace mq {

class PartitionMetrics {
 public:
  // Sets the gauges of topic/partition to "not known yet", with next the next offset to consume,
  // and starts the two tasks that keep the newest offset ("mq-watermark", "mq-offsets"). client
  // outlives this.
  PartitionMetrics(rd_kafka_t* client, std::string topic, int32_t partition, int64_t next,
                   const ClientTuning& tuning);
  // Stop().
  ~PartitionMetrics();
  PartitionMetrics(const PartitionMetrics&) = delete;
  PartitionMetrics& operator=(const PartitionMetrics&) = delete;

  // Records the fetched messages as waiting (a rewind of the position forgets the later ones).
  // The receive task's.
  void Fetched(const std::vector<MessagePtr>& fetched);
  // The messages up to offset are stored (or passed): the handled offset, no longer waiting,
  // the lag from the offset after it. The store stage's.
  void Handled(int64_t offset);
  // The next offset to consume moved to next without handling (a restart below the position).
  void MovedTo(int64_t next) { next_.store(next, std::memory_order_release); }
  // Tells the two tasks to stop; a read from the leader in progress (at most
  // tuning.watermarkTimeout) goes on meanwhile. Any thread.
  void RequestStop();
  // RequestStop(), and waits for both tasks to end.
  void Stop();

 private:
  struct Gauges {
    prometheus::Gauge& handled;
    prometheus::Gauge& newest;
    prometheus::Gauge& lag;
    prometheus::Gauge& age;
    prometheus::Gauge& lagSeconds;
  };
  static Gauges NewGauges(const std::string& topic, int32_t partition);

  // Until stopped ("mq-watermark"): every tuning.watermarkInterval (the first at once) takes
  // the newest offset from librdkafka's cache of the fetch replies' high watermark, or, when no
  // fetch reply moved it since the last tick (the read-ahead is full while the store waits, or
  // nothing new arrived), has OffsetReadLoop read it from the partition's leader; several times
  // a second keeps the newest offset's age and the lag in seconds current, also while a read
  // waits for an absent broker.
  void WatermarkLoop();
  // Reads the newest offset from the partition's leader whenever WatermarkLoop asks, each read
  // waiting at most tuning.watermarkTimeout ("mq-offsets").
  void OffsetReadLoop();
  // A newest offset read now: kept (never lowered), its gauge and the lag updated.
  void NewestRead(int64_t high);
  // Sets the lag from the newest offset and the next offset to consume while the newest offset
  // is a recent reading; an old one leaves the lag at its last value, never a false figure.
  void UpdateLag();
  // The lag in seconds: how long the oldest fetched message not stored yet has waited, from its
  // timestamp; with none in hand, the last figure grows while the lag says events wait.
  void UpdateLagSeconds();

  rd_kafka_t* const client_;
  const std::string topic_;
  const int32_t partition_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds readTimeout_;
  Gauges gauges_;
  std::atomic<int64_t> next_;
  std::atomic<int64_t> newest_{-1};
  // When the newest offset was last read (steady clock, ns; -1: never).
  std::atomic<int64_t> newestReadAt_{-1};
  // Fetched messages not stored yet, oldest first: offset and timestamp (ms since the epoch).
  ksync::Mutex waitMu_;
  std::deque<std::pair<int64_t, int64_t>> waiting_ GUARDED_BY(waitMu_);
  double lagSeconds_ = 0;  // WatermarkLoop's last figure
  std::chrono::steady_clock::time_point lagSecondsAt_;

  ksync::Mutex mu_;      // with wake_: the stop, and WatermarkLoop asking OffsetReadLoop
  ksync::CondVar wake_;  // for a read
  bool stopping_ GUARDED_BY(mu_) = false;
  bool readAsked_ GUARDED_BY(mu_) = false;
  // Last: they start once everything above is set.
  std::thread watermarks_;
  std::thread offsetReader_;
};

}  // namespace mq
